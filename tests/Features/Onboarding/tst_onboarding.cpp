#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QNetworkDatagram>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QUdpSocket>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Config/OstrelPaths.h"
#include "Config/RTSPCredentialStore.h"
#include "Features/Onboarding/OnboardingPresenter.h"
#include "Features/Onboarding/OnboardingView.h"
#include "Features/Settings/CameraFormRules.h"
#include "Features/Settings/SettingsTestKit.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Onvif/FakeOnvifDevice.h"
#include "Services/CameraConnectionValidator.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifRequests.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"
#include "UI/Components/CameraIconPicker.h"

using namespace SettingsTestKit;

namespace {

bool skippedFlag()
{
    return AppSettings::create()->value(SettingsKeys::OnboardingSkipped, false).toBool();
}

int onboardingWindows()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<OnboardingWindow*>(widget) && widget->isVisible() ? 1 : 0;
    return count;
}

}

// The first-run window and form against the real camera service, the go2rtc stand-in and the
// RTSP test camera. Its own network namespace: the runtime starts go2rtc on its fixed port.
class TestOnboarding final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void presenterFollowsTheFlag();
    void saveButtonFollowsTheFields_data();
    void saveButtonFollowsTheFields();
    void finishing_data();
    void finishing();
    void takenIdKeepsTheFormOpen();
    void disabledSaveSaysWhy_data();
    void disabledSaveSaysWhy();
    void escapeInTheOpenDropDownKeepsTheWindow();
    void quittingIsNoSkip();
    void closingDuringASlowSaveAddsNothing();
    void slowKeyringLeavesTheWindowFree_data();
    void slowKeyringLeavesTheWindowFree();
    void cameraFromDiscoveryFinishesOnboarding();
    void discoveryFindingNothingPointsToTheForm();

private:
    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    FakeSecretStore m_secrets;
    GatedSecretStore m_gatedSecrets { m_secrets };
    EventBus m_bus;
    FrameFetchCoordinator m_coordinator;
    std::unique_ptr<LocalRuntime> m_runtime;
    std::unique_ptr<OnboardingPresenter> m_presenter;
};

void TestOnboarding::initTestCase()
{
    CameraConnectionValidator::setTimeLimitForTests(ConnectionCheckLimitSeconds);
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_camera.start(0, QStringLiteral("admin"), QStringLiteral("secret")).isEmpty(),
        qPrintable(m_camera.errorString()));
}

void TestOnboarding::init()
{
    AppSettings::create()->clear();
    resetApplicationSupport(*m_home);
    m_runtime = std::make_unique<LocalRuntime>(
        LocalRuntime::Dependencies { &m_gatedSecrets, &m_bus, nullptr, nullptr, &m_coordinator });
    m_presenter = std::make_unique<OnboardingPresenter>(OnboardingPresenter::Dependencies { m_runtime.get() });
    m_runtime->setOnboardingPresenter([this] { m_presenter->presentIfNeeded(); });
    bootstrap(*m_runtime);
    QVERIFY(m_runtime->isReady());
}

void TestOnboarding::cleanup()
{
    m_gatedSecrets.release();
    m_presenter.reset();
    for (const CameraConfig& camera : m_runtime->cameraService()->document().cameras)
        RTSPCredentialStore(m_secrets).remove(camera.id);
    stop(*m_runtime);
    m_runtime.reset();
}

