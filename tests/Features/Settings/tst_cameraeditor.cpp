#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "Features/Settings/CameraEditorSheet.h"
#include "Features/Settings/CameraFormRules.h"
#include "Features/Settings/SettingsTestKit.h"
#include "Services/CameraService.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"
#include "UI/Components/TextStyles.h"

using namespace SettingsTestKit;

namespace {

// An ffmpeg in <app-support>/Binaries (found before /usr/bin) that refuses every connection as a
// camera with another password does, apart from a camera that never answers (its path "silent").
const QByteArray RefusingFfmpeg = "#!/bin/sh\n"
                                  "case \"$*\" in\n"
                                  "*/silent*) printf 'Connection to tcp://192.168.1.99:554 failed: Connection timed "
                                  "out' >&2 ;;\n"
                                  "*) printf 'Server returned 401 Unauthorized' >&2 ;;\n"
                                  "esac\n"
                                  "exit 1\n";

const QString GoodUrl = QStringLiteral("rtsp://192.168.1.20:554/stream1");
const QString SilentUrl = QStringLiteral("rtsp://192.168.1.99:554/silent");

}

// The camera editor on its own (no settings tab): which fields keep "Salvar" disabled and what the
// line beside it says, which change clears a failure, and buttons that stay where they are.
class TestCameraEditor final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void saveFollowsTheFields_data();
    void saveFollowsTheFields();
    void failureGoesWhenItsFieldChanges();
    void buttonsStayInPlace();
    void testResultMovesNothing();
    void testLeavesTheFocusWhereItWas_data();
    void testLeavesTheFocusWhereItWas();
    void keptBlankUrlCanBeRenamedOrSwitchedOff();

private:
    CameraEditorSheet* openSheet(const CameraConfig& camera, bool isNew, std::function<void()> onSave = {});
    static QPoint saveButtonPosition(CameraEditorSheet* sheet);

    std::optional<TestHome> m_home;
    QWidget m_window;
};

void TestCameraEditor::initTestCase()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY(!m_home->installBinary(QStringLiteral("ffmpeg"), RefusingFfmpeg).isEmpty());
    m_window.resize(620, 720);
    m_window.show();
}

CameraEditorSheet* TestCameraEditor::openSheet(const CameraConfig& camera, bool isNew, std::function<void()> onSave)
{
    CameraEditorSheet::DeleteHandler onDelete;
    if (!isNew)
        onDelete = [] {};
    auto* sheet = new CameraEditorSheet(
        camera, isNew, {},
        [onSave](const CameraConfig&, const std::optional<QString>&) {
            if (onSave)
                onSave();
        },
        onDelete, &m_window);
    sheet->open();
    Screenshots::settle(sheet);
    return sheet;
}

QPoint TestCameraEditor::saveButtonPosition(CameraEditorSheet* sheet)
{
    Screenshots::settle(sheet);
    auto* save = child<QPushButton>(sheet, QStringLiteral("saveButton"));
    return save->mapTo(sheet, QPoint(0, 0));
}

