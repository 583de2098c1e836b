#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QSignalSpy>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include "Common/EventBus.h"
#include "Config/CameraIdValidator.h"
#include "Intents/FocusFilter.h"
#include "Intents/OstrelBusAdaptor.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/LocalRuntime.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/TestHome.h"

namespace {
const QString TestService = QStringLiteral("app.ostrel.Ostrel");
const QString TestPath = QStringLiteral("/app/ostrel/Ostrel");
}

// The session-bus interface on a private bus, over a real runtime hub (its bootstrap reads a
// real cameras.json and then fails for want of go2rtc, which ends the start-up) and recording
// stand-ins for the camera actions.
class TestOstrelBusAdaptor final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void callsBeforeStartUpWaitForTheCameraDocument();
    void badArgumentsGetPortugueseErrors_data();
    void badArgumentsGetPortugueseErrors();
    void captureRepliesOnlyWhenTheActionIsDone();
    void showCameraAndToggleGridReachTheActions();
    void setFocusFilterAnswersTheSubtitle();
    void setFocusFilterStopsAndRestartsRecordingBeforeThePost();

private:
    QDBusMessage call(const QString& method, const QList<QVariant>& arguments = {}, int timeoutMs = 15000);
    QDBusPendingCall callAsync(const QString& method, const QList<QVariant>& arguments = {});
    void startRuntime();

    std::optional<TestHome> m_home;
    FakeSecretStore m_secrets;
    EventBus m_bus;
    FrameFetchCoordinator m_coordinator;
    std::unique_ptr<QObject> m_object;
    std::unique_ptr<LocalRuntime> m_runtime;
    std::unique_ptr<FocusFilter> m_focus;
    OstrelBusAdaptor* m_adaptor = nullptr;
    QStringList m_calls;
    // The capture actions finish when the test says so.
    std::function<void(std::optional<QString> errorText)> m_finishCapture;
};

void TestOstrelBusAdaptor::initTestCase()
{
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QVERIFY(QDBusConnection::sessionBus().registerService(TestService));
}

void TestOstrelBusAdaptor::init()
{
    m_home.emplace();
    m_calls.clear();
    m_finishCapture = {};
    // Three cameras in this document order.
    QJsonArray cameras;
    for (const auto& [id, name, location] : { std::tuple { "portao", "Portão", "Frente" },
             std::tuple { "sala", "Sala", "" }, std::tuple { "garagem", "Garagem", "Fundos" } }) {
        cameras.append(QJsonObject { { QStringLiteral("id"), QString::fromUtf8(id) },
            { QStringLiteral("name"), QString::fromUtf8(name) },
            { QStringLiteral("location"), QString::fromUtf8(location) },
            { QStringLiteral("icon"), QStringLiteral("camera") }, { QStringLiteral("enabled"), true },
            { QStringLiteral("supportsPTZ"), false },
            { QStringLiteral("rtspURL"), QStringLiteral("rtsp://127.0.0.1:9/x") } });
    }
    QDir().mkpath(m_home->applicationSupport());
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(
        QJsonObject { { QStringLiteral("settings"), QJsonObject() }, { QStringLiteral("cameras"), cameras } })
                   .toJson());
    file.close();

    m_object = std::make_unique<QObject>();
    m_adaptor = new OstrelBusAdaptor(m_object.get(), QDBusConnection::sessionBus());
    QVERIFY(QDBusConnection::sessionBus().registerObject(TestPath, m_object.get(), QDBusConnection::ExportAdaptors));
    m_runtime = std::make_unique<LocalRuntime>(
        LocalRuntime::Dependencies { &m_secrets, &m_bus, nullptr, nullptr, &m_coordinator });
    m_focus = std::make_unique<FocusFilter>([this] { m_calls.append(QStringLiteral("reconcile")); }, &m_bus);
    auto capture = [this](const char* what) {
        return [this, what](std::optional<QString> id, QObject* context, OstrelBusAdaptor::CaptureDone done) {
            m_calls.append(QString::fromLatin1(what) + u':' + id.value_or(QStringLiteral("<none>")));
            QPointer<QObject> guard(context);
            m_finishCapture = [guard, done](std::optional<QString> errorText) {
                if (guard)
                    done(errorText);
            };
        };
    };
    m_adaptor->attach(m_runtime.get(), m_focus.get(),
        OstrelBusAdaptor::Actions {
            [this] { m_calls.append(QStringLiteral("toggleGrid")); },
            [this](const QString& id) { m_calls.append(QStringLiteral("showCamera:") + id); },
            capture("snapshot"),
            capture("clip"),
        });
}