void TestOnboarding::presenterFollowsTheFlag()
{
    // A first start without cameras.json opens the window by itself.
    QVERIFY(m_runtime->needsOnboarding());
    QTRY_VERIFY(m_presenter->window());
    OnboardingWindow* window = m_presenter->window();
    QCOMPARE(onboardingWindows(), 1);
    QCOMPARE(window->windowTitle(), QStringLiteral("Ostrel"));
    // 520 wide and as tall as the form: no empty band under the buttons.
    QCOMPARE(window->width(), 520);
    QCOMPARE(window->height(), window->form()->sizeHint().height());
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(!(window->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    // Above the panel and the picture-in-picture windows, which stay on top of other programs.
    QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);

    // A new form: "garagem", everything else empty, icon "camera", switched on, not savable yet.
    OnboardingView* form = window->form();
    QCOMPARE(form->width(), 520);
    QCOMPARE(child<QLineEdit>(form, QStringLiteral("idField"))->text(), QStringLiteral("garagem"));
    for (const QString& name : { QStringLiteral("nameField"), QStringLiteral("locationField"),
             QStringLiteral("urlField"), QStringLiteral("userField"), QStringLiteral("passwordField") })
        QVERIFY(child<QLineEdit>(form, name)->text().isEmpty());
    QCOMPARE(child<QLineEdit>(form, QStringLiteral("passwordField"))->echoMode(), QLineEdit::Password);
    QCOMPARE(child<CameraIconPicker>(form, QStringLiteral("iconPicker"))->iconKey(), QStringLiteral("camera"));
    QCOMPARE(child<CameraIconPicker>(form, QStringLiteral("iconPicker"))->currentText(), QStringLiteral("Câmera"));
    QVERIFY(child<QCheckBox>(form, QStringLiteral("enabledToggle"))->isChecked());
    QVERIFY(!child<QPushButton>(form, QStringLiteral("saveButton"))->isEnabled());
    screenshot(window, QStringLiteral("onboarding"));

    // Asked again: the same window comes to the front.
    m_presenter->presentIfNeeded();
    QCOMPARE(m_presenter->window(), window);
    QCOMPARE(onboardingWindows(), 1);

    // Not needed: nothing happens, the open window stays.
    m_runtime->setNeedsOnboarding(false);
    m_presenter->presentIfNeeded();
    QCOMPARE(m_presenter->window(), window);
    m_runtime->setNeedsOnboarding(true);

    // Closing counts as skipping.
    type(child<QLineEdit>(form, QStringLiteral("nameField")), QStringLiteral("Typed"));
    QPointer<OnboardingWindow> closed(window);
    window->close();
    QVERIFY(skippedFlag());
    QVERIFY(!m_runtime->needsOnboarding());
    QVERIFY(!m_presenter->window());
    QTRY_VERIFY(!closed);
    m_presenter->presentIfNeeded();
    QVERIFY(!m_presenter->window());

    // The empty grid's "Configurar câmera": a fresh window with a fresh form.
    m_runtime->requestOnboarding();
    QVERIFY(!skippedFlag());
    QVERIFY(m_presenter->window());
    QVERIFY(child<QLineEdit>(m_presenter->window()->form(), QStringLiteral("nameField"))->text().isEmpty());
    QCOMPARE(onboardingWindows(), 1);
}

void TestOnboarding::saveButtonFollowsTheFields_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("enabled");
    const QString url = QStringLiteral("rtsp://192.168.1.20:554/live");
    QTest::newRow("complete") << QStringLiteral("garagem") << QStringLiteral("Garagem") << url << true;
    QTest::newRow("name of spaces") << QStringLiteral("garagem") << QStringLiteral("   ") << url << false;
    QTest::newRow("id of spaces") << QStringLiteral("  ") << QStringLiteral("Garagem") << url << false;
    QTest::newRow("id not acceptable") << QStringLiteral("a b") << QStringLiteral("Garagem") << url << false;
    QTest::newRow("upper-case scheme") << QStringLiteral("garagem") << QStringLiteral("G")
                                       << QStringLiteral("RTSP://10.0.0.5/live") << true;
    QTest::newRow("rtsps") << QStringLiteral("garagem") << QStringLiteral("G") << QStringLiteral("rtsps://10.0.0.5/x")
                           << true;
    QTest::newRow("web address") << QStringLiteral("garagem") << QStringLiteral("G")
                                 << QStringLiteral("http://10.0.0.5/x") << false;
    QTest::newRow("no scheme") << QStringLiteral("garagem") << QStringLiteral("G") << QStringLiteral("10.0.0.5/x")
                               << false;
}

void TestOnboarding::saveButtonFollowsTheFields()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(bool, enabled);
    OnboardingView form({ m_runtime.get() }, [] {});
    type(child<QLineEdit>(&form, QStringLiteral("idField")), id);
    type(child<QLineEdit>(&form, QStringLiteral("nameField")), name);
    type(child<QLineEdit>(&form, QStringLiteral("urlField")), url);
    QCOMPARE(child<QPushButton>(&form, QStringLiteral("saveButton"))->isEnabled(), enabled);
    QCOMPARE(child<QLabel>(&form, QStringLiteral("idProblem"))->isVisibleTo(&form), id == QStringLiteral("a b"));
}

