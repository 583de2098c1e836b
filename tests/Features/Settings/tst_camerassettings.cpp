/*
 * Drives the Cameras tab, its editor sheet and its discovery sheet as a user would: widgets are
 * found by object name, typed into and clicked, and the results are read from the tab's message or
 * error, cameras.json, go2rtc.yaml and the secret store. The test camera, the secret store, the
 * notification server and the home last for the whole run, while init() and cleanup() give each
 * test a new runtime and window. The runtime reaches the secret store through a gate, which a test
 * holds to play a slow keyring and releases to let the waiting calls go on. Saves end
 * asynchronously, so a test first waits for the sheet to close or the tab to report, and then
 * reads the files.
 */
#include <cmath>
#include <optional>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Config/CameraConfigStore.h"
#include "Config/OstrelPaths.h"
#include "Config/RTSPCredentialStore.h"
#include "Features/Settings/CameraEditorSheet.h"
#include "Features/Settings/CameraFormRules.h"
#include "Features/Settings/CamerasSettingsView.h"
#include "Features/Settings/OnvifDiscoverySheet.h"
#include "Features/Settings/SettingsTestKit.h"
#include "Platform/DBusUserNotificationCenter.h"
#include "Platform/FakeSecretStore.h"
#include "Platform/LinuxSecretStore.h"
#include "Services/CameraConnectionValidator.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/LocalRuntime.h"
#include "Services/AppNotification.h"
#include "Services/CameraService.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Onvif/FakeOnvifDevice.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "Services/Onvif/OnvifRequests.h"
#include "support/FakeNotificationServer.h"
#include "support/FileSizeLimit.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"
#include "UI/Components/TextStyles.h"
#include "UI/NotchTheme.h"

using namespace SettingsTestKit;

namespace {

// Compared whole with the sheet's message, so a change of wording in the product has to be made
// here too.
const QString Text401 = QStringLiteral("Autenticação recusada (401). Verifique usuário e senha.");
// Names the Binaries folder of the test's home: read when used.
QString binaryMissingText()
{
    // Built on each call because the folder path is part of the text: a constant like Text401
    // would be built before initTestCase() has set up the test's home.
    return RuntimeError::go2rtcMissingText(OstrelPaths::path(OstrelPaths::BinariesFolder));
}

// Contrast ratio of two colours (relative luminance, as WCAG defines it).
double contrast(const QColor& a, const QColor& b)
{
    // Weighs the three linear channels; the weights add up to 1, so white has luminance 1 and
    // black 0. Alpha is not looked at, so a translucent colour has to be blended with its
    // background first.
    const auto luminance = [](const QColor& c) {
        // Undoes the sRGB curve, since the weights apply to linear light: 0.5 becomes ((0.5 +
        // 0.055) / 1.055)^2.4, about 0.214. Very dark values are on the straight part of the curve
        // and are divided instead.
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // Lighter over darker, so the order of the arguments does not matter. Black and white give
    // 1.05 / 0.05 = 21, two equal colours give 1, and the added 0.05 keeps the divisor above zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Reads what is on disk, not what the camera service holds in memory; several tests compare the
// two. Text that does not parse comes out as an empty array through Qt's defaults, so a size of 0
// does not tell a broken file from one without cameras.
QJsonArray storedCameras()
{
    return QJsonDocument::fromJson(readFile(OstrelPaths::path(QStringLiteral("cameras.json"))))
        .object()
        .value(QStringLiteral("cameras"))
        .toArray();
}

}

// The Cameras tab with its sheets against the real camera service, go2rtc stand-in, RTSP test
// camera and Secret Service (gnome-keyring on the test's bus). Runs in a network namespace of its
// own: the runtime starts go2rtc on its fixed port.
class TestCamerasSettings final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these three by name: the first once, the other two around each test function
    // and, for outcomes(), around each data row. cleanup() also runs after a test that failed, so
    // it has to cope with a test left halfway.
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test runs the private slots in the order of their declaration. A slot ending in _data is
    // not run as a test; it supplies the rows for the slot of the same name.
    void addEditDeleteThroughTheTab();
    void outcomes_data();
    void outcomes();
    void wrongPasswordShows401WithoutThePassword();
    void idIsCheckedWhereItIsTyped();
    void paddedIdIsSavedAsChecked();
    void cancelDuringSlowAddAddsNothing();
    void slowKeyringLeavesTheWindowFree();
    void slowKeyringLeavesTheTabFree();
    void discoveryAddsTheChosenDevice();
    void statusRestartAndMotion();
    void recordingFailureIsShownAndNotifiedOnce();
    void refusedCamerasJsonMovedAsideIsNamed();
    void failedWriteAfterTheMoveKeepsTheEdit();

private:
    // A QVERIFY returns from the function it stands in without a value, so it cannot be used in
    // helpers that return a pointer. addThroughSheet() reports its failure with nullptr instead,
    // and the caller verifies.
    CamerasSettingsView* openTab();
    CameraEditorSheet* addThroughSheet(CamerasSettingsView* view, const QString& id, const QString& name);
    void addCameraDirectly(const QString& id);
    // Hands the bytes out through a pointer because its own QVERIFY checks need a function
    // returning void.
    void restartOverALargeCamerasFile(QByteArray* contents);

    // Empty until initTestCase() sets up the home, so nothing that needs the home can run from a
    // member initialiser.
    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    // Tests check stored passwords here, beneath the gate. Such a read runs on the UI thread, so
    // through m_gatedSecrets it could wait on a hold and would count as a keyring call on the
    // wrong thread.
    LinuxSecretStore m_secrets;
    // Takes m_secrets when it is built, so it has to stay declared after it: members are
    // initialised in the order of their declaration.
    GatedSecretStore m_gatedSecrets { m_secrets };
    EventBus m_bus;
    FrameFetchCoordinator m_coordinator;
    FakeNotificationServer m_notificationServer;
    std::unique_ptr<DBusUserNotificationCenter> m_center;
    // Given the raw pointer of m_center, so it is declared after it and destroyed before it.
    std::unique_ptr<AppNotification> m_notifications;
    std::unique_ptr<LocalRuntime> m_runtime;
    std::unique_ptr<OnvifPTZService> m_ptz;
    // Owns the tab and its sheets as child widgets. It stands last so that they are destroyed
    // before the runtime and the PTZ service they were given as raw pointers; cleanup() keeps the
    // same order by hand.
    std::unique_ptr<QWidget> m_window;
};

void TestCamerasSettings::initTestCase()
{
    CameraConnectionValidator::setTimeLimitForTests(ConnectionCheckLimitSeconds);
    m_home.emplace();
    QVERIFY(m_home->isValid());
    // An empty return means the camera did not start. The login given here is the one
    // addThroughSheet() types and addCameraDirectly() stores, so the three have to change
    // together.
    QVERIFY2(!m_camera.start(0, QStringLiteral("admin"), QStringLiteral("secret")).isEmpty(),
        qPrintable(m_camera.errorString()));
    QVERIFY(m_notificationServer.start());
    m_center = std::make_unique<DBusUserNotificationCenter>(QDBusConnection::sessionBus());
    m_notifications = std::make_unique<AppNotification>(m_center.get());
}

void TestCamerasSettings::init()
{
    // Settings and files are cleared before the runtime is built, because its start reads
    // cameras.json: cameras left by the previous test would otherwise come back.
    AppSettings::create()->clear();
    resetApplicationSupport(*m_home);
    // The runtime gets the gate, not the store beneath it. That is what lets a test hold the
    // keyring calls made by the camera service.
    m_runtime = std::make_unique<LocalRuntime>(
        LocalRuntime::Dependencies { &m_gatedSecrets, &m_bus, m_notifications.get(), nullptr, &m_coordinator });
    bootstrap(*m_runtime);
    QVERIFY(m_runtime->isReady());
    // Built from the credentials of this runtime's camera service, which is why cleanup() drops it
    // before the runtime.
    m_ptz = std::make_unique<OnvifPTZService>(m_runtime->cameraService()->credentials());
    m_window = std::make_unique<QWidget>();
    m_window->resize(620, 720);
}

void TestCamerasSettings::cleanup()
{
    // A test that failed between hold() and release() leaves keyring calls waiting. They are let
    // go first, so that stopping the runtime below does not depend on a call that cannot end.
    m_gatedSecrets.release();
    // Takes the tab and any open sheet with it while the objects they point to still exist. Where
    // a test has closed the window itself this does nothing.
    m_window.reset();
    // The secret store outlives the test, so the passwords are removed by the ids still in the
    // document. This has to come before the runtime goes, as the ids are read from it; a deleted
    // camera's password went with its deletion.
    const RTSPCredentialStore credentials(m_secrets);
    for (const CameraConfig& camera : m_runtime->cameraService()->document().cameras)
        credentials.remove(camera.id);
    stop(*m_runtime);
    m_ptz.reset();
    m_runtime.reset();
}

CamerasSettingsView* TestCamerasSettings::openTab()
{
    // The window owns the view, so callers must not delete it. Call this once per test: the window
    // gets its layout here, and Qt refuses a second layout on the same widget. The view is given
    // no discovery service, so the discovery test builds its own.
    auto* view = new CamerasSettingsView({ m_runtime.get(), nullptr, m_ptz.get() }, m_window.get());
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    m_window->show();
    return view;
}

CameraEditorSheet* TestCamerasSettings::addThroughSheet(
    CamerasSettingsView* view, const QString& id, const QString& name)
{
    // Fills in the sheet and leaves it open without saving. The values typed are ones the test
    // camera accepts, so a test that wants a failure changes a single field, or the id it passes
    // in, and knows what the failure is about.
    view->addCamera();
    CameraEditorSheet* sheet = view->addSheet();
    // No sheet came up; callers check for this before they touch a field.
    if (!sheet)
        return nullptr;
    type(child<QLineEdit>(sheet, QStringLiteral("idField")), id);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), name);
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), m_camera.url());
    type(child<QLineEdit>(sheet, QStringLiteral("userField")), QStringLiteral("admin"));
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("secret"));
    return sheet;
}

