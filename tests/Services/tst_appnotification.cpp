#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include "Common/EventBus.h"
#include "Platform/FakeUserNotificationCenter.h"
#include "Services/AppNotification.h"
#include "support/TestHome.h"

namespace {

const QVariantMap CommonHints { { QStringLiteral("sound-name"), QStringLiteral("message-new-instant") },
    { QStringLiteral("desktop-entry"), QStringLiteral("ostrel") } };
const QStringList MotionActions { QStringLiteral("default"), QStringLiteral("Abrir câmera"),
    QStringLiteral("OPEN_CAMERA"), QStringLiteral("Abrir câmera"), QStringLiteral("OPEN_GRID"),
    QStringLiteral("Abrir grid") };

QString imagePath(const UserNotificationRequest& request)
{
    return QUrl(request.hints.value(QStringLiteral("image-path")).toString()).toLocalFile();
}

}

class TestAppNotification final : public QObject
{
    Q_OBJECT

private slots:
    void plainNotification();
    void motionNotificationWithFrame();
    void motionNotificationWithoutFrame_data();
    void motionNotificationWithoutFrame();
    void eachFrameHasItsOwnFile();
    void postMotionFromAnotherThread();
    void actionsReachTheEntryWithTheirUserInfo();
    void framesFolderIsPrivate();
    void staleFramesAreRemovedAtStart();
    void transientNotchAlert();
};

void TestAppNotification::plainNotification()
{
    TestHome home;
    FakeUserNotificationCenter center;
    AppNotification notifications(&center);
    notifications.post(QStringLiteral("Snapshot salvo"), QStringLiteral("Garagem"));
    QTRY_COMPARE(center.requests().size(), 1);
    const UserNotificationRequest request = center.requests().at(0);
    QCOMPARE(request.appName, QStringLiteral("Ostrel"));
    QCOMPARE(request.title, QStringLiteral("Snapshot salvo"));
    QCOMPARE(request.body, QStringLiteral("Garagem"));
    QVERIFY(request.actions.isEmpty());
    QCOMPARE(request.hints, CommonHints);
    QTRY_COMPARE(notifications.userInfo(center.ids().at(0)),
        std::optional<QVariantMap>(QVariantMap { { QStringLiteral("type"), QStringLiteral("generic") } }));
}

void TestAppNotification::motionNotificationWithFrame()
{
    TestHome home;
    FakeUserNotificationCenter center;
    AppNotification notifications(&center);
    const QByteArray jpeg("\xff\xd8 frame \xff\xd9");
    notifications.postMotion(QStringLiteral("garagem"), QStringLiteral("Garagem"), jpeg);
    QTRY_COMPARE(center.requests().size(), 1);
    const UserNotificationRequest request = center.requests().at(0);
    QCOMPARE(request.title, QStringLiteral("Movimento detectado"));
    QCOMPARE(request.body, QStringLiteral("Garagem registrou movimento."));
    QCOMPARE(request.actions, MotionActions);
    QVariantMap hints = request.hints;
    const QString image = hints.take(QStringLiteral("image-path")).toString();
    QCOMPARE(hints, CommonHints);
    QVERIFY(image.startsWith(QStringLiteral("file://")));

    const QFileInfo file(imagePath(request));
    QCOMPARE(file.path(), home.home() + QStringLiteral("/run/Ostrel/motion-frames"));
    QVERIFY(file.fileName().startsWith(QStringLiteral("ostrel-motion-")));
    QVERIFY(file.fileName().endsWith(QStringLiteral(".jpg")));
    QCOMPARE(file.fileName().size(), int(qstrlen("ostrel-motion-") + 36 + qstrlen(".jpg")));
    QFile written(file.filePath());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), jpeg);

    const QVariantMap userInfo { { QStringLiteral("type"), QStringLiteral("motion") },
        { QStringLiteral("cameraId"), QStringLiteral("garagem") } };
    QTRY_COMPARE(notifications.userInfo(center.ids().at(0)), std::optional<QVariantMap>(userInfo));
}