void TestOstrelBusAdaptor::cleanup()
{
    QDBusConnection::sessionBus().unregisterObject(TestPath);
    m_object.reset();
    m_focus.reset();
    m_runtime.reset();
    m_home.reset();
}

void TestOstrelBusAdaptor::startRuntime()
{
    QSignalSpy finished(m_runtime.get(), &LocalRuntime::bootstrapFinished);
    m_runtime->start();
    QVERIFY(finished.wait(20000));
}

QDBusPendingCall TestOstrelBusAdaptor::callAsync(const QString& method, const QList<QVariant>& arguments)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(TestService, TestPath, OstrelBusAdaptor::InterfaceName, method);
    message.setArguments(arguments);
    // From a connection of its own, like another program: Qt short-cuts calls to the same one.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("caller"))
        .asyncCall(message, 30000);
}

QDBusMessage TestOstrelBusAdaptor::call(const QString& method, const QList<QVariant>& arguments, int timeoutMs)
{
    QDBusPendingCall pending = callAsync(method, arguments);
    QTest::qWaitFor([&] { return pending.isFinished(); }, timeoutMs);
    return pending.reply();
}

void TestOstrelBusAdaptor::callsBeforeStartUpWaitForTheCameraDocument()
{
    // Asked before the runtime has read cameras.json: the answer waits for it.
    QDBusPendingCall cameras = callAsync(QStringLiteral("Cameras"));
    QDBusPendingCall show = callAsync(QStringLiteral("ShowCamera"), { QStringLiteral("garagem") });
    QTest::qWait(300);
    QVERIFY(!cameras.isFinished());
    QVERIFY(!show.isFinished());
    startRuntime();
    QTRY_VERIFY(cameras.isFinished() && show.isFinished());
    QVERIFY2(!cameras.isError(), qPrintable(cameras.error().message()));
    QDBusPendingReply<CameraEntityList> list = cameras;
    QCOMPARE(list.value(),
        (CameraEntityList { { QStringLiteral("portao"), QStringLiteral("Portão"), QStringLiteral("Frente") },
            { QStringLiteral("sala"), QStringLiteral("Sala"), QStringLiteral("sala") },
            { QStringLiteral("garagem"), QStringLiteral("Garagem"), QStringLiteral("Fundos") } }));
    QVERIFY(!show.isError());
    QCOMPARE(m_calls, QStringList { QStringLiteral("showCamera:garagem") });
    QCOMPARE(cameras.reply().signature(), QStringLiteral("a(sss)"));
}

void TestOstrelBusAdaptor::badArgumentsGetPortugueseErrors_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("errorName");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown camera") << QStringLiteral("ShowCamera") << QStringLiteral("cozinha")
                                    << OstrelBusAdaptor::UnknownCameraError << OstrelBusAdaptor::UnknownCameraText;
    QTest::newRow("empty id to show") << QStringLiteral("ShowCamera") << QString()
                                      << OstrelBusAdaptor::InvalidArgumentError
                                      << *CameraIdValidator::validate(QString());
    const QString path = QStringLiteral("../../etc");
    QTest::newRow("path in id") << QStringLiteral("TakeSnapshot") << path << OstrelBusAdaptor::InvalidArgumentError
                                << *CameraIdValidator::validate(path);
    const QString longId(100000, u'a');
    QTest::newRow("huge id") << QStringLiteral("TakeClip") << longId << OstrelBusAdaptor::InvalidArgumentError
                             << *CameraIdValidator::validate(longId);
    const QString newline = QStringLiteral("sala\nx");
    QTest::newRow("line break") << QStringLiteral("ShowCamera") << newline << OstrelBusAdaptor::InvalidArgumentError
                                << *CameraIdValidator::validate(newline);
}

void TestOstrelBusAdaptor::badArgumentsGetPortugueseErrors()
{
    QFETCH(QString, method);
    QFETCH(QString, id);
    QFETCH(QString, errorName);
    QFETCH(QString, text);
    startRuntime();
    const QDBusMessage reply = call(method, { id });
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), errorName);
    QCOMPARE(reply.errorMessage(), text);
    QVERIFY(m_calls.isEmpty());
    // A call with the wrong argument types never reaches the interface.
    const QDBusMessage wrongType = call(method, { 42 });
    QCOMPARE(wrongType.type(), QDBusMessage::ErrorMessage);
    QVERIFY(m_calls.isEmpty());
}