void TestCamerasSettings::addCameraDirectly(const QString& id)
{
    // Goes through the camera service and leaves the sheets out, for tests that need a camera to
    // begin with. The URL carries no login: the user name is in the record and the password is
    // passed beside it.
    CameraConfig camera = CameraFormRules::freshCamera(id);
    camera.name = QStringLiteral("Câmera ") + id;
    camera.rtspURL = m_camera.url();
    camera.username = QStringLiteral("admin");
    // A failure here returns from this helper only; the calling test runs on, already marked as
    // failed.
    QVERIFY(m_runtime->cameraService()->add(camera, QStringLiteral("secret")).ok());
}

void TestCamerasSettings::addEditDeleteThroughTheTab()
{
    // One camera goes through its whole life here: added, edit cancelled, edited, deletion
    // declined, deleted. Each stage starts from the state the one before it left, so the stages
    // cannot be reordered.
    CamerasSettingsView* view = openTab();
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(view, QStringLiteral("streamingText"))->text(), QStringLiteral("Online"),
        TestServiceProcess::ReadyTimeoutMs);
    screenshot(m_window.get(), QStringLiteral("cameras-tab-empty"));

    // The URL pasted with its credentials: the sheet moves them out as it comes on screen.
    view->addCamera();
    CameraEditorSheet* sheet = view->addSheet();
    QVERIFY(sheet);
    // With no cameras in the document, the id offered is the first of its series.
    QCOMPARE(sheet->camera().id, QStringLiteral("camera1"));
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    type(child<QLineEdit>(sheet, QStringLiteral("locationField")), QStringLiteral("Fundos"));
    sheet->close();
    // The sheet goes away some time after close() returns, so its disappearance is polled and not
    // read at once.
    QTRY_VERIFY(!view->addSheet());
    // The draft keeps what was typed until "Adicionar câmera" is pressed again, which starts afresh.
    QCOMPARE(view->draft().name, QStringLiteral("Garagem"));
    view->addCamera();
    sheet = view->addSheet();
    QVERIFY(sheet);
    QCOMPARE(sheet->camera().name, QString());

    CameraConfig withCredentials = sheet->camera();
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), m_camera.credentialsURL());
    // Typing alone does not split the URL: the login stays in the field until the sheet is shown
    // again, which the next two lines bring about.
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("urlField"))->text(), m_camera.credentialsURL());
    sheet->hide();
    sheet->show(); // coming on screen splits the URL
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("urlField"))->text(), m_camera.url());
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("userField"))->text(), QStringLiteral("admin"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("passwordField"))->text(), QStringLiteral("secret"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("passwordField"))->echoMode(), QLineEdit::Password);
    screenshot(sheet, QStringLiteral("camera-editor-new"));

    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    // Read before the event loop turns again, so the button has to change within the click itself.
    // A state set later would leave room for a second press.
    QCOMPARE(child<QPushButton>(sheet, QStringLiteral("saveButton"))->text(), QStringLiteral("Testando conexão…"));
    QVERIFY(!child<QPushButton>(sheet, QStringLiteral("cancelButton"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!view->addSheet(), AfterConnectionCheckMs);
    QCOMPARE(view->message(), std::optional<QString>(QStringLiteral("Câmera adicionada")));
    QCOMPARE(view->error(), std::optional<QString>());

    const QJsonArray cameras = storedCameras();
    QCOMPARE(cameras.size(), 1);
    QCOMPARE(cameras[0][QStringLiteral("id")].toString(), QStringLiteral("camera1"));
    QCOMPARE(cameras[0][QStringLiteral("rtspURL")].toString(), m_camera.url());
    QCOMPARE(cameras[0][QStringLiteral("username")].toString(), QStringLiteral("admin"));
    // The whole file is searched and not one key, so a password that slipped in inside the URL or
    // under another name is found as well.
    QVERIFY(!readFile(OstrelPaths::path(QStringLiteral("cameras.json"))).contains("secret"));
    QVERIFY(readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("camera1"));
    // The password has gone to the secret store, under the camera's id as its key.
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("camera1")),
        std::optional<QString>(QStringLiteral("secret")));
    QVERIFY(child<QPushButton>(view, QStringLiteral("cameraRow:camera1")));
    // Without a location the row's second line is the id alone, no dangling " · ".
    QStringList rowTexts;
    // The row is a button with labels laid inside it, so its texts are those of its child labels.
    // The list's contains() compares whole strings: a line reading "camera1 · " would not count as
    // "camera1".
    for (const QLabel* label : child<QPushButton>(view, QStringLiteral("cameraRow:camera1"))->findChildren<QLabel*>())
        rowTexts.append(label->text());
    QVERIFY2(rowTexts.contains(QStringLiteral("camera1")), qPrintable(rowTexts.join(QLatin1Char('|'))));
    screenshot(m_window.get(), QStringLiteral("cameras-tab"));

    // Editing: the stored password is offered by its mask; the id cannot change.
    view->editCamera(QStringLiteral("camera1"));
    CameraEditorSheet* edit = view->editSheet();
    QVERIFY(edit);
    QVERIFY(!child<QLineEdit>(edit, QStringLiteral("idField"))->isEnabled());
    // The kept password is told in the empty field once it has been asked for off the UI thread;
    // the label stays as short as the others, in the same column.
    QTRY_VERIFY(!edit->isLookingUpPassword());
    auto* passwordLabel = child<QLabel>(edit, QStringLiteral("passwordLabel"));
    QCOMPARE(passwordLabel->text(), QStringLiteral("Senha"));
    QCOMPARE(child<QLineEdit>(edit, QStringLiteral("passwordField"))->placeholderText(),
        QStringLiteral("•••••••• — deixe em branco para manter"));
    // The positions below hold only once the layout has run, and the placeholder text has just
    // changed.
    Screenshots::settle(edit);
    const QLineEdit* passwordField = child<QLineEdit>(edit, QStringLiteral("passwordField"));
    // Equal left edges show that the two fields share a column; the label must also end before the
    // field begins.
    QCOMPARE(passwordField->x(), child<QLineEdit>(edit, QStringLiteral("nameField"))->x());
    QVERIFY(passwordLabel->geometry().right() < passwordField->x());
    type(child<QLineEdit>(edit, QStringLiteral("nameField")), QStringLiteral("Garagem nova"));
    screenshot(edit, QStringLiteral("camera-editor-edit"));
    // Cancelling leaves the document as it was.
    edit->reject();
    QTRY_VERIFY(!view->editSheet());
    // The name typed above must not have reached the service's document, since the sheet was
    // rejected and not saved.
    QCOMPARE(m_runtime->cameraService()->document().cameras.first().name, QStringLiteral("Garagem"));

    view->editCamera(QStringLiteral("camera1"));
    edit = view->editSheet();
    type(child<QLineEdit>(edit, QStringLiteral("nameField")), QStringLiteral("Garagem nova"));
    child<QPushButton>(edit, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!view->editSheet(), 15000);
    QCOMPARE(view->message(), std::optional<QString>(QStringLiteral("Câmera atualizada")));
    QCOMPARE(m_runtime->cameraService()->document().cameras.first().name, QStringLiteral("Garagem nova"));
    // Left blank, the password is kept.
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("camera1")),
        std::optional<QString>(QStringLiteral("secret")));

    // Deleting asks once, naming the camera; declining keeps everything.
    view->editCamera(QStringLiteral("camera1"));
    edit = view->editSheet();
    child<QPushButton>(edit, QStringLiteral("deleteButton"))->click();
    // The click returns with the box already there, so the box is opened without an event loop of
    // its own. Otherwise the test would hang in the click with nobody to answer.
    auto* confirmation = edit->findChild<QMessageBox*>(QStringLiteral("deleteConfirmation"));
    QVERIFY(confirmation);
    QVERIFY(confirmation->text().contains(QStringLiteral("“Garagem nova”")));
    // The camera's name is part of this text, and plain text keeps markup in a name from being
    // rendered.
    QCOMPARE(confirmation->textFormat(), Qt::PlainText);
    screenshot(confirmation, QStringLiteral("camera-delete-confirmation"));
    for (QAbstractButton* button : confirmation->buttons()) {
        if (button->text() == QStringLiteral("Cancelar"))
            button->click();
    }
    // A deletion that went ahead in spite of "Cancelar" would come later, so it gets a moment to
    // show before the camera is counted.
    QTest::qWait(50);
    QCOMPARE(m_runtime->cameraService()->document().cameras.size(), 1);
    QVERIFY(view->editSheet());

    child<QPushButton>(edit, QStringLiteral("deleteButton"))->click();
    confirmation = nullptr;
    // The declined box may still exist under the same object name. Polling for one that is visible
    // avoids pressing a button in the old box.
    QTRY_VERIFY((confirmation = edit->findChild<QMessageBox*>(QStringLiteral("deleteConfirmation")))
        && confirmation->isVisible());
    child<QPushButton>(confirmation, QStringLiteral("confirmDeleteButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!view->editSheet(), 15000);
    QVERIFY(m_runtime->cameraService()->document().cameras.isEmpty());
    QVERIFY(!child<QPushButton>(view, QStringLiteral("cameraRow:camera1")));
    // Deletion has to clear three places: the document, go2rtc's configuration and the secret
    // store, which is checked next.
    QVERIFY(!readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("camera1"));
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("camera1")), std::optional<QString>());
    // No confirmation of its own: the earlier one stays.
    QCOMPARE(view->message(), std::optional<QString>(QStringLiteral("Câmera atualizada")));
}

