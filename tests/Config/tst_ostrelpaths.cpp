/*
 * Checks where the data folder lies, how its subfolders are created with private permissions, and
 * how a helper program is looked up by name. OstrelPaths works from HOME, XDG_DATA_HOME and PATH
 * in the environment of the process, so the tests that depend on them build a TestHome first,
 * change the variables and then call. The lookup is tested in two ways: on three temporary folders
 * with fixed contents, and through the full list of folders searched for the current user.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "support/TestHome.h"

class TestOstrelPaths final : public QObject
{
    Q_OBJECT

private slots:
    void applicationSupportFollowsXdgDataHome();
    void applicationSupportWithoutHomeIsAnError();
    void ensureDirectoriesCreatesPrivateFolders();
    void ensureDirectoriesStopsAtAFileInTheWay();
    void resolveBinary_data();
    void resolveBinary();
    void searchOrder();
};

void TestOstrelPaths::applicationSupportFollowsXdgDataHome()
{
    TestHome home;
    QCOMPARE(OstrelPaths::applicationSupport(), home.applicationSupport());
    QCOMPARE(OstrelPaths::applicationSupport(), OstrelPaths::applicationSupport());

    // The path is not remembered from the calls above: with the variable gone, the next call falls
    // back to .local/share under HOME.
    qunsetenv("XDG_DATA_HOME");
    QCOMPARE(OstrelPaths::applicationSupport(), home.home() + QStringLiteral("/.local/share/Ostrel"));
}

void TestOstrelPaths::applicationSupportWithoutHomeIsAnError()
{
    TestHome home;
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("HOME");
    // Without either variable the empty path is the sign of failure, and ensureDirectories has to
    // report an error with a text.
    QVERIFY(OstrelPaths::applicationSupport().isEmpty());
    const auto result = OstrelPaths::ensureDirectories();
    QVERIFY(!result.ok());
    QVERIFY(!result.errorText().isEmpty());
    // Nothing may land in a shared temporary folder instead.
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + QStringLiteral("/Ostrel/snapshots")));
}

void TestOstrelPaths::ensureDirectoriesCreatesPrivateFolders()
{
    TestHome home;
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const QString root = home.applicationSupport();
    // The empty entry stands for the data folder itself, which has to be as private as the folders
    // in it.
    for (const QString &sub : {QString(), QStringLiteral("/snapshots"), QStringLiteral("/clips"), QStringLiteral("/recordings"),
                               QStringLiteral("/logs")}) {
        const QFileInfo info(root + sub);
        QVERIFY2(info.isDir(), qPrintable(info.filePath()));
        // Masks out the owner's bits, so any right left for group or others makes the result
        // differ from the empty set.
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther
                                       | QFile::ExeGroup | QFile::ExeOther),
                 QFile::Permissions());
    }

    // A folder made by hand with 0755 (as users make Binaries/) is tightened; Binaries/ itself
    // and folders that are not ours to manage are left as they are.
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QDir().mkdir(root + QStringLiteral("/Binaries")));
    // Puts 0755 on two managed folders and on Binaries, so the next call has something to tighten
    // and something to leave alone.
    for (const QString &sub : {QString(), QStringLiteral("/recordings"), QStringLiteral("/Binaries")})
        QVERIFY(QFile::setPermissions(root + sub, open));
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const auto modeOf = [](const QString &path) {
        struct stat info = {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0u;
    };
    QCOMPARE(modeOf(root), 0700u);
    QCOMPARE(modeOf(root + QStringLiteral("/recordings")), 0700u);
    QCOMPARE(modeOf(root + QStringLiteral("/Binaries")), 0755u);

    // Idempotent: a second call succeeds and keeps what is there.
    QFile marker(root + QStringLiteral("/snapshots/keep"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    QVERIFY(marker.exists());
}

void TestOstrelPaths::ensureDirectoriesStopsAtAFileInTheWay()
{
    TestHome home;
    QVERIFY(QDir().mkpath(home.applicationSupport()));
    QFile logs(home.applicationSupport() + QStringLiteral("/logs"));
    QVERIFY(logs.open(QIODevice::WriteOnly));
    logs.close();

    const auto result = OstrelPaths::ensureDirectories();
    QVERIFY(!result.ok());
    QVERIFY(result.errorText().contains(QStringLiteral("logs")));
    // A file in place of logs makes the call fail, yet the other folders still have to be there,
    // so one obstacle does not cost all of them.
    for (const char *sub : {"snapshots", "clips", "recordings"})
        QVERIFY(QFileInfo(home.applicationSupport() + QLatin1Char('/') + QLatin1String(sub)).isDir());
}

void TestOstrelPaths::resolveBinary_data()
{
    // Each row lays files into three search folders (a, b, c): "x" = executable, "r" = plain
    // file, "d" = folder, "-" = nothing; the expected answer names the winning folder.
    QTest::addColumn<QString>("layout");
    // A row reads from left to right in search order: r-x puts a plain file in a, nothing in b and
    // a program in c, so c wins.
    QTest::addColumn<QString>("expected");
    QTest::newRow("first executable wins") << QStringLiteral("xxx") << QStringLiteral("a");
    QTest::newRow("later folder when earlier lack it") << QStringLiteral("--x") << QStringLiteral("c");
    QTest::newRow("non-executable file skipped") << QStringLiteral("r-x") << QStringLiteral("c");
    // A folder usually carries execute bits too, where they mean permission to enter, so testing
    // that bit alone would pick a.
    QTest::newRow("folder of that name skipped") << QStringLiteral("dx-") << QStringLiteral("b");
    QTest::newRow("missing everywhere") << QStringLiteral("---") << QString();
    QTest::newRow("only non-executable") << QStringLiteral("rr-") << QString();
}

void TestOstrelPaths::resolveBinary()
{
    QFETCH(QString, layout);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QStringList dirs;
    const QString names = QStringLiteral("abc");
    for (int i = 0; i < 3; ++i) {
        const QString dir = root.path() + QLatin1Char('/') + names.at(i);
        QVERIFY(QDir().mkpath(dir));
        dirs << dir;
        const QString file = dir + QStringLiteral("/ffmpeg");
        switch (layout.at(i).toLatin1()) {
        case 'x':
        case 'r': {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n");
            f.close();
            // Both cases create the same file; a new file has no execute bit, so r needs no
            // further step.
            if (layout.at(i) == QLatin1Char('x'))
                QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            break;
        }
        case 'd':
            QVERIFY(QDir().mkpath(file));
            break;
        default:
            break;
        }
    }

    // The folders are passed in, so an ffmpeg installed on the machine cannot decide the result.
    const QString found = OstrelPaths::resolveBinaryIn(QStringLiteral("ffmpeg"), dirs);
    if (expected.isEmpty())
        QVERIFY(found.isEmpty());
    else
        QCOMPARE(found, root.path() + QLatin1Char('/') + expected + QStringLiteral("/ffmpeg"));
}

void TestOstrelPaths::searchOrder()
{
    TestHome home;
    // PATH comes last, its absolute folders only, each once.
    const QByteArray path = qgetenv("PATH");
    // Of these entries, relative/bin, the empty one and the dot are dropped because they depend on
    // the current folder. /usr/bin and /usr/local/bin are already in the fixed part of the list,
    // and /opt/tools/bin/ loses its slash and so equals the later /opt/tools/bin. That leaves
    // /opt/tools/bin and /snap/bin to be appended.
    qputenv("PATH", "/usr/bin:relative/bin::.:/opt/tools/bin/:/usr/local/bin:/opt/tools/bin:/snap/bin");
    const QStringList dirs = OstrelPaths::searchDirectories();
    // Put back before the first check, since a failing check returns at once and would leave the
    // made-up PATH to later code.
    qputenv("PATH", path);
    const QString appDir = QCoreApplication::applicationDirPath();
    const QStringList expected = {
        appDir + QStringLiteral("/Binaries"),
        QDir::cleanPath(appDir + QStringLiteral("/../share/ostrel")),
        home.applicationSupport() + QStringLiteral("/Binaries"),
        home.home() + QStringLiteral("/.local/bin"),
        QStringLiteral("/usr/local/bin"),
        QStringLiteral("/usr/bin"),
        QStringLiteral("/opt/tools/bin"),
        QStringLiteral("/snap/bin"),
    };
    QCOMPARE(dirs, expected);

    // A binary the user drops into <application support>/Binaries is found on the next call.
    QVERIFY(OstrelPaths::resolveBinary(QStringLiteral("ostrel-no-such-tool")).isEmpty());
    const QString installed = home.installBinary(QStringLiteral("ostrel-no-such-tool"), "#!/bin/sh\n");
    // The failed lookup just before must not be remembered.
    QCOMPARE(OstrelPaths::resolveBinary(QStringLiteral("ostrel-no-such-tool")), installed);
    // Names never reach outside the search folders.
    QVERIFY(OstrelPaths::resolveBinary(QStringLiteral("../Binaries/ostrel-no-such-tool")).isEmpty());
}

QTEST_GUILESS_MAIN(TestOstrelPaths)
#include "tst_ostrelpaths.moc"