void TestAppNotification::motionNotificationWithoutFrame_data()
{
    QTest::addColumn<bool>("withFrame");
    QTest::addColumn<bool>("folderWritable");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("body");

    QTest::newRow("no frame") << false << true << QStringLiteral("Sala") << QStringLiteral("Sala registrou movimento.");
    QTest::newRow("folder cannot be made")
        << true << false << QStringLiteral("Sala") << QStringLiteral("Sala registrou movimento.");
    QTest::newRow("empty name") << false << true << QString() << QStringLiteral(" registrou movimento.");
}

void TestAppNotification::motionNotificationWithoutFrame()
{
    QFETCH(bool, withFrame);
    QFETCH(bool, folderWritable);
    QFETCH(QString, name);
    QFETCH(QString, body);

    TestHome home;
    QString folder = home.home() + QStringLiteral("/frames");
    if (!folderWritable) {
        // A file where the folder should be: nothing can be written below it, whoever runs the test.
        QFile blocker(home.home() + QStringLiteral("/blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        folder = blocker.fileName() + QStringLiteral("/frames");
    }
    FakeUserNotificationCenter center;
    AppNotification notifications(&center, folder);
    notifications.postMotion(
        QStringLiteral("sala"), name, withFrame ? std::optional<QByteArray>("jpeg") : std::optional<QByteArray>());
    QTRY_COMPARE(center.requests().size(), 1);
    const UserNotificationRequest request = center.requests().at(0);
    QCOMPARE(request.title, QStringLiteral("Movimento detectado"));
    QCOMPARE(request.body, body);
    QCOMPARE(request.actions, MotionActions);
    QCOMPARE(request.hints, CommonHints);
    QVERIFY(!QFileInfo::exists(home.home() + QStringLiteral("/frames"))
        || QDir(home.home() + QStringLiteral("/frames")).isEmpty());
    QTRY_VERIFY(notifications.userInfo(center.ids().at(0)).has_value());
    QCOMPARE(notifications.userInfo(center.ids().at(0))->value(QStringLiteral("cameraId")).toString(),
        QStringLiteral("sala"));
}

void TestAppNotification::eachFrameHasItsOwnFile()
{
    TestHome home;
    FakeUserNotificationCenter center;
    AppNotification notifications(&center);
    notifications.postMotion(QStringLiteral("sala"), QStringLiteral("Sala"), QByteArray("one"));
    notifications.postMotion(QStringLiteral("sala"), QStringLiteral("Sala"), QByteArray("two"));
    QTRY_COMPARE(center.requests().size(), 2);
    QVERIFY(center.ids().at(0) != center.ids().at(1));
    const QString first = imagePath(center.requests().at(0));
    const QString second = imagePath(center.requests().at(1));
    QVERIFY(first != second);
    QVERIFY(QFileInfo::exists(first));
    QVERIFY(QFileInfo::exists(second));
}

void TestAppNotification::postMotionFromAnotherThread()
{
    TestHome home;
    FakeUserNotificationCenter center;
    AppNotification notifications(&center);
    QtConcurrent::run([&notifications] {
        notifications.postMotion(QStringLiteral("sala"), QStringLiteral("Sala"), QByteArray("jpeg"));
    }).waitForFinished();
    QTRY_COMPARE(center.requests().size(), 1);
    QVERIFY(QFileInfo::exists(imagePath(center.requests().at(0))));
    QTRY_VERIFY(notifications.userInfo(center.ids().at(0)).has_value());
}

void TestAppNotification::actionsReachTheEntryWithTheirUserInfo()
{
    TestHome home;
    FakeUserNotificationCenter center;
    AppNotification notifications(&center);
    QSignalSpy actions(&notifications, &AppNotification::actionInvoked);
    notifications.postMotion(QStringLiteral("garagem"), QStringLiteral("Garagem"), std::nullopt);
    notifications.post(QStringLiteral("Clipe salvo"), QStringLiteral("Garagem"));
    QTRY_VERIFY(notifications.userInfo(2).has_value());
    QVERIFY(notifications.userInfo(1).has_value());

    center.invokeAction(1, QStringLiteral("OPEN_GRID"));
    center.invokeAction(2, QStringLiteral("default"));
    // Another application's notification.
    center.invokeAction(77, QStringLiteral("default"));
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions.at(0).at(0).toString(), QStringLiteral("OPEN_GRID"));
    QCOMPARE(actions.at(0).at(1).toMap().value(QStringLiteral("cameraId")).toString(), QStringLiteral("garagem"));
    QCOMPARE(actions.at(1).at(0).toString(), QStringLiteral("default"));
    QCOMPARE(actions.at(1).at(1).toMap(), QVariantMap({ { QStringLiteral("type"), QStringLiteral("generic") } }));

    // Closed by the server: forgotten.
    center.close(1);
    QVERIFY(!notifications.userInfo(1).has_value());
    center.invokeAction(1, QStringLiteral("OPEN_CAMERA"));
    QCOMPARE(actions.size(), 2);

    // A server that refuses: nothing is kept.
    center.setAvailable(false);
    notifications.post(QStringLiteral("a"), QStringLiteral("b"));
    QTRY_COMPARE(center.requests().size(), 2);
}

void TestAppNotification::framesFolderIsPrivate()
{
    TestHome home;
    QCOMPARE(AppNotification::motionFramesFolder(), home.home() + QStringLiteral("/run/Ostrel/motion-frames"));

    FakeUserNotificationCenter center;
    AppNotification notifications(&center);
    notifications.postMotion(QStringLiteral("sala"), QStringLiteral("Sala"), QByteArray("jpeg"));
    QTRY_COMPARE(center.requests().size(), 1);
    const QFileInfo folder(AppNotification::motionFramesFolder());
    QVERIFY(folder.isDir());
    QCOMPARE(folder.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Without a runtime folder, the cache folder; never the shared temporary folder.
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(AppNotification::motionFramesFolder(), home.home() + QStringLiteral("/.cache/Ostrel/motion-frames"));
    qunsetenv("XDG_CACHE_HOME");
    QCOMPARE(AppNotification::motionFramesFolder(), home.home() + QStringLiteral("/.cache/Ostrel/motion-frames"));
    qunsetenv("HOME");
    QCOMPARE(AppNotification::motionFramesFolder(), QString());
}

void TestAppNotification::staleFramesAreRemovedAtStart()
{
    TestHome home;
    const QString folder = home.home() + QStringLiteral("/frames");
    QVERIFY(QDir().mkpath(folder));
    auto make = [&](const QString& name, int ageHours) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.flush();
        QVERIFY(file.setFileTime(
            QDateTime::currentDateTime().addSecs(-ageHours * 3600), QFileDevice::FileModificationTime));
    };
    make(QStringLiteral("ostrel-motion-old.jpg"), 25);
    make(QStringLiteral("ostrel-motion-fresh.jpg"), 23);
    make(QStringLiteral("someone-else.jpg"), 48);

    FakeUserNotificationCenter center;
    AppNotification notifications(&center, folder);
    QTRY_VERIFY(!QFileInfo::exists(folder + QStringLiteral("/ostrel-motion-old.jpg")));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/ostrel-motion-fresh.jpg")));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/someone-else.jpg")));
}

void TestAppNotification::transientNotchAlert()
{
    EventBus bus;
    QSignalSpy posted(&bus, &EventBus::posted);
    AppNotification::postTransientNotchAlert(
        bus, QStringLiteral("Movimento"), QStringLiteral("Garagem"), QStringLiteral("garagem"));
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.at(0).at(0).toString(), QStringLiteral("ostrelTransientNotchAlert"));
    QCOMPARE(posted.at(0).at(1).toMap(),
        QVariantMap({ { QStringLiteral("title"), QStringLiteral("Movimento") },
            { QStringLiteral("subtitle"), QStringLiteral("Garagem") },
            { QStringLiteral("cameraId"), QStringLiteral("garagem") } }));
}

QTEST_GUILESS_MAIN(TestAppNotification)
#include "tst_appnotification.moc"