void TestCamerasSettings::outcomes_data()
{
    // Each row names an action, the step at which it fails and what must be left afterwards. The
    // camera count includes "porch", which outcomes() adds first: a refused add leaves 1, a
    // successful one 2.
    QTest::addColumn<QString>("action"); // "add" or "edit"
    QTest::addColumn<QString>("failure"); // "none", "add", "update", "reload"
    QTest::addColumn<QString>("error"); // empty: none; "*": any
    QTest::addColumn<int>("cameras");
    QTest::addColumn<bool>("sheetOpen");

    QTest::newRow("add succeeds") << "add"
                                  << "none" << QString() << 2 << false;
    QTest::newRow("add fails: id taken") << "add"
                                         << "add" << CameraService::DuplicateIdText << 1 << true;
    // The count is 2 although an error is shown, because the camera is saved before go2rtc is
    // reloaded. The text can hold a path of the test's home, since Qt Test runs data functions
    // after initTestCase().
    QTest::newRow("add saved, reload fails") << "add"
                                             << "reload" << binaryMissingText() << 2 << true;
    QTest::newRow("edit succeeds") << "edit"
                                   << "none" << QString() << 1 << false;
    // With "*" the wording is left open, but an error is still required and still searched for the
    // password.
    QTest::newRow("edit fails: cameras.json unwritable") << "edit"
                                                         << "update"
                                                         << "*" << 1 << true;
    QTest::newRow("edit saved, reload fails") << "edit"
                                              << "reload" << binaryMissingText() << 1 << true;
}

void TestCamerasSettings::outcomes()
{
    QFETCH(QString, action);
    QFETCH(QString, failure);
    QFETCH(QString, error);
    QFETCH(int, cameras);
    QFETCH(bool, sheetOpen);

    // Comes before any fault is set up: this add has to succeed completely, reload included.
    addCameraDirectly(QStringLiteral("porch"));
    CamerasSettingsView* view = openTab();
    if (failure == QStringLiteral("reload"))
        QVERIFY(QFile::remove(m_home->applicationSupport() + QStringLiteral("/Binaries/go2rtc")));

    CameraEditorSheet* sheet = nullptr;
    // Empty in all rows but the unwritable one.
    std::optional<FileSizeLimit> limit;
    if (action == QStringLiteral("add")) {
        // "porch" exists already, so using it again makes the add itself fail; "yard" is free and
        // gets past that check.
        sheet
            = addThroughSheet(view, failure == QStringLiteral("add") ? QStringLiteral("porch") : QStringLiteral("yard"),
                QStringLiteral("Quintal"));
    } else {
        view->editCamera(QStringLiteral("porch"));
        sheet = view->editSheet();
        type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Varanda"));
        if (failure == QStringLiteral("update")) {
            // Set only now, after the set-up has written its files. A cameras.json with one camera
            // in it is longer than 16 bytes, so the save cannot finish.
            limit.emplace(16);
            QVERIFY(limit->isActive());
        }
    }
    QVERIFY(sheet);
    // Turns null when the sheet is deleted, which is how the test sees it close; the plain pointer
    // would dangle.
    QPointer<CameraEditorSheet> guard(sheet);
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    // The two outcomes need different waits. After a failure the sheet stays, so waiting for it to
    // go would run into the time limit; after a success there is no error to wait for.
    if (sheetOpen)
        QTRY_VERIFY_WITH_TIMEOUT(view->error().has_value(), AfterConnectionCheckMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!guard, AfterConnectionCheckMs);
    // The outcome is known by now. Lifting the limit here keeps it away from everything the test
    // still does.
    if (limit)
        limit->lift();

    QCOMPARE(m_runtime->cameraService()->document().cameras.size(), cameras);
    QCOMPARE(bool(guard), sheetOpen);
    if (error.isEmpty()) {
        QCOMPARE(view->error(), std::optional<QString>());
        QCOMPARE(view->message(),
            std::optional<QString>(action == QStringLiteral("add") ? QStringLiteral("Câmera adicionada")
                                                                   : QStringLiteral("Câmera atualizada")));
        return;
    }
    QVERIFY(view->error());
    if (error != QStringLiteral("*"))
        QCOMPARE(*view->error(), error);
    // Applies to each failing row, the ones with a known text included.
    QVERIFY(!view->error()->contains(QStringLiteral("secret")));
    // The sheet keeps what was typed and shows the failure too.
    QVERIFY(child<QLabel>(guard, QStringLiteral("saveError"))->isVisibleTo(guard));
    // The sheet is disabled during a save, so it has to be enabled again for the user to correct
    // the entry and retry.
    QVERIFY(guard->isEnabled());
    // The executable is put back first, so the second press can no longer fail for the old reason.
    // The error must then change from the missing binary to the taken id, which shows that the
    // first press had saved the camera.
    if (action == QStringLiteral("add") && failure == QStringLiteral("reload")) {
        // The camera is saved already: a second press finds its id taken.
        Go2rtcStandIn::installInto(*m_home);
        child<QPushButton>(guard, QStringLiteral("saveButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(
            view->error(), std::optional<QString>(CameraService::DuplicateIdText), AfterConnectionCheckMs);
    }
    if (action == QStringLiteral("edit") && failure == QStringLiteral("update"))
        QVERIFY(!readFile(OstrelPaths::path(QStringLiteral("cameras.json"))).contains("Varanda"));
    // Names the picture after the row: each run of other characters becomes one hyphen, so "add
    // fails: id taken" gives "add-fails-id-taken". Only failing rows get this far.
    screenshot(m_window.get(),
        QStringLiteral("cameras-tab-error-")
            + QString::fromLatin1(QTest::currentDataTag())
                  .replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-")));
}

void TestCamerasSettings::wrongPasswordShows401WithoutThePassword()
{
    // The connection test button must save nothing whatever its result; the last line of this test
    // checks that after one refusal, one missing password and one success.
    CamerasSettingsView* view = openTab();
    CameraEditorSheet* sheet = addThroughSheet(view, QStringLiteral("yard"), QStringLiteral("Quintal"));
    QVERIFY(sheet);
    // Replaces the right password the helper typed. URL and user stay right, so the refusal can
    // only concern the password.
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("wrong-pass-123"));
    auto* test = child<QPushButton>(sheet, QStringLiteral("testButton"));
    QVERIFY(test->isEnabled());
    test->click();
    QCOMPARE(test->text(), QStringLiteral("Testando conexão…"));
    auto* message = child<QLabel>(sheet, QStringLiteral("testMessage"));
    // Waits for any text before comparing, so a wrong answer shows up in the next line as a
    // difference and not as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!message->text().isEmpty(), AfterConnectionCheckMs);
    QCOMPARE(message->text(), Text401);
    QCOMPARE(message->textFormat(), Qt::PlainText);
    QCOMPARE(test->text(), QStringLiteral("Testar conexão"));
    screenshot(sheet, QStringLiteral("camera-editor-401"));

    // With a user and no password anywhere, the test asks for one and connects to nothing.
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QString());
    test->click();
    // Compared without waiting: the answer has to be there when click() returns.
    QCOMPARE(message->text(), QStringLiteral("Informe a senha (ou salve no cofre de senhas) para testar."));

    // The right password passes.
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("secret"));
    test->click();
    QTRY_COMPARE_WITH_TIMEOUT(
        message->text(), QStringLiteral("Conexão OK — a câmera respondeu ao RTSP."), AfterConnectionCheckMs);
    QVERIFY(m_runtime->cameraService()->document().cameras.isEmpty());
}