void TestCameraEditor::saveFollowsTheFields_data()
{
    QTest::addColumn<bool>("isNew");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("hint"); // empty: "Salvar" enabled and nothing said beside it
    QTest::addColumn<bool>("hintIsError"); // red (a URL typed wrong), else a quiet hint
    // The URL an existing camera is kept with (new cameras open without one).
    QTest::addColumn<QString>("keptUrl");
    QTest::addColumn<QString>("screenshot"); // empty: none

    const QString noName = QStringLiteral("Informe o nome.");
    const QString noUrl = QStringLiteral("Informe a URL RTSP.");
    const QString scheme = QStringLiteral("A URL RTSP começa com rtsp:// (ou rtsps://).");

    QTest::newRow("new, every field empty")
        << true << QString() << QString() << QString() << QStringLiteral("Informe o ID.") << false << QString()
        << QStringLiteral("camera-editor-empty");
    QTest::newRow("new, id of spaces") << true << QStringLiteral("   ") << QStringLiteral("Garagem") << GoodUrl
                                       << QStringLiteral("Informe o ID.") << false << QString() << QString();
    QTest::newRow("new, id refused") << true << QStringLiteral("front door") << QStringLiteral("Garagem") << GoodUrl
                                     << QStringLiteral("Corrija o ID.") << false << QString() << QString();
    QTest::newRow("new, no name") << true << QStringLiteral("garagem") << QString() << GoodUrl << noName << false
                                  << QString() << QString();
    QTest::newRow("new, name of spaces") << true << QStringLiteral("garagem") << QStringLiteral("  ") << GoodUrl
                                         << noName << false << QString() << QString();
    QTest::newRow("new, no URL") << true << QStringLiteral("garagem") << QStringLiteral("Garagem") << QString() << noUrl
                                 << false << QString() << QString();
    QTest::newRow("new, web address") << true << QStringLiteral("garagem") << QStringLiteral("Garagem")
                                      << QStringLiteral("http://192.168.1.20/live") << scheme << true << QString()
                                      << QStringLiteral("camera-editor-web-address");
    QTest::newRow("new, no scheme") << true << QStringLiteral("garagem") << QStringLiteral("Garagem")
                                    << QStringLiteral("192.168.1.20:554/live") << scheme << true << QString()
                                    << QString();
    QTest::newRow("new, port too large") << true << QStringLiteral("garagem") << QStringLiteral("Garagem")
                                         << QStringLiteral("rtsp://127.0.0.1:70000/x")
                                         << QStringLiteral("A porta da URL RTSP vai de 1 a 65535.") << true << QString()
                                         << QString();
    QTest::newRow("new, space inside") << true << QStringLiteral("garagem") << QStringLiteral("Garagem")
                                       << QStringLiteral("rtsp://127.0.0.1/a b")
                                       << QStringLiteral("A URL RTSP não pode ter espaços nem quebras de linha.")
                                       << true << QString() << QString();
    QTest::newRow("new, complete") << true << QStringLiteral("garagem") << QStringLiteral("Garagem") << GoodUrl
                                   << QString() << false << QString() << QString();
    QTest::newRow("new, upper-case rtsps with blanks around")
        << true << QStringLiteral(" garagem ") << QStringLiteral("Garagem")
        << QStringLiteral("  RTSPS://192.168.1.20:322/live ") << QString() << false << QString() << QString();
    // An existing camera's id is not asked for (it cannot change here); the rest is.
    QTest::newRow("existing, complete") << false << QStringLiteral("garagem") << QStringLiteral("Garagem") << GoodUrl
                                        << QString() << false << GoodUrl << QString();
    QTest::newRow("existing, name cleared")
        << false << QStringLiteral("garagem") << QString() << GoodUrl << noName << false << GoodUrl << QString();
    QTest::newRow("existing, URL cleared") << false << QStringLiteral("garagem") << QStringLiteral("Garagem")
                                           << QString() << noUrl << false << GoodUrl << QString();
    QTest::newRow("existing, web address")
        << false << QStringLiteral("garagem") << QStringLiteral("Garagem") << QStringLiteral("http://192.168.1.20/live")
        << scheme << true << GoodUrl << QString();
    // Kept without a URL (recording skips such a camera): as it is kept it can still be saved; a
    // URL typed in has to be usable.
    QTest::newRow("existing, kept blank URL left as it is")
        << false << QStringLiteral("sotao") << QStringLiteral("Sótão") << QString() << QString() << false << QString()
        << QString();
    QTest::newRow("existing, kept blank URL, URL typed wrong")
        << false << QStringLiteral("sotao") << QStringLiteral("Sótão") << QStringLiteral("sotao") << scheme << true
        << QString() << QString();
    QTest::newRow("existing, kept blank URL, name cleared")
        << false << QStringLiteral("sotao") << QString() << QString() << noName << false << QString() << QString();
}

