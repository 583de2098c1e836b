#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "Platform/XdgAutostartLoginItem.h"

// The login item as an autostart entry in a temporary XDG_CONFIG_HOME.
class TestXdgAutostart final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void registerWritesTheEntryAndUnregisterRemovesIt();
    void hiddenOrDisabledEntriesCountAsNotRegistered_data();
    void hiddenOrDisabledEntriesCountAsNotRegistered();
    void execValueQuotesAndEscapes_data();
    void execValueQuotesAndEscapes();
    void relativeConfigHomeFallsBackToHome();
    void unwritableFolderIsAnError();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestXdgAutostart::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->path() + QStringLiteral("/config")));
}

void TestXdgAutostart::registerWritesTheEntryAndUnregisterRemovesIt()
{
    XdgAutostartLoginItem item(QStringLiteral("/opt/Ostrel Beta/bin/ostrel"));
    const QString path = m_dir->path() + QStringLiteral("/config/autostart/ostrel.desktop");
    QCOMPARE(item.filePath(), path);
    QCOMPARE(item.status(), LoginItemService::Status::NotRegistered);

    QVERIFY(item.registerItem().ok());
    QCOMPARE(item.status(), LoginItemService::Status::Enabled);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    QVERIFY(contents.startsWith("[Desktop Entry]\n"));
    QVERIFY(contents.contains("\nType=Application\n"));
    QVERIFY(contents.contains("\nName=Ostrel\n"));
    QVERIFY(contents.contains("\nExec=\"/opt/Ostrel Beta/bin/ostrel\"\n"));
    // Written whole or not at all: no temporary file stays beside it.
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("ostrel.desktop") });

    QVERIFY(item.unregisterItem().ok());
    QVERIFY(!QFile::exists(path));
    QCOMPARE(item.status(), LoginItemService::Status::NotRegistered);
    // Removing what is not there is no error.
    QVERIFY(item.unregisterItem().ok());
}

void TestXdgAutostart::hiddenOrDisabledEntriesCountAsNotRegistered_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("plain") << QByteArray("[Desktop Entry]\nType=Application\nExec=ostrel\n") << true;
    QTest::newRow("Hidden=true") << QByteArray("[Desktop Entry]\nExec=ostrel\nHidden=true\n") << false;
    QTest::newRow("Hidden=false") << QByteArray("[Desktop Entry]\nExec=ostrel\nHidden=false\n") << true;
    QTest::newRow("GNOME disabled") << QByteArray("[Desktop Entry]\nExec=ostrel\nX-GNOME-Autostart-enabled=false\n")
                                    << false;
    QTest::newRow("Hidden in another group")
        << QByteArray("[Desktop Entry]\nExec=ostrel\n[Desktop Action x]\nHidden=true\n") << true;
}

void TestXdgAutostart::hiddenOrDisabledEntriesCountAsNotRegistered()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, enabled);
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/ostrel"));
    QVERIFY(QDir().mkpath(XdgAutostartLoginItem::autostartFolder()));
    QFile file(item.filePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(entry);
    file.close();
    QCOMPARE(item.status() == LoginItemService::Status::Enabled, enabled);
}

void TestXdgAutostart::execValueQuotesAndEscapes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/ostrel") << QStringLiteral("\"/usr/bin/ostrel\"");
    QTest::newRow("space") << QStringLiteral("/a b/ostrel") << QStringLiteral("\"/a b/ostrel\"");
    QTest::newRow("quote and dollar") << QStringLiteral("/a\"$b/ostrel") << QStringLiteral("\"/a\\\\\"\\\\$b/ostrel\"");
    QTest::newRow("percent") << QStringLiteral("/100%/ostrel") << QStringLiteral("\"/100%%/ostrel\"");
    QTest::newRow("backslash") << QStringLiteral("/a\\b/ostrel") << QStringLiteral("\"/a\\\\\\\\b/ostrel\"");
}

void TestXdgAutostart::execValueQuotesAndEscapes()
{
    QFETCH(QString, program);
    QFETCH(QString, exec);
    QCOMPARE(XdgAutostartLoginItem::execValue(program), exec);
}

void TestXdgAutostart::relativeConfigHomeFallsBackToHome()
{
    qputenv("XDG_CONFIG_HOME", "relative/config");
    QCOMPARE(XdgAutostartLoginItem::autostartFolder(), QDir::homePath() + QStringLiteral("/.config/autostart"));
}

void TestXdgAutostart::unwritableFolderIsAnError()
{
    // A file where the autostart folder should be.
    QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/config")));
    QFile blocker(XdgAutostartLoginItem::autostartFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/ostrel"));
    const Result<void> outcome = item.registerItem();
    QVERIFY(!outcome.ok());
    QVERIFY(outcome.errorText().startsWith(QStringLiteral("Não foi possível criar o item de início automático")));
    QCOMPARE(item.status(), LoginItemService::Status::NotRegistered);
}

QTEST_GUILESS_MAIN(TestXdgAutostart)
#include "tst_xdgautostart.moc"