void TestOnboarding::finishing_data()
{
    QTest::addColumn<QString>("how"); // "skip", "escape", "save"
    QTest::newRow("Agora não") << QStringLiteral("skip");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("save: credentials from the URL") << QStringLiteral("save");
    QTest::newRow("save without go2rtc") << QStringLiteral("save without go2rtc");
}

void TestOnboarding::finishing()
{
    QFETCH(QString, how);
    QTRY_VERIFY(m_presenter->window());
    QPointer<OnboardingWindow> window(m_presenter->window());
    OnboardingView* form = window->form();
    window->activateWindow();

    if (how == QStringLiteral("skip")) {
        child<QPushButton>(form, QStringLiteral("skipButton"))->click();
    } else if (how == QStringLiteral("escape")) {
        QTest::keyClick(child<QLineEdit>(form, QStringLiteral("idField")), Qt::Key_Escape);
    } else {
        // go2rtc gone: the camera is saved all the same and the window closes; the runtime reports
        // the server (a form kept open would only offer to add the camera a second time).
        if (how == QStringLiteral("save without go2rtc"))
            QVERIFY(QFile::remove(m_home->applicationSupport() + QStringLiteral("/Binaries/go2rtc")));
        type(child<QLineEdit>(form, QStringLiteral("nameField")), QStringLiteral("  Garagem  "));
        type(child<QLineEdit>(form, QStringLiteral("urlField")), QStringLiteral(" ") + m_camera.credentialsURL());
        QTest::keyClick(child<QLineEdit>(form, QStringLiteral("urlField")), Qt::Key_Return);
        QCOMPARE(child<QPushButton>(form, QStringLiteral("saveButton"))->text(), QStringLiteral("Testando conexão…"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!window, AfterConnectionCheckMs);
    QVERIFY(!m_presenter->window());
    QVERIFY(!m_runtime->needsOnboarding());
    // Every close counts as a skip, also the one after a save.
    QVERIFY(skippedFlag());

    const QList<CameraConfig> cameras = m_runtime->cameraService()->document().cameras;
    if (!how.startsWith(QStringLiteral("save"))) {
        QVERIFY(cameras.isEmpty());
        return;
    }
    QCOMPARE(cameras.size(), 1);
    QCOMPARE(cameras[0].id, QStringLiteral("garagem"));
    QCOMPARE(cameras[0].name, QStringLiteral("Garagem"));
    QCOMPARE(cameras[0].rtspURL, m_camera.url());
    QCOMPARE(cameras[0].username, std::optional<QString>(QStringLiteral("admin")));
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("garagem")),
        std::optional<QString>(QStringLiteral("secret")));
    QVERIFY(!readFile(OstrelPaths::path(QStringLiteral("cameras.json"))).contains("secret"));
    QVERIFY(readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("garagem"));
    if (how != QStringLiteral("save"))
        return;

    // The next reload with the camera present clears the flag again.
    bool reloaded = false;
    m_runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome outcome) { reloaded = outcome.ok(); });
    QTRY_VERIFY_WITH_TIMEOUT(reloaded, 15000);
    QVERIFY(!skippedFlag());
}

