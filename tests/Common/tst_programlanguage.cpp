#include <cerrno>
#include <cstring>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QLocale>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include "Common/FileErrorText.h"
#include "Common/ProgramLanguage.h"

class TestProgramLanguage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The session says English: the program speaks Portuguese anyway.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(ProgramLanguage::install(QCoreApplication::instance()));
        QVERIFY(ProgramLanguage::install(QCoreApplication::instance()));
    }

    void missingCatalogueIsToldOnceAndTheProgramRunsOn()
    {
        // Take the installed catalogue away, as on a machine without the package.
        delete QCoreApplication::instance()->findChild<QTranslator*>(QStringLiteral("ostrel-qt-translator"));
        static QStringList warnings;
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& text) {
                if (type == QtWarningMsg)
                    warnings << text;
            });
        QTemporaryDir empty;
        const bool first = ProgramLanguage::install(QCoreApplication::instance(), empty.path());
        const bool second = ProgramLanguage::install(QCoreApplication::instance(), empty.path());
        qInstallMessageHandler(previous);

        QVERIFY(!first);
        QVERIFY(!second);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QStringLiteral("qt6-translations-l10n")), qPrintable(warnings.first()));
        QCOMPARE(QLocale().language(), QLocale::Portuguese);
        QCOMPARE(QLocale().territory(), QLocale::Brazil);

        // Back to the real catalogue for the cases below.
        QVERIFY(ProgramLanguage::install(QCoreApplication::instance()));
    }

    void datesReadInPortuguese()
    {
        const QDate day(2026, 12, 14);
        QCOMPARE(QLocale().toString(day, QLocale::ShortFormat), QStringLiteral("14/12/2026"));
        QVERIFY2(QLocale().toString(day, QStringLiteral("d MMM yyyy")).contains(QStringLiteral("dez")),
            qPrintable(QLocale().toString(day, QStringLiteral("d MMM yyyy"))));
    }

    void qtOwnTextsReadInPortuguese()
    {
        QKeySequenceEdit edit;
        auto* line = edit.findChild<QLineEdit*>();
        QVERIFY(line);
        QVERIFY(!line->placeholderText().isEmpty());
        QVERIFY2(line->placeholderText() != QStringLiteral("Press shortcut"), qPrintable(line->placeholderText()));
        QVERIFY(QCoreApplication::translate("QIODevice", "Unknown error") != QStringLiteral("Unknown error"));
    }

    void fileErrorsAreOursWithTheSystemDetail()
    {
        QTemporaryDir dir;
        QFile missing(dir.filePath(QStringLiteral("absent/cameras.json")));
        QVERIFY(!missing.open(QIODevice::ReadOnly));
        const QString reason = FileErrorText::reason(missing);
        // The system's detail, which Qt hands on in English, in our words.
        QCOMPARE(reason, QStringLiteral("o arquivo não pôde ser aberto — arquivo ou pasta inexistente"));

        // A write that fails because the disk is full ends in our words too; a failure we have no words
        // for keeps the system's.
        const QString full = QStringLiteral("/dev/full");
        if (QFileInfo(full).isWritable()) {
            QFile device(full);
            QVERIFY(device.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            QVERIFY(device.write("x") < 0);
            QVERIFY2(FileErrorText::reason(device).endsWith(QStringLiteral(" — disco cheio")),
                qPrintable(FileErrorText::reason(device)));
        }
        QCOMPARE(
            FileErrorText::systemDetail(ELOOP), QStringLiteral("os links formam um ciclo (ou são encadeados demais)"));
        QCOMPARE(FileErrorText::systemDetail(EROFS), QString::fromLocal8Bit(std::strerror(EROFS)));

        // A device that failed without telling why gives only our words, no "Unknown error".
        QFile unopened(dir.filePath(QStringLiteral("never")));
        QVERIFY(unopened.write("x") < 0);
        QVERIFY2(!FileErrorText::reason(unopened).contains(QStringLiteral("desconhecido")),
            qPrintable(FileErrorText::reason(unopened)));
    }
};

QTEST_MAIN(TestProgramLanguage)
#include "tst_programlanguage.moc"