void TestCamerasSettings::idIsCheckedWhereItIsTyped()
{
    CamerasSettingsView* view = openTab();
    view->addCamera();
    CameraEditorSheet* sheet = view->addSheet();
    auto* problem = child<QLabel>(sheet, QStringLiteral("idProblem"));
    auto* save = child<QPushButton>(sheet, QStringLiteral("saveButton"));
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Porta"));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), m_camera.url());
    // Checked before the id field is touched, so the id the sheet offers has to pass its own
    // rules.
    QVERIFY(!problem->isVisibleTo(sheet));
    QVERIFY(save->isEnabled());
    // Four ways to be wrong: a blank inside, path characters, nothing but blanks, and 65
    // characters. Each must both show a reason and block saving.
    for (const QString& bad : { QStringLiteral("front door"), QStringLiteral("../x"), QStringLiteral("   "),
             QString(65, QLatin1Char('a')) }) {
        type(child<QLineEdit>(sheet, QStringLiteral("idField")), bad);
        QVERIFY2(problem->isVisibleTo(sheet), qPrintable(bad));
        QVERIFY(!problem->text().isEmpty());
        QVERIFY(!save->isEnabled());
    }
    // A valid id has to clear the message and free the button again, so the state follows the text
    // and does not stick after an error.
    type(child<QLineEdit>(sheet, QStringLiteral("idField")), QStringLiteral("front-door"));
    QVERIFY(!problem->isVisibleTo(sheet));
    QVERIFY(save->isEnabled());

    // Bad URLs and a long name: "Salvar" waits, the line beside it says why, nothing added.
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QString(1000, QLatin1Char('N')));
    // In turn: no scheme, a scheme other than rtsp, a port above 65535 and a blank in the path.
    for (const QString& url : { QStringLiteral("10.0.0.5:554/live"), QStringLiteral("http://10.0.0.5/live"),
             QStringLiteral("rtsp://127.0.0.1:70000/x"), QStringLiteral("rtsp://127.0.0.1/a b") }) {
        type(child<QLineEdit>(sheet, QStringLiteral("urlField")), url);
        QVERIFY2(!save->isEnabled(), qPrintable(url));
        // The expected text comes from the same rule the form uses, so this checks that the sheet
        // shows the reason, not how it is worded.
        QCOMPARE(child<QLabel>(sheet, QStringLiteral("saveHint"))->text(),
            CameraFormRules::urlProblemReason(url).value_or(QString()));
        // Qt ignores click() on a disabled button, so no save may begin.
        save->click();
        QVERIFY(!sheet->isSaving());
    }
    QVERIFY(m_runtime->cameraService()->document().cameras.isEmpty());
    // Neither the name of 1000 letters nor the hint lines may stretch the sheet; it keeps its
    // width.
    QCOMPARE(sheet->width(), 480);
}

void TestCamerasSettings::paddedIdIsSavedAsChecked()
{
    // Blanks around a typed id pass the check, which trims; the camera is stored under the id
    // that was checked, with its password kept under the same id.
    CamerasSettingsView* view = openTab();
    // Leading blanks and a trailing tab: what is stored has to be "yard".
    CameraEditorSheet* sheet = addThroughSheet(view, QStringLiteral("  yard\t"), QStringLiteral("Quintal"));
    QVERIFY(sheet);
    QVERIFY(!child<QLabel>(sheet, QStringLiteral("idProblem"))->isVisibleTo(sheet));
    QPointer<CameraEditorSheet> guard(sheet);
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!guard, AfterConnectionCheckMs);
    QCOMPARE(view->error(), std::optional<QString>());
    const QJsonArray cameras = storedCameras();
    QCOMPARE(cameras.size(), 1);
    QCOMPARE(cameras[0][QStringLiteral("id")].toString(), QStringLiteral("yard"));
    // Had the password been stored under the padded text, this lookup by the trimmed id would find
    // nothing.
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("yard")),
        std::optional<QString>(QStringLiteral("secret")));
}

void TestCamerasSettings::cancelDuringSlowAddAddsNothing()
{
    // Replaces ffmpeg so that the connection check takes long enough for the sheet to be closed in
    // the middle of it.
    m_home->installBinary(QStringLiteral("ffmpeg"), SlowFfmpeg);
    CamerasSettingsView* view = openTab();
    CameraEditorSheet* sheet = addThroughSheet(view, QStringLiteral("yard"), QStringLiteral("Quintal"));
    QVERIFY(sheet);
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QVERIFY(sheet->isSaving());
    // Lets the check get under way, so the close meets a running check and not one that has yet to
    // start.
    QTest::qWait(200);
    sheet->close(); // the window's close button
    QTRY_VERIFY(!view->addSheet());
    QTest::qWait(2500); // the check ends meanwhile
    QVERIFY(m_runtime->cameraService()->document().cameras.isEmpty());
    QCOMPARE(storedCameras().size(), 0);
    // A cancelled add is silent: the tab must not announce a success that was dropped.
    QCOMPARE(view->message(), std::optional<QString>());
    QVERIFY(!view->addSheet());
}

void TestCamerasSettings::slowKeyringLeavesTheWindowFree()
{
    // This test takes the sheet by itself, with a store and a gate of its own. The runtime's
    // keyring calls therefore cannot mix with the reads counted here.
    FakeSecretStore fake;
    GatedSecretStore store(fake);
    const RTSPCredentialStore credentials(store);
    // Stored before the gate is held. This call runs on the test's own thread, which would
    // otherwise wait for a gate that only it can open.
    QVERIFY(credentials.set(QStringLiteral("secret"), QStringLiteral("porch")).ok());
    store.hold();
    CameraConfig camera = CameraFormRules::freshCamera(QStringLiteral("porch"));
    camera.name = QStringLiteral("Varanda");
    camera.rtspURL = m_camera.url();
    camera.username = QStringLiteral("admin");
    // Two levels: the outer one tells whether the save was handed over at all, the inner one holds
    // the password that came with it, which may be absent.
    std::optional<std::optional<QString>> handed;
    m_window->show();
    QPointer<CameraEditorSheet> sheet = new CameraEditorSheet(
        camera, false, { credentials, m_ptz.get() },
        [&](const CameraConfig&, const std::optional<QString>& password) { handed = password; }, {}, m_window.get());
    sheet->open();
    // Takes the number of reads expected so far: 1 for opening, 2 after the connection test, 3
    // after the PTZ probe, 4 after saving. Each action thus asks the keyring once. A check that
    // fails in here leaves the lambda only, not the test.
    const auto whileTheKeyringWaits = [&](int reads) {
        QTRY_COMPARE(store.callers().size(), reads);
        // The UI thread goes on while the read waits.
        bool ticked = false;
        // The timer can fire only if the UI thread returns to its event loop, which a blocking
        // keyring call on that thread would prevent.
        QTimer::singleShot(0, sheet, [&] { ticked = true; });
        QTRY_VERIFY(ticked);
    };

    // Opening: the empty field says the keyring is being asked, then shows the mask.
    auto* field = child<QLineEdit>(sheet, QStringLiteral("passwordField"));
    QCOMPARE(field->placeholderText(), QStringLiteral("consultando o cofre de senhas…"));
    whileTheKeyringWaits(1);
    QVERIFY(sheet->isLookingUpPassword());
    // Answers the waiting read. The gate is opened once per step, and the next read is expected to
    // wait again.
    store.open();
    QTRY_VERIFY(!sheet->isLookingUpPassword());
    QCOMPARE(field->placeholderText(), QStringLiteral("•••••••• — deixe em branco para manter"));
    QCOMPARE(child<QLabel>(sheet, QStringLiteral("passwordLabel"))->text(), QStringLiteral("Senha"));

    // "Testar conexão" with the stored password: busy until the keyring and the camera answered.
    auto* test = child<QPushButton>(sheet, QStringLiteral("testButton"));
    test->click();
    QCOMPARE(test->text(), QStringLiteral("Testando conexão…"));
    // The button is blocked before the keyring has answered, so a second press cannot start
    // another test meanwhile.
    QVERIFY(!test->isEnabled());
    whileTheKeyringWaits(2);
    store.open();
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(sheet, QStringLiteral("testMessage"))->text(),
        QStringLiteral("Conexão OK — a câmera respondeu ao RTSP."), AfterConnectionCheckMs);

    // "Detectar PTZ" (no device answers there).
    type(child<QLineEdit>(sheet, QStringLiteral("onvifField")), QStringLiteral("http://127.0.0.1:9/onvif/device_service"));
    auto* ptz = child<QPushButton>(sheet, QStringLiteral("ptzButton"));
    ptz->click();
    QCOMPARE(ptz->text(), QStringLiteral("Detectando…"));
    whileTheKeyringWaits(3);
    store.open();
    QTRY_COMPARE_WITH_TIMEOUT(
        child<QLabel>(sheet, QStringLiteral("ptzMessage"))->text(), QStringLiteral("Sem serviço PTZ nesta câmera."), 15000);

    // "Salvar" hands over the stored password once the keyring answered.
    auto* save = child<QPushButton>(sheet, QStringLiteral("saveButton"));
    save->click();
    QVERIFY(!save->isEnabled());
    QCOMPARE(save->text(), QStringLiteral("Salvando…"));
    QVERIFY(!child<QPushButton>(sheet, QStringLiteral("cancelButton"))->isEnabled());
    whileTheKeyringWaits(4);
    // The save has asked for the password but has no answer yet, so nothing may have been handed
    // over; a save without its password would show here.
    QVERIFY(!handed);
    store.open();
    QTRY_VERIFY(handed);
    QCOMPARE(*handed, std::optional<QString>(QStringLiteral("secret")));

    // Not one of the four reads may have run on the UI thread, however quickly it was answered.
    for (QThread* caller : store.callers())
        QVERIFY(caller != QThread::currentThread());
    // Deleted here and not left to the window: the sheet's callback refers to locals of this
    // function, and the window outlives them.
    delete sheet;
}

