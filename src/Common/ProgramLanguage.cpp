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
    const QLocale brazilian(QLocale::Portuguese, QLocale::Brazil);
    QLocale::setDefault(brazilian);

    // Installed once per application object; a second call finds the first catalogue.
    if (app->findChild<QTranslator*>(QStringLiteral("ostrel-qt-translator"), Qt::FindDirectChildrenOnly))
        return true;
    // "qt_pt_BR" is Qt's meta catalogue: it pulls in qtbase, qtmultimedia and the other modules'.
    auto translator = std::make_unique<QTranslator>();
    translator->setObjectName(QStringLiteral("ostrel-qt-translator"));
    if (!translator->load(brazilian, QStringLiteral("qt"), QStringLiteral("_"), translationsPath()))
        return false;
    translator->setParent(app);
    QCoreApplication::installTranslator(translator.release());
    return true;
}

}