void TestOnboarding::takenIdKeepsTheFormOpen()
{
    CameraConfig existing = CameraFormRules::freshCamera(QStringLiteral("garagem"));
    existing.name = QStringLiteral("Outra");
    existing.rtspURL = m_camera.url();
    QVERIFY(m_runtime->cameraService()->add(existing, QString()).ok());

    int finished = 0;
    OnboardingView form({ m_runtime.get() }, [&] { ++finished; });
    form.show();
    type(child<QLineEdit>(&form, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    type(child<QLineEdit>(&form, QStringLiteral("urlField")), m_camera.url());
    type(child<QLineEdit>(&form, QStringLiteral("userField")), QStringLiteral("admin"));
    type(child<QLineEdit>(&form, QStringLiteral("passwordField")), QStringLiteral("secret"));
    auto* save = child<QPushButton>(&form, QStringLiteral("saveButton"));
    save->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.isSaving(), AfterConnectionCheckMs);
    QCOMPARE(form.error(), std::optional<QString>(CameraService::DuplicateIdText));
    QCOMPARE(child<QLabel>(&form, QStringLiteral("errorLine"))->text(), CameraService::DuplicateIdText);
    QCOMPARE(save->text(), QStringLiteral("Salvar e começar"));
    QCOMPARE(child<QLineEdit>(&form, QStringLiteral("passwordField"))->text(), QStringLiteral("secret"));
    QCOMPARE(finished, 0);
    // The error is about the ID: another field leaves it, a new ID clears it.
    type(child<QLineEdit>(&form, QStringLiteral("locationField")), QStringLiteral("Fundos"));
    QCOMPARE(form.error(), std::optional<QString>(CameraService::DuplicateIdText));

    // The wrong password: the 401 text, no password in it.
    type(child<QLineEdit>(&form, QStringLiteral("idField")), QStringLiteral("garagem2"));
    type(child<QLineEdit>(&form, QStringLiteral("passwordField")), QStringLiteral("wrong-pass-123"));
    save->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.isSaving(), AfterConnectionCheckMs);
    QCOMPARE(form.error(),
        std::optional<QString>(QStringLiteral("Autenticação recusada (401). Verifique usuário e senha.")));
    screenshot(&form, QStringLiteral("onboarding-error"));
    QCOMPARE(m_runtime->cameraService()->document().cameras.size(), 1);
    // A new password: the 401 no longer describes the form.
    type(child<QLineEdit>(&form, QStringLiteral("passwordField")), QStringLiteral("secret"));
    QVERIFY(!form.error());
    QVERIFY(!child<QLabel>(&form, QStringLiteral("errorLine"))->isVisibleTo(&form));

    // A path the camera does not have: plain words about the path, not ffmpeg's line.
    QLineEdit* url = child<QLineEdit>(&form, QStringLiteral("urlField"));
    QUrl wrongPath(m_camera.url());
    wrongPath.setPath(QStringLiteral("/nothere"));
    type(url, wrongPath.toString());
    save->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.isSaving(), AfterConnectionCheckMs);
    QVERIFY2(form.error() && form.error()->contains(QStringLiteral("(404)")), qPrintable(form.error().value_or(QString())));
    QVERIFY(!form.error()->contains(QStringLiteral("@ 0x")));
    screenshot(&form, QStringLiteral("onboarding-error-404"));
    type(url, m_camera.url());
    QVERIFY(!form.error());
}

void TestOnboarding::disabledSaveSaysWhy_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("hint"); // empty: the button is enabled and nothing is said

    const QString good = QStringLiteral("rtsp://192.168.1.20:554/stream1");
    QTest::newRow("usable") << QStringLiteral("garagem") << QStringLiteral("Garagem") << good << QString();
    QTest::newRow("no name") << QStringLiteral("garagem") << QString() << good << QStringLiteral("Informe o nome.");
    QTest::newRow("no URL") << QStringLiteral("garagem") << QStringLiteral("G") << QString()
                            << QStringLiteral("Informe a URL RTSP.");
    QTest::newRow("web address") << QStringLiteral("garagem") << QStringLiteral("G")
                                 << QStringLiteral("http://192.168.1.20/x")
                                 << QStringLiteral("A URL RTSP começa com rtsp:// (ou rtsps://).");
    QTest::newRow("space inside") << QStringLiteral("garagem") << QStringLiteral("G")
                                  << QStringLiteral("rtsp://192.168.1.20/a b")
                                  << QStringLiteral("A URL RTSP não pode ter espaços nem quebras de linha.");
    QTest::newRow("no host") << QStringLiteral("garagem") << QStringLiteral("G") << QStringLiteral("rtsp:///stream1")
                             << QStringLiteral("Falta o endereço da câmera depois de rtsp:// (por exemplo "
                                               "rtsp://192.168.1.20:554/stream1).");
    QTest::newRow("port 0") << QStringLiteral("garagem") << QStringLiteral("G")
                            << QStringLiteral("rtsp://192.168.1.20:0/x")
                            << QStringLiteral("A porta da URL RTSP vai de 1 a 65535.");
    QTest::newRow("port too large") << QStringLiteral("garagem") << QStringLiteral("G")
                                    << QStringLiteral("rtsp://192.168.1.20:70000/x")
                                    << QStringLiteral("A porta da URL RTSP vai de 1 a 65535.");
    QTest::newRow("id refused") << QStringLiteral("a b") << QStringLiteral("G") << good
                                << QStringLiteral("Corrija o ID.");
}