void TestCamerasSettings::slowKeyringLeavesTheTabFree()
{
    // The same slowness as in the sheet's own test, now through the whole runtime: a save, the
    // motion switch, a deletion and an add whose window is closed halfway. The gate is held and
    // released once for each.
    addCameraDirectly(QStringLiteral("porch"));
    CamerasSettingsView* view = openTab();
    view->editCamera(QStringLiteral("porch"));
    CameraEditorSheet* sheet = view->editSheet();
    QVERIFY(sheet);
    // The lookup made on opening has to be over before the gate is held. Otherwise the call seen
    // below could be that one and not the save's.
    QTRY_VERIFY(!sheet->isLookingUpPassword());
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Varanda nova"));
    // Typed again although it has not changed, so that the save has a password to store.
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("secret"));

    // Saving stores the password, writes go2rtc.yaml with it and restarts go2rtc, all while the
    // keyring keeps every call waiting: the tab keeps working, the sheet waits disabled.
    m_gatedSecrets.hold();
    QPointer<CameraEditorSheet> guard(sheet);
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    // The first call at the gate marks the moment the save is truly waiting; the checks that
    // follow are about that moment.
    QTRY_VERIFY(!m_gatedSecrets.callers().isEmpty());
    bool ticked = false;
    QTimer::singleShot(0, view, [&] { ticked = true; });
    QTRY_VERIFY(ticked);
    QVERIFY2(guard, "the sheet closed while the keyring held the save");
    QVERIFY2(!guard->isEnabled(), "the sheet took input while the keyring held the save");
    m_gatedSecrets.release();
    QTRY_VERIFY_WITH_TIMEOUT(!guard, 20000);
    QCOMPARE(view->message(), std::optional<QString>(QStringLiteral("Câmera atualizada")));
    QCOMPARE(m_runtime->cameraService()->document().cameras.first().name, QStringLiteral("Varanda nova"));
    // go2rtc's file carries the login inside the stream address, unlike cameras.json.
    QVERIFY(readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("admin:secret@"));
    for (QThread* caller : m_gatedSecrets.callers())
        QVERIFY(caller != QThread::currentThread());

    // The motion switch likewise: go2rtc.yaml is written with the camera's password.
    m_gatedSecrets.hold();
    child<QCheckBox>(view, QStringLiteral("motionToggle"))->click();
    QTRY_VERIFY(!m_gatedSecrets.callers().isEmpty());
    // The document changes at once, while the keyring still waits. The file follows later and is
    // therefore polled after the release.
    QVERIFY(!m_runtime->cameraService()->document().settings.motionEnabled);
    m_gatedSecrets.release();
    QTRY_VERIFY(readFile(OstrelPaths::path(QStringLiteral("cameras.json"))).contains("\"motionEnabled\": false"));
    for (QThread* caller : m_gatedSecrets.callers())
        QVERIFY(caller != QThread::currentThread());

    // Deleting likewise.
    view->editCamera(QStringLiteral("porch"));
    guard = view->editSheet();
    QVERIFY(guard);
    m_gatedSecrets.hold();
    guard->findChild<QPushButton*>(QStringLiteral("deleteButton"))->click();
    QMessageBox* confirmation = nullptr;
    QTRY_VERIFY((confirmation = guard->findChild<QMessageBox*>(QStringLiteral("deleteConfirmation")))
        && confirmation->isVisible());
    child<QPushButton>(confirmation, QStringLiteral("confirmDeleteButton"))->click();
    QTRY_VERIFY(!m_gatedSecrets.callers().isEmpty());
    m_gatedSecrets.release();
    QTRY_VERIFY_WITH_TIMEOUT(!guard, 20000);
    QVERIFY(m_runtime->cameraService()->document().cameras.isEmpty());
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("porch")), std::optional<QString>());
    for (QThread* caller : m_gatedSecrets.callers())
        QVERIFY(caller != QThread::currentThread());

    // The settings window closed while the keyring keeps an add waiting: the camera is kept and
    // go2rtc restarted with it all the same.
    CameraEditorSheet* adding = addThroughSheet(view, QStringLiteral("yard"), QStringLiteral("Quintal"));
    QVERIFY(adding);
    m_gatedSecrets.hold();
    child<QPushButton>(adding, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!m_gatedSecrets.callers().isEmpty(), AfterConnectionCheckMs);
    // Watching starts before the keyring is released, so the restart cannot slip past unseen.
    QSignalSpy serverChanges(m_runtime->go2rtcManager(), &Go2rtcProcessManager::isRunningChanged);
    // Destroys the tab and the sheet in the middle of their save. The pointers view and adding are
    // dangling from here on and must not be used.
    m_window.reset();
    m_gatedSecrets.release();
    // A restart may report that the server stopped before it reports that it runs, so the list is
    // searched for a true and not judged by its first entry.
    QTRY_VERIFY_WITH_TIMEOUT(serverChanges.contains(QVariantList { true }), 20000);
    QCOMPARE(m_runtime->cameraService()->document().cameras.size(), 1);
    QVERIFY(readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("yard"));
    QVERIFY(m_gatedSecrets.noneOn(QThread::currentThread()));
}