void TestOstrelBusAdaptor::captureRepliesOnlyWhenTheActionIsDone()
{
    startRuntime();
    for (const auto& [method, what] : { std::pair { "TakeSnapshot", "snapshot" }, std::pair { "TakeClip", "clip" } }) {
        m_calls.clear();
        QDBusPendingCall pending = callAsync(QString::fromLatin1(method), { QString() });
        QTRY_COMPARE(m_calls, QStringList { QString::fromLatin1(what) + QStringLiteral(":<none>") });
        QTest::qWait(200);
        QVERIFY(!pending.isFinished());
        m_finishCapture(std::nullopt);
        QTRY_VERIFY(pending.isFinished());
        QVERIFY(!pending.isError());
    }
    // A named camera is passed on; an unknown one too (the actions fall back to the active or first).
    m_calls.clear();
    QDBusPendingCall named = callAsync(QStringLiteral("TakeSnapshot"), { QStringLiteral("nenhuma") });
    QTRY_COMPARE(m_calls, QStringList { QStringLiteral("snapshot:nenhuma") });
    m_finishCapture(std::nullopt);
    QTRY_VERIFY(named.isFinished());

    // A capture that stored nothing is no success: the caller gets the text the user was told.
    QDBusPendingCall failed = callAsync(QStringLiteral("TakeClip"), { QStringLiteral("garagem") });
    QTRY_VERIFY(m_calls.contains(QStringLiteral("clip:garagem")));
    m_finishCapture(QStringLiteral("go2rtc está offline."));
    QTRY_VERIFY(failed.isFinished());
    QVERIFY(failed.isError());
    QCOMPARE(failed.error().name(), OstrelBusAdaptor::CaptureFailedError);
    QCOMPARE(failed.error().message(), QStringLiteral("go2rtc está offline."));
}

void TestOstrelBusAdaptor::showCameraAndToggleGridReachTheActions()
{
    startRuntime();
    QCOMPARE(call(QStringLiteral("ToggleGrid")).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(call(QStringLiteral("ShowCamera"), { QStringLiteral("sala") }).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(m_calls, (QStringList { QStringLiteral("toggleGrid"), QStringLiteral("showCamera:sala") }));
}

void TestOstrelBusAdaptor::setFocusFilterAnswersTheSubtitle()
{
    startRuntime();
    const QDBusMessage reply = call(QStringLiteral("SetFocusFilter"), { true, true });
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(reply.arguments().value(0).toString(), QStringLiteral("Alertas off · Câmeras pausadas"));
    QCOMPARE(m_calls, QStringList { QStringLiteral("reconcile") });
    const QDBusMessage off = call(QStringLiteral("SetFocusFilter"), { false, false });
    QCOMPARE(off.arguments().value(0).toString(), QStringLiteral("Sem alterações"));
}

void TestOstrelBusAdaptor::setFocusFilterStopsAndRestartsRecordingBeforeThePost()
{
    startRuntime();
    // The filter as the application wires it: the runtime's own continuous recorder.
    ContinuousRecorder* recorder = m_runtime->continuousRecorder();
    FocusFilter real([recorder] { recorder->reconcile(); }, &m_bus);
    m_adaptor->attach(m_runtime.get(), &real, {});
    recorder->reconcile();
    const QSet<QString> all { QStringLiteral("portao"), QStringLiteral("sala"), QStringLiteral("garagem") };
    QCOMPARE(recorder->activeCameraIds(), all);

    // What the grid would see when the privacy change arrives.
    QList<QSet<QString>> atPost;
    connect(&m_bus, &EventBus::posted, this, [&](const QString& name) {
        if (name == EventNames::PrivacyPolicyDidChange)
            atPost.append(recorder->activeCameraIds());
    });
    QCOMPARE(call(QStringLiteral("SetFocusFilter"), { false, true }).arguments().value(0).toString(),
        QStringLiteral("Câmeras pausadas"));
    QCOMPARE(atPost, QList<QSet<QString>> { QSet<QString>() });
    QCOMPARE(call(QStringLiteral("SetFocusFilter"), { false, false }).arguments().value(0).toString(),
        QStringLiteral("Sem alterações"));
    QCOMPARE(atPost, (QList<QSet<QString>> { QSet<QString>(), all }));
    recorder->stop();
}

QTEST_GUILESS_MAIN(TestOstrelBusAdaptor)
#include "tst_ostrelbusadaptor.moc"