void TestOnboarding::disabledSaveSaysWhy()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(QString, hint);
    OnboardingView form({ m_runtime.get() }, [] {});
    type(child<QLineEdit>(&form, QStringLiteral("idField")), id);
    type(child<QLineEdit>(&form, QStringLiteral("nameField")), name);
    type(child<QLineEdit>(&form, QStringLiteral("urlField")), url);
    auto* label = child<QLabel>(&form, QStringLiteral("saveHint"));
    QCOMPARE(child<QPushButton>(&form, QStringLiteral("saveButton"))->isEnabled(), hint.isEmpty());
    QCOMPARE(label->isVisibleTo(&form), !hint.isEmpty());
    if (!hint.isEmpty())
        QCOMPARE(label->text(), hint);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    if (QByteArray(QTest::currentDataTag()) == "port 0")
        screenshot(&form, QStringLiteral("onboarding-save-hint"));
}

void TestOnboarding::escapeInTheOpenDropDownKeepsTheWindow()
{
    QTRY_VERIFY(m_presenter->window());
    QPointer<OnboardingWindow> window(m_presenter->window());
    OnboardingView* form = window->form();
    window->activateWindow();
    type(child<QLineEdit>(form, QStringLiteral("nameField")), QStringLiteral("Varanda"));
    auto* icons = child<QComboBox>(form, QStringLiteral("iconPicker"));
    icons->setFocus();
    icons->showPopup();
    QTRY_VERIFY(QApplication::activePopupWidget());
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QTest::qWait(100);
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QCOMPARE(child<QLineEdit>(form, QStringLiteral("nameField"))->text(), QStringLiteral("Varanda"));
    QVERIFY(!skippedFlag());
    QVERIFY(m_runtime->needsOnboarding());

    // Escape with the drop-down closed is still "Agora não".
    QTest::keyClick(icons, Qt::Key_Escape);
    QTRY_VERIFY(!window);
    QVERIFY(skippedFlag());
}

void TestOnboarding::quittingIsNoSkip()
{
    QTRY_VERIFY(m_presenter->window());
    QPointer<OnboardingWindow> window(m_presenter->window());
    m_presenter->applicationWillTerminate();
    window->close();
    QTRY_VERIFY(!window);
    QVERIFY(!m_presenter->window());
    // The next start asks again.
    QVERIFY(!skippedFlag());
    QVERIFY(m_runtime->needsOnboarding());
}