void TestCameraEditor::saveFollowsTheFields()
{
    QFETCH(bool, isNew);
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(QString, hint);
    QFETCH(bool, hintIsError);
    QFETCH(QString, keptUrl);
    QFETCH(QString, screenshot);

    // Existing cameras open as they are kept; new ones empty apart from the proposed id. Then the
    // fields are typed as the person would.
    CameraConfig camera = CameraFormRules::freshCamera(isNew ? QStringLiteral("camera1") : id);
    if (!isNew) {
        camera.name = QStringLiteral("Garagem");
        camera.rtspURL = keptUrl;
    }
    QPointer<CameraEditorSheet> sheet = openSheet(camera, isNew);
    if (isNew)
        type(child<QLineEdit>(sheet, QStringLiteral("idField")), id);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), name);
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), url);

    auto* save = child<QPushButton>(sheet, QStringLiteral("saveButton"));
    auto* label = child<QLabel>(sheet, QStringLiteral("saveHint"));
    QCOMPARE(save->isEnabled(), hint.isEmpty());
    QCOMPARE(sheet->saveBlocker(), hint.isEmpty() ? std::optional<QString>() : std::optional<QString>(hint));
    QCOMPARE(label->isVisibleTo(sheet), !hint.isEmpty());
    if (!hint.isEmpty()) {
        QCOMPARE(label->text(), hint);
        QCOMPARE(label->palette().color(QPalette::WindowText).rgba(),
            (hintIsError ? TextStyles::errorRed() : TextStyles::secondary(sheet->palette())).rgba());
    }
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // A disabled "Salvar" does nothing, also through Return.
    if (!hint.isEmpty()) {
        QTest::keyClick(sheet, Qt::Key_Return);
        QVERIFY(!sheet->isSaving());
        QVERIFY(sheet->isOpen());
    }
    if (!screenshot.isEmpty())
        Screenshots::save(sheet, screenshot);
    delete sheet;
}

void TestCameraEditor::failureGoesWhenItsFieldChanges()
{
    QPointer<CameraEditorSheet> sheet = openSheet(CameraFormRules::freshCamera(QStringLiteral("camera1")), true);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), GoodUrl);
    type(child<QLineEdit>(sheet, QStringLiteral("userField")), QStringLiteral("admin"));
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("wrong"));
    auto* failure = child<QLabel>(sheet, QStringLiteral("saveError"));
    const QString text401 = QStringLiteral("Autenticação recusada (401). Verifique usuário e senha.");

    // A refused connection is about the URL and the credentials: the name leaves it, the password
    // clears it.
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->isSaving(), 20000);
    QCOMPARE(failure->text(), text401);
    QVERIFY(failure->isVisibleTo(sheet));
    Screenshots::save(sheet, QStringLiteral("camera-editor-save-failed"));
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Garagem dos fundos"));
    QVERIFY(failure->isVisibleTo(sheet));
    type(child<QLineEdit>(sheet, QStringLiteral("passwordField")), QStringLiteral("secret"));
    QVERIFY(!failure->isVisibleTo(sheet));

    // The same for the test's result, in its own line; a URL change clears it.
    child<QPushButton>(sheet, QStringLiteral("testButton"))->click();
    auto* testMessage = child<QLabel>(sheet, QStringLiteral("testMessage"));
    QTRY_COMPARE_WITH_TIMEOUT(testMessage->text(), text401, 20000);
    QVERIFY(testMessage->isVisibleTo(sheet));
    type(child<QLineEdit>(sheet, QStringLiteral("locationField")), QStringLiteral("Fundos"));
    QVERIFY(testMessage->isVisibleTo(sheet));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), QStringLiteral("rtsp://192.168.1.21:554/stream1"));
    QVERIFY(!testMessage->isVisibleTo(sheet));

    // The caller's failures: a taken id goes with a new id only, anything else with any change.
    sheet->showSaveError(CameraService::DuplicateIdText);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    QCOMPARE(failure->text(), CameraService::DuplicateIdText);
    QVERIFY(failure->isVisibleTo(sheet));
    type(child<QLineEdit>(sheet, QStringLiteral("idField")), QStringLiteral("camera2"));
    QVERIFY(!failure->isVisibleTo(sheet));
    sheet->showSaveError(QStringLiteral("Não foi possível gravar cameras.json."));
    type(child<QLineEdit>(sheet, QStringLiteral("locationField")), QStringLiteral("Frente"));
    QVERIFY(!failure->isVisibleTo(sheet));
    delete sheet;
}

