#include "ProgramLanguage.h"

#include <memory>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace ProgramLanguage {

QString translationsPath()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

bool install(QCoreApplication* app)
{
    return install(app, translationsPath());
}

bool install(QCoreApplication* app, const QString& catalogueFolder)
{
    const QLocale brazilian(QLocale::Portuguese, QLocale::Brazil);
    QLocale::setDefault(brazilian);

    // Installed once per application object; a second call finds the first catalogue.
    if (app->findChild<QTranslator*>(QStringLiteral("ostrel-qt-translator"), Qt::FindDirectChildrenOnly))
        return true;
    // "qt_pt_BR" is Qt's meta catalogue: it pulls in qtbase, qtmultimedia and the other modules'.
    auto translator = std::make_unique<QTranslator>();
    translator->setObjectName(QStringLiteral("ostrel-qt-translator"));
    if (!translator->load(brazilian, QStringLiteral("qt"), QStringLiteral("_"), catalogueFolder)) {
        // Nothing breaks without it, but menus and the shortcut fields read in English: say why, once.
        static bool told = false;
        if (!told) {
            told = true;
            qWarning("Qt's Portuguese texts (qt_pt_BR.qm) are not in %s: Qt's own menus and fields stay in "
                     "English. Install the Debian package qt6-translations-l10n.",
                qPrintable(catalogueFolder));
        }
        return false;
    }
    translator->setParent(app);
    QCoreApplication::installTranslator(translator.release());
    return true;
}

}