void TestOnboarding::closingDuringASlowSaveAddsNothing()
{
    m_home->installBinary(QStringLiteral("ffmpeg"), SlowFfmpeg);
    QTRY_VERIFY(m_presenter->window());
    QPointer<OnboardingWindow> window(m_presenter->window());
    OnboardingView* form = window->form();
    type(child<QLineEdit>(form, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    type(child<QLineEdit>(form, QStringLiteral("urlField")), m_camera.credentialsURL());
    child<QPushButton>(form, QStringLiteral("saveButton"))->click();
    QVERIFY(form->isSaving());
    QTest::qWait(200);
    window->close();
    QTRY_VERIFY(!window);
    QTest::qWait(2500);
    QVERIFY(m_runtime->cameraService()->document().cameras.isEmpty());
    QVERIFY(!m_presenter->window());
    QVERIFY(skippedFlag());
}

void TestOnboarding::slowKeyringLeavesTheWindowFree_data()
{
    QTest::addColumn<bool>("closeMeanwhile");
    QTest::newRow("the form waits") << false;
    QTest::newRow("the window closed while the keyring waits") << true;
}

// A keyring that keeps every call waiting (locked, asking for its password) while the camera is
// added: the window stays responsive with the save button busy; no keyring call runs on the UI
// thread. Once the keyring answers, the camera is kept and go2rtc reloaded with it, also when the
// window was closed meanwhile.
void TestOnboarding::slowKeyringLeavesTheWindowFree()
{
    QFETCH(bool, closeMeanwhile);
    QTRY_VERIFY(m_presenter->window());
    QPointer<OnboardingWindow> window(m_presenter->window());
    OnboardingView* form = window->form();
    type(child<QLineEdit>(form, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    type(child<QLineEdit>(form, QStringLiteral("urlField")), m_camera.credentialsURL());
    m_gatedSecrets.hold();
    auto* save = child<QPushButton>(form, QStringLiteral("saveButton"));
    save->click();
    // The connection test answers first; then the password goes to the keyring.
    QTRY_VERIFY_WITH_TIMEOUT(!m_gatedSecrets.callers().isEmpty(), AfterConnectionCheckMs);
    QVERIFY(uiThreadTurns(form));
    QVERIFY(window && window->isVisible());
    QVERIFY(form->isSaving());
    QVERIFY(!save->isEnabled());
    QCOMPARE(save->text(), QStringLiteral("Testando conexão…"));
    QVERIFY(m_runtime->cameraService()->document().cameras.isEmpty());
    screenshot(window, QStringLiteral("onboarding-keyring-waits"));

    if (closeMeanwhile) {
        window->close();
        QTRY_VERIFY(!window);
        QVERIFY(skippedFlag());
    }
    m_gatedSecrets.release();
    QTRY_VERIFY_WITH_TIMEOUT(!window, AfterConnectionCheckMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_runtime->cameraService()->document().cameras.size(), 1, 15000);
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("garagem")),
        std::optional<QString>(QStringLiteral("secret")));
    // The camera is in the document before the files are written (go2rtc.yaml is rendered with the
    // password off the UI thread): with the window closed meanwhile nothing else marks that moment.
    QTRY_VERIFY_WITH_TIMEOUT(
        readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("admin:secret@"), 15000);
    QVERIFY(!m_runtime->needsOnboarding());
    if (closeMeanwhile) {
        // go2rtc was reloaded with the camera: the reload's end, seeing a camera, clears the skip.
        QTRY_VERIFY_WITH_TIMEOUT(!skippedFlag(), 15000);
        QVERIFY(m_runtime->go2rtcManager()->isRunning());
    }
    QVERIFY(m_gatedSecrets.noneOn(QThread::currentThread()));
}

void TestOnboarding::cameraFromDiscoveryFinishesOnboarding()
{
    // One ONVIF camera on loopback that answers the probe and hands out the test camera's address.
    QObject owner;
    auto* device = new FakeOnvifDevice(&owner);
    QVERIFY(device->listen(QHostAddress(QStringLiteral("127.0.0.4"))));
    device->setAnswer(OnvifRequests::getDeviceInformationAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::deviceInformationAnswer(QStringLiteral("Acme"), QStringLiteral("X1"))));
    device->setAnswer(OnvifRequests::getCapabilitiesAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::capabilitiesAnswer(device->url(QStringLiteral("/onvif/media")))));
    device->setAnswer(OnvifRequests::getProfilesAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::profilesAnswer({ QStringLiteral("main") })));
    device->setAnswer(OnvifRequests::getStreamUriVer10Action(),
        FakeOnvifDevice::soap(FakeOnvifDevice::streamUriAnswer(m_camera.url())));
    QUdpSocket responder;
    QVERIFY(responder.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    QUdpSocket sender;
    QVERIFY(sender.bind(device->address(), 0));
    connect(&responder, &QUdpSocket::readyRead, &owner, [&] {
        while (responder.hasPendingDatagrams()) {
            const QNetworkDatagram probe = responder.receiveDatagram();
            const QString answer = QStringLiteral("<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>"
                                                  "urn:acme</wsa:Address></wsa:EndpointReference><d:XAddrs>")
                + device->url().toString() + QStringLiteral("</d:XAddrs></d:ProbeMatch></d:ProbeMatches>");
            sender.writeDatagram(answer.toUtf8(), probe.senderAddress(), probe.senderPort());
        }
    });
    OnvifDiscoveryService::Environment environment;
    environment.interfaces = [] { return QList<OnvifSubnetScan::NetworkInterface>(); };
    environment.probe.destination = QHostAddress(QStringLiteral("127.0.0.1"));
    environment.probe.port = responder.localPort();
    OnvifDiscoveryService discovery(environment);

    // A presenter that offers discovery.
    m_presenter = std::make_unique<OnboardingPresenter>(
        OnboardingPresenter::Dependencies { m_runtime.get(), &discovery, nullptr });
    m_runtime->requestOnboarding();
    QVERIFY(m_presenter->window());
    QPointer<OnboardingWindow> window(m_presenter->window());
    OnboardingView* form = window->form();
    child<QPushButton>(form, QStringLiteral("discoverButton"))->click();
    QPointer<OnvifDiscoverySheet> sheet(form->discoverySheet());
    QVERIFY(sheet);
    QTRY_VERIFY_WITH_TIMEOUT(sheet->selected().has_value(), 15000);
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("idField"))->text(), QStringLiteral("cam-127-0-0-4"));
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("secret"));
    screenshot(window, QStringLiteral("onboarding-discovery"));
    {
        // The sheet over its window, as the desktop shows it (offscreen windows are grabbed apart).
        QImage shot = Screenshots::grabSettled(window);
        const QImage over = Screenshots::grabSettled(sheet);
        QImage canvas(
            std::max(shot.width(), over.width()), std::max(shot.height(), over.height()) + 40, QImage::Format_ARGB32);
        canvas.fill(QColor(0x3a, 0x4a, 0x5c));
        QPainter painter(&canvas);
        painter.drawImage((canvas.width() - shot.width()) / 2, 0, shot);
        painter.fillRect(canvas.rect(), QColor(0, 0, 0, 60));
        painter.drawImage((canvas.width() - over.width()) / 2, 40, over);
        painter.end();
        Screenshots::save(canvas, QStringLiteral("onboarding-with-discovery-sheet"));
    }
    child<QPushButton>(sheet, QStringLiteral("addButton"))->click();

    // The sheet and the window close; the flags say a camera was added (then the close's skip).
    QTRY_VERIFY_WITH_TIMEOUT(!window, AfterConnectionCheckMs);
    QVERIFY(!sheet);
    QVERIFY(!m_presenter->window());
    QVERIFY(!m_runtime->needsOnboarding());
    const QList<CameraConfig> cameras = m_runtime->cameraService()->document().cameras;
    QCOMPARE(cameras.size(), 1);
    QCOMPARE(cameras[0].id, QStringLiteral("cam-127-0-0-4"));
    QCOMPARE(cameras[0].name, QStringLiteral("Acme X1"));
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("cam-127-0-0-4")),
        std::optional<QString>(QStringLiteral("secret")));
}