void TestCameraEditor::buttonsStayInPlace()
{
    QPointer<CameraEditorSheet> sheet = openSheet(CameraFormRules::freshCamera(QStringLiteral("camera1")), true);
    // Empty name: the hint beside the disabled button.
    const QPoint start = saveButtonPosition(sheet);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Garagem"));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), QStringLiteral("rtsp:///stream1"));
    // The longest hint, wrapping onto several lines.
    QVERIFY(child<QLabel>(sheet, QStringLiteral("saveHint"))->text().startsWith(QStringLiteral("Falta o endereço")));
    QCOMPARE(saveButtonPosition(sheet), start);
    Screenshots::save(sheet, QStringLiteral("camera-editor-long-hint"));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), GoodUrl);
    QCOMPARE(saveButtonPosition(sheet), start);

    // A failure appears after "Salvar": the button is where it was pressed.
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->isSaving(), 20000);
    QVERIFY(child<QLabel>(sheet, QStringLiteral("saveError"))->isVisibleTo(sheet));
    QCOMPARE(saveButtonPosition(sheet), start);
    // A three-line failure too (the longest the validator gives for a refused camera).
    sheet->showSaveError(QStringLiteral("Acesso negado (403). A câmera recusou a conexão — pode ter bloqueado este "
                                        "computador após tentativas falhas. Aguarde alguns minutos ou reinicie a "
                                        "câmera. Se a senha estiver correta, tente salvar de novo."));
    QCOMPARE(saveButtonPosition(sheet), start);
    Screenshots::save(sheet, QStringLiteral("camera-editor-403"));
    QCOMPARE(sheet->width(), 480);
    delete sheet;
}

// "Testar conexão" on a camera that never answers: the red line under the button comes and goes
// in room kept for it, so the ONVIF rows and the buttons below stay where they are.
void TestCameraEditor::testResultMovesNothing()
{
    QPointer<CameraEditorSheet> sheet = openSheet(CameraFormRules::freshCamera(QStringLiteral("camera1")), true);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Sótão"));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), SilentUrl);
    const QStringList below { QStringLiteral("onvifField"), QStringLiteral("ptzValue"), QStringLiteral("ptzButton"),
        QStringLiteral("saveButton"), QStringLiteral("cancelButton") };
    const auto positions = [&] {
        Screenshots::settle(sheet);
        QList<QPoint> points;
        for (const QString& name : below)
            points.append(child<QWidget>(sheet, name)->mapTo(sheet, QPoint(0, 0)));
        return points;
    };
    const QList<QPoint> before = positions();
    const QSize size = sheet->size();
    Screenshots::save(sheet, QStringLiteral("camera-editor-before-test"));

    child<QPushButton>(sheet, QStringLiteral("testButton"))->click();
    auto* message = child<QLabel>(sheet, QStringLiteral("testMessage"));
    QTRY_VERIFY_WITH_TIMEOUT(message->isVisibleTo(sheet) && !message->text().isEmpty(), 20000);
    QVERIFY2(message->text().contains(QStringLiteral("timeout")), qPrintable(message->text()));
    Screenshots::save(sheet, QStringLiteral("camera-editor-test-failed"));
    QCOMPARE(positions(), before);
    QCOMPARE(sheet->size(), size);

    // Gone with a new URL: still nothing moves.
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), GoodUrl);
    QVERIFY(!message->isVisibleTo(sheet));
    QCOMPARE(positions(), before);
    QCOMPARE(sheet->size(), size);
    delete sheet;
}