void TestCamerasSettings::discoveryAddsTheChosenDevice()
{
    // Owns the fake devices and the sender sockets, so they last as long as the test and need no
    // clean-up of their own.
    QObject owner;
    // Two devices on two loopback addresses: "Acme X1" answers everything; the other wants a login
    // for its details and is listed under the name its probe answer gave.
    auto* acme = new FakeOnvifDevice(&owner);
    QVERIFY(acme->listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    auto* locked = new FakeOnvifDevice(&owner);
    QVERIFY(locked->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    locked->requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("x"));
    acme->setAnswer(OnvifRequests::getDeviceInformationAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::deviceInformationAnswer(QStringLiteral("Acme"), QStringLiteral("X1"))));
    acme->setAnswer(OnvifRequests::getCapabilitiesAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::capabilitiesAnswer(acme->url(QStringLiteral("/onvif/media")))));
    acme->setAnswer(OnvifRequests::getProfilesAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::profilesAnswer({ QStringLiteral("main") })));
    // The first stream address is hostile: markup, line breaks, 10 KiB.
    int streamAsks = 0;
    const QString goodUri = m_camera.url();
    // Stands in front of the fixed answers set above: an empty result lets those answer, and only
    // the request for the stream address is handled here.
    acme->setHandler([&](const FakeOnvifDevice::Request& request) -> std::optional<FakeOnvifDevice::Response> {
        if (request.action != OnvifRequests::getStreamUriVer10Action())
            return std::nullopt;
        // Counts the requests so that the first add fails and the later ones succeed. The entities
        // in the first answer are decoded by an XML parser, so the sheet would receive real tags.
        ++streamAsks;
        const QString uri
            = streamAsks == 1 ? QStringLiteral("&lt;b&gt;x&lt;/b&gt;\n") + QString(10240, QLatin1Char('z')) : goodUri;
        return FakeOnvifDevice::soap(FakeOnvifDevice::streamUriAnswer(uri));
    });

    // Plays the network's side of the discovery. Port 0 lets the system pick a free port, which is
    // handed to the discovery service below.
    QUdpSocket responder;
    QVERIFY(responder.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    QList<QUdpSocket*> senders;
    // One sender per device, bound to that device's address, so that each answer arrives from
    // where its device lives. The order matters: index 0 is acme and 1 is locked, as in the loop
    // that answers.
    for (FakeOnvifDevice* device : { acme, locked }) {
        auto* socket = new QUdpSocket(&owner);
        QVERIFY(socket->bind(device->address(), 0));
        senders.append(socket);
    }
    connect(&responder, &QUdpSocket::readyRead, &owner, [&] {
        // One readyRead can stand for several datagrams, so the queue is emptied each time.
        while (responder.hasPendingDatagrams()) {
            const QNetworkDatagram probe = responder.receiveDatagram();
            for (int i = 0; i < 2; ++i) {
                FakeOnvifDevice* device = i == 0 ? acme : locked;
                // Only the locked device announces a name. The other has to get its name from its
                // device information.
                const QString scopes = i == 1 ? QStringLiteral("onvif://www.onvif.org/name/Sala") : QString();
                // The endpoint address is what tells the devices apart: select() further down
                // picks them as "urn:cam-0" and so on.
                const QString answer
                    = QStringLiteral("<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:cam-")
                    + QString::number(i) + QStringLiteral("</wsa:Address></wsa:EndpointReference><d:Scopes>") + scopes
                    + QStringLiteral("</d:Scopes><d:XAddrs>") + device->url().toString()
                    + QStringLiteral("</d:XAddrs></d:ProbeMatch></d:ProbeMatches>");
                senders[i]->writeDatagram(answer.toUtf8(), probe.senderAddress(), probe.senderPort());
            }
        }
    });
    OnvifDiscoveryService::Environment environment;
    // With no network interfaces there is no subnet to sweep, so the devices found come from the
    // probe alone.
    environment.interfaces = [] { return QList<OnvifSubnetScan::NetworkInterface>(); };
    environment.probe.destination = QHostAddress(QStringLiteral("127.0.0.1"));
    environment.probe.port = responder.localPort();
    // Built after the responder is bound, because the environment needs the port the system chose.
    OnvifDiscoveryService discovery(environment);

    auto* view = new CamerasSettingsView({ m_runtime.get(), &discovery, m_ptz.get() }, m_window.get());
    auto* layout = new QVBoxLayout(m_window.get());
    layout->addWidget(view);
    m_window->show();
    addCameraDirectly(QStringLiteral("cam-127-0-0-3"));

    view->discoverCameras();
    OnvifDiscoverySheet* sheet = view->discoverySheet();
    QVERIFY(sheet);
    QTRY_VERIFY(sheet->isVisible());
    QVERIFY(sheet->isScanning());
    QCOMPARE(child<QPushButton>(sheet, QStringLiteral("scanButton"))->text(), QStringLiteral("Procurando…"));
    QCOMPARE(child<QLabel>(sheet, QStringLiteral("status"))->text(),
        QStringLiteral("WS-Discovery + varredura da rede local…"));
    QVERIFY(!child<QPushButton>(sheet, QStringLiteral("addButton"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->isScanning(), 15000);
    QCOMPARE(sheet->devices().size(), 2);
    QCOMPARE(child<QLabel>(sheet, QStringLiteral("status"))->text(), QStringLiteral("2 dispositivo(s)."));
    // The first device (by host) is picked, with its name and a free id.
    QVERIFY(sheet->selected());
    // The locked device comes first although the other one answers first: the order is by host,
    // not by arrival. The id offered is built from the host with hyphens for the dots.
    QCOMPARE(sheet->selected()->host, QStringLiteral("127.0.0.2"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("nameField"))->text(), QStringLiteral("Sala"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("idField"))->text(), QStringLiteral("cam-127-0-0-2"));
    QCOMPARE(sheet->width(), 520);
    QCOMPARE(sheet->height(), 520);
    // The selected row keeps its texts readable: the name and the orange note against the
    // selection colour (contrast as the accessibility guidelines measure it).
    const QPalette listPalette = child<QListWidget>(sheet, QStringLiteral("deviceList"))->palette();
    const QColor selection = listPalette.color(QPalette::Highlight);
    // Blends a translucent text colour with the selection behind it, since contrast() ignores
    // alpha. A channel of 1.0 with alpha 0.6 over 0.0 gives 1.0 * 0.6 + 0.0 * 0.4 = 0.6.
    const auto over = [&selection](QColor text) {
        const double a = text.alphaF();
        return QColor::fromRgbF(float(text.redF() * a + selection.redF() * (1 - a)),
            float(text.greenF() * a + selection.greenF() * (1 - a)),
            float(text.blueF() * a + selection.blueF() * (1 - a)));
    };
    // The accessibility guidelines ask for 4.5 for normal text and 3 for large text; the secondary
    // line is held to the lower value.
    QVERIFY(contrast(listPalette.color(QPalette::HighlightedText), selection) >= 4.5);
    const double host = contrast(over(TextStyles::secondary(sheet->palette())), selection);
    QVERIFY2(host >= 3.0, qPrintable(QString::number(host)));
    // The orange note is as readable on the selection as on the list's own background, near enough.
    const double note = contrast(SystemColors::orange(), selection);
    const double noteOnBase = contrast(SystemColors::orange(), listPalette.color(QPalette::Base));
    // The bound is relative: if the orange reaches 5.0 on the list's background, it needs at least
    // 4.0 on the selection.
    QVERIFY2(note >= 0.8 * noteOnBase, qPrintable(QStringLiteral("%1 against %2").arg(note).arg(noteOnBase)));
    screenshot(sheet, QStringLiteral("onvif-discovery-two-devices"));

    // Picking the other row replaces id and name; the id taken already gets "-2".
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("secret"));
    // The password was typed before this change of row. It belongs to the user and not to the
    // device, so it has to survive while name and id are replaced.
    sheet->select(QStringLiteral("urn:cam-0"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("nameField"))->text(), QStringLiteral("Acme X1"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("idField"))->text(), QStringLiteral("cam-127-0-0-3-2"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("passwordField"))->text(), QStringLiteral("secret"));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("userField"))->text(), QStringLiteral("admin"));

    // A hostile stream address: a clear text, nothing added.
    child<QPushButton>(sheet, QStringLiteral("addButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->isResolving(), 15000);
    auto* error = child<QLabel>(sheet, QStringLiteral("error"));
    // Compared whole, so no part of the device's answer can have reached the text.
    QCOMPARE(error->text(), QStringLiteral("Câmera não retornou URL RTSP."));
    QCOMPARE(error->textFormat(), Qt::PlainText);
    QCOMPARE(m_runtime->cameraService()->document().cameras.size(), 1);

    // The add meets a keyring that keeps every call waiting (locked, asking for its password): the
    // sheet stays busy and the window responsive; no keyring call runs on the UI thread.
    QPointer<OnvifDiscoverySheet> guard(sheet);
    auto* add = child<QPushButton>(sheet, QStringLiteral("addButton"));
    m_gatedSecrets.hold();
    add->click();
    // The add reaches the keyring once the stream address, the PTZ probe and the connection check
    // have answered; a failure on the way ends it with its text in the sheet.
    QTRY_VERIFY_WITH_TIMEOUT(!m_gatedSecrets.callers().isEmpty() || !sheet->isResolving(), AfterConnectionCheckMs);
    QVERIFY2(!m_gatedSecrets.callers().isEmpty(), qPrintable(child<QLabel>(sheet, QStringLiteral("error"))->text()));
    QVERIFY(uiThreadTurns(sheet));
    QVERIFY(guard && guard->isVisible() && guard->isResolving());
    QVERIFY(!add->isEnabled());
    QCOMPARE(add->text(), QStringLiteral("Testando conexão…"));
    // Still only the camera added directly: the new one enters the document after the keyring has
    // answered.
    QCOMPARE(m_runtime->cameraService()->document().cameras.size(), 1);
    screenshot(sheet, QStringLiteral("onvif-discovery-keyring-waits"));
    m_gatedSecrets.release();
    QTRY_VERIFY_WITH_TIMEOUT(!guard || !guard->isVisible(), AfterConnectionCheckMs);
    QVERIFY(m_gatedSecrets.noneOn(QThread::currentThread()));
    QCOMPARE(view->message(), std::optional<QString>(QStringLiteral("Câmera ONVIF adicionada")));
    const QList<CameraConfig> cameras = m_runtime->cameraService()->document().cameras;
    QCOMPARE(cameras.size(), 2);
    // Refers into the local copy of the list, so a later change to the document does not affect
    // it. A new camera is appended, hence the last one.
    const CameraConfig& added = cameras.last();
    QCOMPARE(added.id, QStringLiteral("cam-127-0-0-3-2"));
    QCOMPARE(added.name, QStringLiteral("Acme X1"));
    QCOMPARE(added.location, QStringLiteral("127.0.0.3"));
    QCOMPARE(added.icon, QStringLiteral("camera"));
    QVERIFY(added.enabled);
    QCOMPARE(added.rtspURL, m_camera.url());
    QCOMPARE(added.username, std::optional<QString>(QStringLiteral("admin")));
    QCOMPARE(added.onvifDeviceURL, std::optional<QString>(acme->url().toString()));
    QVERIFY(!added.supportsPTZ);
    QVERIFY(readFile(OstrelPaths::path(QStringLiteral("cameras.json"))).contains("cam-127-0-0-3-2"));
    QVERIFY(readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("cam-127-0-0-3-2"));
    QCOMPARE(RTSPCredentialStore(m_secrets).get(QStringLiteral("cam-127-0-0-3-2")),
        std::optional<QString>(QStringLiteral("secret")));
    screenshot(m_window.get(), QStringLiteral("cameras-tab-after-discovery"));

    // "Cancelar" while the keyring waits closes the sheet at once; the add the camera service has
    // begun goes on to its end: the camera is kept, go2rtc reloaded with it, the tab told.
    view->restartStreaming();
    // Puts a different message on the tab first. The text waited for at the end was already
    // showing from the first add and would prove nothing about the second.
    QTRY_COMPARE_WITH_TIMEOUT(view->message(), std::optional<QString>(QStringLiteral("Streaming reiniciado")),
        TestServiceProcess::ReadyTimeoutMs);
    view->discoverCameras();
    guard = view->discoverySheet();
    QVERIFY(guard);
    QTRY_VERIFY_WITH_TIMEOUT(!guard->isScanning(), 15000);
    guard->select(QStringLiteral("urn:cam-0"));
    // Both the plain id and the one ending in "-2" are taken by now, so the count goes on.
    QCOMPARE(child<QLineEdit>(guard, QStringLiteral("idField"))->text(), QStringLiteral("cam-127-0-0-3-3"));
    type(child<QLineEdit>(guard, QStringLiteral("passwordField")), QStringLiteral("secret"));
    m_gatedSecrets.hold();
    child<QPushButton>(guard, QStringLiteral("addButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!m_gatedSecrets.callers().isEmpty() || !guard->isResolving(), AfterConnectionCheckMs);
    QVERIFY2(!m_gatedSecrets.callers().isEmpty(), qPrintable(child<QLabel>(guard, QStringLiteral("error"))->text()));
    // From here the sheet has no say in the add: it must close while the keyring still waits, and
    // the result is reported by the tab.
    child<QPushButton>(guard, QStringLiteral("cancelButton"))->click();
    QTRY_VERIFY(!guard);
    QVERIFY(!view->discoverySheet());
    m_gatedSecrets.release();
    QTRY_COMPARE_WITH_TIMEOUT(
        view->message(), std::optional<QString>(QStringLiteral("Câmera ONVIF adicionada")), AfterConnectionCheckMs);
    // The camera added directly, the one from the first add and the one whose sheet was cancelled.
    QCOMPARE(m_runtime->cameraService()->document().cameras.size(), 3);
    QVERIFY(readFile(OstrelPaths::path(QStringLiteral("go2rtc.yaml"))).contains("cam-127-0-0-3-3"));
    QVERIFY(m_gatedSecrets.noneOn(QThread::currentThread()));
}

void TestCamerasSettings::statusRestartAndMotion()
{
    CamerasSettingsView* view = openTab();
    auto* streaming = child<QLabel>(view, QStringLiteral("streamingText"));
    // The server answers once it listens, which the stand-in may take long to on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(streaming->text(), QStringLiteral("Online"), TestServiceProcess::ReadyTimeoutMs);

    // A restart that fails (no go2rtc executable): the supervisor's text in red, and "Offline" with
    // the supervisor's error in orange once nothing answers.
    const QString go2rtc = m_home->applicationSupport() + QStringLiteral("/Binaries/go2rtc");
    // Deleting the file does not touch the process already running; the lack shows when the
    // restart tries to start it anew.
    QVERIFY(QFile::remove(go2rtc));
    view->restartStreaming();
    QTRY_COMPARE_WITH_TIMEOUT(view->error(), std::optional<QString>(binaryMissingText()), 15000);
    QCOMPARE(view->message(), std::optional<QString>());
    QVERIFY(!m_runtime->go2rtcManager()->isRunning());

    auto* serverError = child<QLabel>(view, QStringLiteral("streamingError"));

    // Then one that succeeds: the green confirmation replaces the red failure, and "Online" stands
    // without the server's earlier error. The button waits for its reload: a second press
    // meanwhile starts no second one.
    Go2rtcStandIn::installInto(*m_home);
    auto* restart = child<QPushButton>(view, QStringLiteral("restartButton"));
    // Watched from a stopped server, so one successful restart gives exactly one change, from off
    // to on.
    QSignalSpy starts(m_runtime->go2rtcManager(), &Go2rtcProcessManager::isRunningChanged);
    restart->click();
    QVERIFY(!restart->isEnabled());
    // Two more requests while the first is running, one by the button and one past it by calling
    // the method, so the view itself has to refuse as well.
    restart->click();
    view->restartStreaming();
    QTRY_COMPARE_WITH_TIMEOUT(view->message(), std::optional<QString>(QStringLiteral("Streaming reiniciado")),
        TestServiceProcess::ReadyTimeoutMs);
    QVERIFY(restart->isEnabled());
    // A second restart would come late, so it gets time to appear before the changes are counted.
    QTest::qWait(300);
    QCOMPARE(starts.count(), 1); // off before the restart: on once
    QCOMPARE(view->error(), std::optional<QString>());
    QTRY_COMPARE_WITH_TIMEOUT(streaming->text(), QStringLiteral("Online"), TestServiceProcess::ReadyTimeoutMs);
    QTRY_VERIFY(!serverError->isVisibleTo(view));
    QVERIFY(child<QLabel>(view, QStringLiteral("messageText"))->isVisibleTo(view));
    QVERIFY(!child<QLabel>(view, QStringLiteral("errorText"))->isVisibleTo(view));
    screenshot(m_window.get(), QStringLiteral("cameras-tab-restart"));

    // Motion off: the picker is disabled at once, cameras.json is saved, go2rtc keeps running, the
    // green confirmation goes.
    QSignalSpy serverChanges(m_runtime->go2rtcManager(), &Go2rtcProcessManager::isRunningChanged);
    auto* motion = child<QCheckBox>(view, QStringLiteral("motionToggle"));
    auto* sensitivity = child<QComboBox>(view, QStringLiteral("sensitivityPicker"));
    QVERIFY(motion->isChecked());
    QVERIFY(sensitivity->isEnabled());
    motion->click();
    QVERIFY(!sensitivity->isEnabled());
    QVERIFY(!m_runtime->cameraService()->document().settings.motionEnabled);
    // Searches for the text as it is written, with a blank after the colon, so it depends on the
    // format of the file as well as on the value.
    QTRY_VERIFY(readFile(OstrelPaths::path(QStringLiteral("cameras.json"))).contains("\"motionEnabled\": false"));
    QCOMPARE(view->message(), std::optional<QString>());
    QVERIFY(m_runtime->go2rtcManager()->isRunning());
    QTest::qWait(300);
    QCOMPARE(serverChanges.count(), 0);

    motion->click();
    // Setting the index in code does not send the combo box's activated() signal, so the view has
    // to react to the change of index itself.
    sensitivity->setCurrentIndex(2);
    QCOMPARE(m_runtime->cameraService()->document().settings.motionSensitivity, MotionSensitivity::High);
    QTRY_VERIFY(readFile(OstrelPaths::path(QStringLiteral("cameras.json"))).contains("\"motionSensitivity\": \"high\""));
}

void TestCamerasSettings::recordingFailureIsShownAndNotifiedOnce()
{
    // Shortens the wait before a failure is notified. It is set before any camera exists, so it
    // already applies to the first failure.
    m_runtime->setRecordingAlertDelay(300);
    CamerasSettingsView* view = openTab();
    auto* recording = child<QLabel>(view, QStringLiteral("recordingText"));
    auto* failure = child<QLabel>(view, QStringLiteral("recordingError"));
    QCOMPARE(recording->text(), QStringLiteral("Parada"));
    QVERIFY(!failure->isVisibleTo(view));

    // The camera's recordings folder is a link: every pass of its loop fails the same way.
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/quintal"));
    QVERIFY(QDir().mkpath(m_home->home() + QStringLiteral("/elsewhere")));
    QVERIFY(QDir().mkpath(OstrelPaths::path(QStringLiteral("recordings"))));
    // The first argument is the target and the second the link, which needs its parent folder to
    // exist. The link is in place before the camera is added, so the first pass already meets it.
    QVERIFY(QFile::link(m_home->home() + QStringLiteral("/elsewhere"), folder));
    addCameraDirectly(QStringLiteral("quintal"));
    QTRY_COMPARE_WITH_TIMEOUT(recording->text(), QStringLiteral("Com falha"), 10000);
    QVERIFY(failure->isVisibleTo(view));
    QVERIFY2(failure->text().startsWith(QStringLiteral("Câmera quintal: A pasta de gravações da câmera quintal")),
        qPrintable(failure->text()));
    QCOMPARE(failure->textFormat(), Qt::PlainText);
    screenshot(m_window.get(), QStringLiteral("cameras-tab-recording-failure"));

    // One notification for the episode, however many passes fail.
    const auto recordingNotices = [this] {
        QStringList notices;
        // The server has run since the start of the whole test program, so only notices with this
        // summary are counted.
        for (const QJsonObject& call : m_notificationServer.calls(QStringLiteral("Notify"))) {
            if (call.value(QStringLiteral("summary")).toString().startsWith(QStringLiteral("Gravação interrompida")))
                notices.append(call.value(QStringLiteral("summary")).toString());
        }
        return notices;
    };
    QTRY_COMPARE(recordingNotices(), QStringList { QStringLiteral("Gravação interrompida: Câmera quintal") });
    // Covers further failed tries after the one that was notified; the count must stay at one.
    QTest::qWait(ContinuousRecorder::FailureRetryMs * 2);
    QCOMPARE(recordingNotices().size(), 1);

    // The camera no longer recorded: the failure is gone from the tab, the episode has ended, and
    // a new failure is notified again.
    CameraConfig camera = m_runtime->cameraService()->document().cameras.first();
    camera.enabled = false;
    QVERIFY(m_runtime->cameraService()->update(camera, std::nullopt).ok());
    QTRY_COMPARE(recording->text(), QStringLiteral("Parada"));
    QVERIFY(!failure->isVisibleTo(view));
    // The folder is still a link, so recording fails again as soon as the camera is back.
    camera.enabled = true;
    QVERIFY(m_runtime->cameraService()->update(camera, std::nullopt).ok());
    // The recorder's new try has to fail first: a guard against a hang, not a time it must take.
    QTRY_COMPARE_WITH_TIMEOUT(recordingNotices().size(), 2, 60000);
}

void TestCamerasSettings::restartOverALargeCamerasFile(QByteArray* contents)
{
    // The new start finds a cameras.json of 5 MiB, which it refuses unread.
    stop(*m_runtime);
    // The old runtime is gone before the file is replaced. It could otherwise write its own
    // document over the new contents, and two runtimes would want go2rtc's one fixed port.
    m_runtime.reset();
    *contents = QByteArray(5 * 1024 * 1024, 'x');
    {
        // The block closes the file, and so writes it out, before the new runtime reads it.
        QFile file(OstrelPaths::path(QStringLiteral("cameras.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(*contents), contents->size());
    }
    m_runtime = std::make_unique<LocalRuntime>(
        LocalRuntime::Dependencies { &m_gatedSecrets, &m_bus, m_notifications.get(), nullptr, &m_coordinator });
    // Has to come before the start that gives the warning. It is a requirement too: Qt Test fails
    // the test if the announced message does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras.json")));
    bootstrap(*m_runtime);
    QVERIFY(!m_runtime->isReady());
}

void TestCamerasSettings::refusedCamerasJsonMovedAsideIsNamed()
{
    // This start found a cameras.json of 5 MiB, which it refuses unread.
    QByteArray large;
    restartOverALargeCamerasFile(&large);
    // A failed check inside the helper ends only the helper, so the test has to ask and stop
    // itself; it would otherwise go on with a runtime in an unknown state.
    if (QTest::currentTestFailed())
        return;
    CamerasSettingsView* view = openTab();
    auto* moved = child<QLabel>(view, QStringLiteral("movedAsideText"));
    QVERIFY(moved);
    // The refused file is still in its place, since nothing has been saved yet, so there is no new
    // name to tell.
    QVERIFY(!moved->isVisibleTo(view));
    QTRY_VERIFY(
        child<QLabel>(view, QStringLiteral("streamingError"))->text().contains(QStringLiteral("grande demais")));

    // A camera added in the tab: the file goes aside first, and the tab names it, as plain text.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras\\.json\\.unreadable-")));
    CameraEditorSheet* sheet = addThroughSheet(view, QStringLiteral("garagem"), QStringLiteral("Garagem"));
    QVERIFY(sheet);
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!view->addSheet(), AfterConnectionCheckMs);
    QCOMPARE(view->message(), std::optional<QString>(QStringLiteral("Câmera adicionada")));
    const QStringList aside
        = QDir(m_home->applicationSupport()).entryList({ QStringLiteral("cameras.json.unreadable-*") }, QDir::Files);
    QCOMPARE(aside.size(), 1);
    // The file set aside has to match what was written byte for byte: it was moved, not cut or
    // rewritten.
    QVERIFY(readFile(m_home->applicationSupport() + QLatin1Char('/') + aside.first()) == large);
    QCOMPARE(storedCameras().size(), 1);
    QVERIFY(moved->isVisibleTo(view));
    QCOMPARE(moved->textFormat(), Qt::PlainText);
    QCOMPARE(moved->text(),
        QStringLiteral(
            "O cameras.json que o Ostrel não conseguiu ler não foi apagado: ele foi guardado nesta pasta como "
            "“%1”, e as câmeras passaram a ser salvas num cameras.json novo.")
            .arg(aside.first()));

    // The runtime takes the new file by itself; the line stays, as the file does.
    QTRY_VERIFY_WITH_TIMEOUT(m_runtime->isReady(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(
        child<QLabel>(view, QStringLiteral("streamingText"))->text(), QStringLiteral("Online"), 30000);
    // A tab opened later says it too.
    auto* later = new CamerasSettingsView({ m_runtime.get(), nullptr, m_ptz.get() });
    // Asks whether the label would show if its tab did, so the tab need not be shown. It has no
    // parent and is deleted by hand on the next line.
    QVERIFY(child<QLabel>(later, QStringLiteral("movedAsideText"))->isVisibleTo(later));
    delete later;
    // Brings the line into view for the picture; it does not matter to the checks.
    if (auto* scroll = view->findChild<QScrollArea*>())
        scroll->ensureWidgetVisible(moved);
    screenshot(m_window.get(), QStringLiteral("cameras-tab-moved-aside"));
}

void TestCamerasSettings::failedWriteAfterTheMoveKeepsTheEdit()
{
    // This start refused a cameras.json of 5 MiB; a camera is in the document (not saved yet).
    const QString path = OstrelPaths::path(QStringLiteral("cameras.json"));
    QByteArray large;
    restartOverALargeCamerasFile(&large);
    if (QTest::currentTestFailed())
        return;
    CamerasDocument document = m_runtime->cameraService()->document();
    CameraConfig porch = CameraFormRules::freshCamera(QStringLiteral("porch"));
    porch.name = QStringLiteral("Varanda");
    porch.rtspURL = m_camera.url();
    document.cameras << porch;
    // Puts the camera into the document without saving. Adding it through the service would write
    // the file, and so already move the big one aside.
    m_runtime->cameraService()->setDocument(document);
    CamerasSettingsView* view = openTab();

    // Renamed in its sheet, and saved on a disk that takes no more than a few bytes: the big file
    // went aside, the new one could not be written, and the big file is back in its place.
    view->editCamera(QStringLiteral("porch"));
    QPointer<CameraEditorSheet> sheet = view->editSheet();
    QVERIFY(sheet);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Varanda dos fundos"));
    // In force only for the one save; it is set after the sheet is filled in and dropped once the
    // tab reports the error.
    std::optional<FileSizeLimit> limit(std::in_place, 16);
    QVERIFY(limit->isActive());
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(view->error().has_value(), AfterConnectionCheckMs);
    limit.reset();
    // Only the end is compared, as the sentence about the old file follows the reason for the
    // failure.
    QVERIFY2(view->error()->endsWith(QStringLiteral("O cameras.json que o Ostrel não conseguiu ler continua no lugar.")),
        qPrintable(*view->error()));
    QVERIFY(readFile(path) == large);
    // The second dot in the pattern leaves out cameras.json itself, so an empty list means that
    // neither a file set aside nor a partly written one stayed behind.
    QCOMPARE(QDir(m_home->applicationSupport()).entryList({ QStringLiteral("cameras.json.*") }, QDir::AllEntries),
        QStringList());
    QVERIFY(!child<QLabel>(view, QStringLiteral("movedAsideText"))->isVisibleTo(view));

    // The sheet stays open with what was typed and says why; the change stays in the document.
    QVERIFY(sheet);
    QVERIFY(sheet->isEnabled());
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("nameField"))->text(), QStringLiteral("Varanda dos fundos"));
    auto* saveError = child<QLabel>(sheet, QStringLiteral("saveError"));
    QVERIFY(saveError->isVisibleTo(sheet));
    QVERIFY2(saveError->text().contains(QStringLiteral("continua no lugar")), qPrintable(saveError->text()));
    QCOMPARE(m_runtime->cameraService()->document().cameras.first().name, QStringLiteral("Varanda dos fundos"));
    // The state goes back with the file. The next save therefore has to move the big file aside
    // again before it writes, which is what the second press relies on.
    QCOMPARE(m_runtime->cameraService()->fileState(), CameraService::FileState::Refused);
    screenshot(sheet, QStringLiteral("camera-sheet-write-failed-after-move"));

    // Saved again once the disk takes it: the big file goes aside, the change is written.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras\\.json\\.unreadable-")));
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!sheet, AfterConnectionCheckMs);
    QCOMPARE(storedCameras().size(), 1);
    QCOMPARE(storedCameras().first().toObject().value(QStringLiteral("name")).toString(),
        QStringLiteral("Varanda dos fundos"));
    // One file and not two: the first, failed attempt left no copy behind.
    QCOMPARE(QDir(m_home->applicationSupport()).entryList({ QStringLiteral("cameras.json.unreadable-*") }, QDir::Files).size(),
        1);
}

// Supplies main() with a QApplication, which the widgets need. The include after it is required
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestCamerasSettings)
#include "tst_camerassettings.moc"