// The sheet opened from the welcome window finds nothing: it points to the form under it, not to
// the Cameras tab's "Adicionar câmera", which this window does not have.
void TestOnboarding::discoveryFindingNothingPointsToTheForm()
{
    QUdpSocket silent; // where the probe goes; nothing answers
    QVERIFY(silent.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    OnvifDiscoveryService::Environment environment;
    environment.interfaces = [] { return QList<OnvifSubnetScan::NetworkInterface>(); };
    environment.probe.destination = QHostAddress(QStringLiteral("127.0.0.1"));
    environment.probe.port = silent.localPort();
    OnvifDiscoveryService discovery(environment);
    m_presenter = std::make_unique<OnboardingPresenter>(
        OnboardingPresenter::Dependencies { m_runtime.get(), &discovery, nullptr });
    m_runtime->requestOnboarding();
    QVERIFY(m_presenter->window());
    OnboardingView* form = m_presenter->window()->form();
    child<QPushButton>(form, QStringLiteral("discoverButton"))->click();
    QPointer<OnvifDiscoverySheet> sheet(form->discoverySheet());
    QVERIFY(sheet);
    auto* statusLine = child<QLabel>(sheet, QStringLiteral("status"));
    QTRY_COMPARE_WITH_TIMEOUT(
        statusLine->text(), OnvifDiscoverySheet::nothingFoundText(OnvifDiscoverySheet::ManualEntry::FormBehind), 15000);
    const QString status = statusLine->text();
    QVERIFY2(!status.contains(QStringLiteral("Adicionar câmera")), qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral("Cancelar")), qPrintable(status));
    screenshot(sheet, QStringLiteral("onboarding-discovery-nothing-found"));
    // "Cancelar" leads back to the form, as the line says.
    child<QPushButton>(sheet, QStringLiteral("cancelButton"))->click();
    QTRY_VERIFY(!sheet);
    QVERIFY(m_presenter->window());
}

QTEST_MAIN(TestOnboarding)
#include "tst_onboarding.moc"