void TestCameraEditor::testLeavesTheFocusWhereItWas_data()
{
    QTest::addColumn<bool>("byMouse"); // clicked, else pressed with the space bar
    QTest::newRow("pressed with the keyboard") << false;
    QTest::newRow("clicked") << true;
}

// "Testar conexão" is disabled while its test runs: the keys typed meanwhile reach no field (Qt
// would hand the button's focus to the ONVIF field below it), and the button has the focus again
// once the test has ended.
void TestCameraEditor::testLeavesTheFocusWhereItWas()
{
    QFETCH(bool, byMouse);
    QPointer<CameraEditorSheet> sheet = openSheet(CameraFormRules::freshCamera(QStringLiteral("camera1")), true);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Sótão"));
    type(child<QLineEdit>(sheet, QStringLiteral("urlField")), SilentUrl);
    sheet->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(sheet));
    auto* button = child<QPushButton>(sheet, QStringLiteral("testButton"));
    auto* message = child<QLabel>(sheet, QStringLiteral("testMessage"));
    if (byMouse) {
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        button->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(button->hasFocus());
        QTest::keyClick(button, Qt::Key_Space);
    }
    // Running: the button is disabled and no field has the focus.
    QVERIFY(!button->isEnabled());
    QVERIFY2(!qobject_cast<QLineEdit*>(QApplication::focusWidget()),
        qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("none")));
    // Keys typed meanwhile, to whatever has the focus.
    QTest::keyClicks(nullptr, QStringLiteral("abc"));

    QTRY_VERIFY_WITH_TIMEOUT(message->isVisibleTo(sheet) && !message->text().isEmpty(), 20000);
    QVERIFY(button->isEnabled());
    QTRY_VERIFY(button->hasFocus());
    // From the keyboard, the style draws the focus: on the button.
    if (!byMouse)
        Screenshots::save(sheet, QStringLiteral("camera-editor-focus-after-test"));
    for (QLineEdit* field : sheet->findChildren<QLineEdit*>())
        QVERIFY2(!field->text().contains(QStringLiteral("abc")), qPrintable(field->objectName()));
    QCOMPARE(child<QLineEdit>(sheet, QStringLiteral("onvifField"))->text(), QString());
    delete sheet;
}

// A camera kept with a blank URL: renamed and switched off without a URL, saved as it is.
void TestCameraEditor::keptBlankUrlCanBeRenamedOrSwitchedOff()
{
    CameraConfig kept = CameraFormRules::freshCamera(QStringLiteral("sotao"));
    kept.name = QStringLiteral("Sótão");
    kept.rtspURL = QString();
    kept.enabled = true;
    std::optional<CameraConfig> saved;
    CameraEditorSheet* sheet = new CameraEditorSheet(
        kept, false, {}, [&](const CameraConfig& camera, const std::optional<QString>&) { saved = camera; }, [] {},
        &m_window);
    QPointer<CameraEditorSheet> guard = sheet;
    sheet->open();
    Screenshots::settle(sheet);
    type(child<QLineEdit>(sheet, QStringLiteral("nameField")), QStringLiteral("Sótão velho"));
    child<QCheckBox>(sheet, QStringLiteral("enabledToggle"))->click();
    QVERIFY(!sheet->saveBlocker());
    QVERIFY(!child<QLabel>(sheet, QStringLiteral("saveHint"))->isVisibleTo(sheet));
    Screenshots::save(sheet, QStringLiteral("camera-editor-kept-blank-url"));
    child<QPushButton>(sheet, QStringLiteral("saveButton"))->click();
    QTRY_VERIFY(saved.has_value());
    QCOMPARE(saved->name, QStringLiteral("Sótão velho"));
    QCOMPARE(saved->enabled, false);
    QCOMPARE(saved->rtspURL, QString());
    QVERIFY(!child<QLabel>(sheet, QStringLiteral("saveError"))->isVisibleTo(sheet));
    delete guard;
}

QTEST_MAIN(TestCameraEditor)
#include "tst_cameraeditor.moc"
