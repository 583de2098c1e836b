/*
 * Exercises the General, Privacy and About settings tabs and the schedule editor, driving real
 * widgets and then checking the stored state behind them. Each run starts with a fresh temporary
 * home, a fake secret store and a camera service holding two cameras, and tears them down
 * afterwards in reverse order. Edits travel from a widget to the camera service and then to the
 * configuration on disk, which can lag behind, so disk checks mostly poll while memory checks are
 * often direct. The retention tests use a database of their own and imitate the recorder, so that
 * purges triggered by the tab and by finished segments act on the same rows.
 */
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QGroupBox>
#include <QAbstractButton>
#include <QTest>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <QtEndian>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Config/CameraConfigStore.h"
#include "Config/FocusFilterState.h"
#include "Config/OstrelPaths.h"
#include "Config/RTSPCredentialStore.h"
#include "Data/AppDatabase.h"
#include "Features/Settings/AboutSettingsView.h"
#include "Features/Settings/GeneralSettingsView.h"
#include "Features/Settings/PrivacyScheduleEditorSheet.h"
#include "Features/Settings/PrivacySettingsView.h"
#include "Platform/FakeLoginItemService.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/RecordingSegments.h"
#include "Services/CameraService.h"
#include "Services/RecordingRetention.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

// The id also ends the loopback stream URL, so cameras with different ids get different URLs.
CameraConfig cameraConfig(const QString& id, const QString& name)
{
    CameraConfig camera;
    camera.id = id;
    camera.name = name;
    camera.enabled = true;
    camera.icon = QStringLiteral("camera");
    camera.rtspURL = QStringLiteral("rtsp://127.0.0.1:8554/") + id;
    return camera;
}

// The boxes of a whole MP4 file (ftyp, moov with a one-second movie header, mdat), as the
// recorder's segments have them.
QByteArray wholeMp4()
{
    // Each box is a 4-byte big-endian size, a 4-byte type and the body. The size counts its own 8
    // header bytes, so the 100-byte movie header becomes a box of 108 and the moov around it one
    // of 116.
    const auto box = [](const char* type, const QByteArray& body) -> QByteArray {
        QByteArray bytes(4, '\0');
        qToBigEndian<quint32>(quint32(8 + body.size()), bytes.data());
        return bytes + QByteArray(type, 4) + body;
    };
    // Zeros stand for version 0 of the movie header, whose fields are 32 bits wide. That puts the
    // timescale at byte 12 and the duration at byte 16; 1000 units at 1000 per second make one
    // second.
    QByteArray header(100, '\0');
    qToBigEndian<quint32>(1000, header.data() + 12); // timescale
    qToBigEndian<quint32>(1000, header.data() + 16); // duration
    // The explicit length of 16 is needed because the brand data holds zero bytes, at which a
    // plain C string would end after "isom".
    return QByteArray(box("ftyp", QByteArray("isom\0\0\2\0isomiso2", 16)) + box("moov", box("mvhd", header))
        + box("mdat", QByteArray(4096, 'x')));
}

// Builds a schedule with the fixed id "S" and a single weekday; tests that need two schedules at
// once must change the id. Times are minutes since midnight, so 1410 is 23:30. An empty camera
// list together with `pause` means every camera.
PrivacySchedule schedule(qint64 start, qint64 end, bool mute, bool pause, QStringList cameras = {})
{
    PrivacySchedule value;
    value.id = QStringLiteral("S");
    value.name = QStringLiteral("Noite");
    value.weekdays = { 2 };
    value.startMinute = start;
    value.endMinute = end;
    value.muteAlerts = mute;
    value.disableCameras = pause;
    value.cameraIds = cameras;
    return value;
}

}

// Qt Test runs the private slots as tests, and a slot ending in `_data` supplies the rows for the
// slot of the same name. The fixture members are rebuilt for each row, so no test may count on
// what another one stored through them.
class TestSettingsTabs final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these two around every test function and, for data-driven tests, around every
    // row.
    void init();
    void cleanup();
    void scheduleSummary_data();
    void scheduleSummary();
    void newScheduleDefaults();
    void editorSaveEnabled_data();
    void editorSaveEnabled();
    void editorWeekdaysStaySorted();
    void editorDropsUnknownCameras();
    void scheduleOfDeletedCamerasNeverWidens();
    void editorShowsTheEndOfDayAsMidnight();
    void privacyTabSavesTogglesAndDeletes();
    void privacyTabReportsFailedSaves();
    void refreshOnAppear_data();
    void refreshOnAppear();
    void retentionLabel_data();
    void retentionLabel();
    void retentionPurgesWhenTheEditEnds();
    void typingOverTheRetentionKeepsYoungerRecordings_data();
    void typingOverTheRetentionKeepsYoungerRecordings();
    void launchAtLogin();
    void powerStatus_data();
    void powerStatus();
    void versionString_data();
    void versionString();
    void textsNameThisDesktop();
    void screenshots();

private:
    // Optionals and a pointer let `init` and `cleanup` recreate these within one test object. The
    // order matters too: members are destroyed from the last to the first, so the service goes
    // before the secrets and the home it was built on.
    std::optional<TestHome> m_home;
    std::optional<FakeSecretStore> m_secrets;
    std::unique_ptr<CameraService> m_cameras;
    // Unlike the other members, the bus is not rebuilt between tests.
    EventBus m_bus;
};

void TestSettingsTabs::init()
{
    // The home comes first because the paths used below, and the configuration the service writes,
    // lie inside it.
    m_home.emplace();
    QDir().mkpath(m_home->applicationSupport());
    m_secrets.emplace();
    CamerasDocument document = CamerasDocument::empty();
    // The ids "porch" and "garage" are what the tests below look up; changing them breaks the
    // camera toggles and the expected lists.
    document.cameras = { cameraConfig(QStringLiteral("porch"), QStringLiteral("Varanda")),
        cameraConfig(QStringLiteral("garage"), QStringLiteral("Garagem")) };
    auto db = AppDatabase::openFile(m_home->applicationSupport() + QStringLiteral("/media.sqlite"));
    // A failed check here makes Qt Test skip the test function, so the tests can use `m_cameras`
    // without a null check.
    QVERIFY(db.ok());
    m_cameras = std::make_unique<CameraService>(RTSPCredentialStore(*m_secrets), document, MediaRepository(db.value()));
}

void TestSettingsTabs::cleanup()
{
    // The service is released first, while the secret store and the folder with its open database
    // still exist.
    m_cameras.reset();
    m_secrets.reset();
    m_home.reset();
}

void TestSettingsTabs::scheduleSummary_data()
{
    QTest::addColumn<PrivacySchedule>("schedule");
    QTest::addColumn<QString>("summary");
    QTest::newRow("new schedule") << PrivacySettingsView::newSchedule()
                                  << QStringLiteral("22:00–07:00 · silenciar alertas");
    // 1410 is 23 × 60 + 30 and 375 is 6 × 60 + 15, which gives 23:30–06:15. The count is the
    // number of stored ids, so an id without a camera is counted as well.
    QTest::newRow("mute and pause two") << schedule(
        1410, 375, true, true, { QStringLiteral("a"), QStringLiteral("gone") })
                                        << QStringLiteral("23:30–06:15 · silenciar alertas, pausar 2 câmera(s)");
    QTest::newRow("no action") << schedule(480, 1080, false, false) << QStringLiteral("08:00–18:00 · sem ação");
    // With the pause on, an empty list reads as all cameras rather than none. The tests on deleted
    // cameras below rest on this meaning.
    QTest::newRow("pause all") << schedule(0, 0, false, true) << QStringLiteral("00:00–00:00 · pausar todas");
    QTest::newRow("chosen cameras without pause")
        << schedule(60, 120, false, false, { QStringLiteral("a") }) << QStringLiteral("01:00–02:00 · sem ação");
    QTest::newRow("end of day reads 00:00")
        << schedule(1320, 1440, true, false) << QStringLiteral("22:00–00:00 · silenciar alertas");
    // Minutes outside the day are clamped before formatting: -30 becomes 0, and 2000 becomes the
    // end of the day, 1440, which reads 00:00 as in the row above.
    QTest::newRow("out of range") << schedule(-30, 2000, true, false)
                                  << QStringLiteral("00:00–00:00 · silenciar alertas");
}

void TestSettingsTabs::scheduleSummary()
{
    QFETCH(PrivacySchedule, schedule);
    QFETCH(QString, summary);
    QCOMPARE(PrivacySettingsView::scheduleSummary(schedule), summary);
}

// Pins the defaults that other tests lean on: Monday to Friday as 2 to 6, 22:00 (1320) to 07:00
// (420) on the next morning, alerts muted and no camera paused. Two calls must give different ids,
// since schedules are switched and deleted by id.
void TestSettingsTabs::newScheduleDefaults()
{
    const PrivacySchedule a = PrivacySettingsView::newSchedule();
    const PrivacySchedule b = PrivacySettingsView::newSchedule();
    QVERIFY(a.id != b.id);
    QCOMPARE(a.id, a.id.toUpper());
    QCOMPARE(a.name, QStringLiteral("Nova agenda"));
    QVERIFY(a.enabled);
    QCOMPARE(a.weekdays, (QList<qint64> { 2, 3, 4, 5, 6 }));
    QCOMPARE(a.startMinute, 1320);
    QCOMPARE(a.endMinute, 420);
    QVERIFY(a.muteAlerts);
    QVERIFY(!a.disableCameras);
    QVERIFY(a.cameraIds.isEmpty());
}

// The days to switch off are taken from the new schedule's 2 to 6, so listing all five leaves no
// weekday. Saving needs at least one weekday and a name with something other than spaces.
void TestSettingsTabs::editorSaveEnabled_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("daysOff");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("name and days") << QStringLiteral("Noite") << QList<int>() << true;
    QTest::newRow("spaces only") << QStringLiteral("   ") << QList<int>() << false;
    QTest::newRow("spaces around a name") << QStringLiteral("  Noite ") << QList<int>() << true;
    QTest::newRow("no weekday") << QStringLiteral("Noite") << QList<int> { 2, 3, 4, 5, 6 } << false;
}

void TestSettingsTabs::editorSaveEnabled()
{
    QFETCH(QString, name);
    QFETCH(QList<int>, daysOff);
    QFETCH(bool, enabled);
    std::optional<PrivacySchedule> saved;
    // The sheet stores nothing itself: it hands the edited schedule to this callback, so an empty
    // `saved` means that no save went through.
    PrivacyScheduleEditorSheet editor(
        PrivacySettingsView::newSchedule(), {}, [&](const PrivacySchedule& s) { saved = s; });
    editor.nameField()->setText(name);
    for (const int day : daysOff)
        editor.weekdayToggle(day)->setChecked(false);
    QCOMPARE(editor.saveButton()->isEnabled(), enabled);
    // `click()` does nothing on a disabled button, so the callback must have run exactly when the
    // button was enabled.
    editor.saveButton()->click();
    QCOMPARE(saved.has_value(), enabled);
    if (saved)
        QCOMPARE(saved->name, name); // handed over untrimmed
}

void TestSettingsTabs::editorWeekdaysStaySorted()
{
    std::optional<PrivacySchedule> saved;
    PrivacyScheduleEditorSheet editor(
        PrivacySettingsView::newSchedule(), {}, [&](const PrivacySchedule& s) { saved = s; });
    // Switched on in the order 7, 1 on top of 2 to 6. Plain appending would give 2, 3, 4, 5, 6, 7,
    // 1, which the comparison below rejects.
    editor.weekdayToggle(7)->setChecked(true);
    editor.weekdayToggle(1)->setChecked(true);
    editor.saveButton()->click();
    QVERIFY(saved);
    QCOMPARE(saved->weekdays, (QList<qint64> { 1, 2, 3, 4, 5, 6, 7 }));
}

void TestSettingsTabs::editorDropsUnknownCameras()
{
    // "gone" matches no camera in the document, while "porch" does. One known camera remains
    // chosen, so the schedule can still be saved and the unknown id simply drops out.
    PrivacySchedule start = schedule(0, 60, false, true, { QStringLiteral("gone"), QStringLiteral("porch") });
    std::optional<PrivacySchedule> saved;
    PrivacyScheduleEditorSheet editor(
        start, m_cameras->document().cameras, [&](const PrivacySchedule& s) { saved = s; });
    QVERIFY(editor.cameraToggle(QStringLiteral("porch"))->isChecked());
    QVERIFY(!editor.cameraToggle(QStringLiteral("garage"))->isChecked());
    // The pause switched off hides the list and keeps the choice.
    editor.pauseToggle()->setChecked(false);
    // The editor is never shown here, so `isVisible()` would be false in any case; `isHidden()`
    // tells whether the list itself was hidden.
    QVERIFY(editor.cameraList()->isHidden());
    editor.pauseToggle()->setChecked(true);
    editor.cameraToggle(QStringLiteral("garage"))->setChecked(true);
    editor.saveButton()->click();
    QVERIFY(saved);
    QCOMPARE(saved->cameraIds, (QStringList { QStringLiteral("porch"), QStringLiteral("garage") }));
}

// An empty list with the pause on means all cameras. If saving merely dropped the deleted porch, a
// schedule for one camera would turn into one that pauses every camera. The editor must therefore
// block the save until a camera is picked or the pause is switched off.
void TestSettingsTabs::scheduleOfDeletedCamerasNeverWidens()
{
    // A schedule pausing the porch only; then the porch is deleted.
    QVERIFY(m_cameras->upsertPrivacySchedule(schedule(0, 60, false, true, { QStringLiteral("porch") })).ok());
    QVERIFY(m_cameras->removeCamera(QStringLiteral("porch")).ok());
    PrivacySettingsView tab(m_cameras.get());
    tab.resize(520, 600);
    tab.show();
    // `value(0)` gives a default schedule when the list is empty, so a lost schedule shows up as a
    // failed comparison instead of an out-of-range access.
    const auto stored = [this] { return m_cameras->document().settings.privacySchedules.value(0).cameraIds; };
    const auto onDisk = [] { return CameraConfigStore::load().value().settings.privacySchedules.value(0).cameraIds; };

    // Opened and saved as it is: "Salvar" waits and says why; nothing is stored.
    tab.editSchedule(m_cameras->document().settings.privacySchedules.first());
    PrivacyScheduleEditorSheet* editor = tab.editor();
    QVERIFY(editor);
    auto* gone = editor->findChild<QLabel*>(QStringLiteral("camerasGone"));
    // `isVisibleTo(editor)` asks whether the label would be visible if the editor were, so the
    // check does not depend on the window being on screen.
    QVERIFY(gone && gone->isVisibleTo(editor));
    QCOMPARE(gone->text(), PrivacyScheduleEditorSheet::CamerasGoneText);
    QVERIFY(!editor->saveButton()->isEnabled());
    editor->saveButton()->click();
    // Return is tried as well as the click, since a dialog can accept through the keyboard without
    // its button being clicked.
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(stored(), QStringList { QStringLiteral("porch") });
    QCOMPARE(onDisk(), QStringList { QStringLiteral("porch") });
    Screenshots::save(editor, QStringLiteral("privacy-editor-cameras-gone"));

    // Picking a camera and dropping it again: "Salvar" waits again.
    editor->cameraToggle(QStringLiteral("garage"))->setChecked(true);
    QVERIFY(editor->saveButton()->isEnabled());
    QVERIFY(!gone->isVisibleTo(editor));
    editor->cameraToggle(QStringLiteral("garage"))->setChecked(false);
    QVERIFY(!editor->saveButton()->isEnabled());

    // With the pause switched off the schedule saves, keeping its choice as stored.
    editor->pauseToggle()->setChecked(false);
    QVERIFY(editor->saveButton()->isEnabled());
    editor->saveButton()->click();
    QCOMPARE(stored(), QStringList { QStringLiteral("porch") });
    // Polled because the file is written after the change in memory. The old id stays in the list,
    // which is harmless while the pause is off and is caught again below when it is on.
    QTRY_COMPARE(onDisk(), QStringList { QStringLiteral("porch") });
    QVERIFY(!m_cameras->document().settings.privacySchedules.first().disableCameras);

    // Cameras picked anew replace the deleted one.
    PrivacySchedule pausing = m_cameras->document().settings.privacySchedules.first();
    // Switches the pause back on through the service, past the editor, to get a stored schedule
    // whose only chosen camera is gone.
    pausing.disableCameras = true;
    QVERIFY(m_cameras->upsertPrivacySchedule(pausing).ok());
    tab.editSchedule(pausing);
    // Each `editSchedule` is followed by a new fetch of the editor; the pointer from the earlier
    // edit must not be used for this one.
    editor = tab.editor();
    QVERIFY(!editor->saveButton()->isEnabled());
    editor->cameraToggle(QStringLiteral("garage"))->setChecked(true);
    editor->saveButton()->click();
    QCOMPARE(stored(), QStringList { QStringLiteral("garage") });
    QTRY_COMPARE(onDisk(), QStringList { QStringLiteral("garage") });
    QVERIFY(!tab.error());
}

void TestSettingsTabs::editorShowsTheEndOfDayAsMidnight()
{
    std::optional<PrivacySchedule> saved;
    PrivacyScheduleEditorSheet editor(
        schedule(1440, 1440, true, false), {}, [&](const PrivacySchedule& s) { saved = s; });
    // 1440 minutes is 24:00, which QTime cannot hold as its last minute is 23:59, so the pickers
    // show 00:00. Reading the pickers back on save would turn 1440 into 0, hence the check on the
    // stored minute.
    QCOMPARE(editor.startPicker()->time(), QTime(0, 0));
    QCOMPARE(editor.endPicker()->time(), QTime(0, 0));
    editor.saveButton()->click();
    // Kept as stored unless a picker is changed.
    QCOMPARE(saved->startMinute, 1440);
}

void TestSettingsTabs::privacyTabSavesTogglesAndDeletes()
{
    PrivacySettingsView tab(m_cameras.get());
    tab.show();
    // A row that does not exist is returned as null, which shows that the tab starts without
    // schedules.
    QVERIFY(!tab.scheduleRow(0));
    tab.addSchedule();
    QVERIFY(tab.editor());
    tab.editor()->saveButton()->click();
    QCOMPARE(m_cameras->document().settings.privacySchedules.size(), 1);
    QVERIFY(tab.scheduleRow(0));
    const QString id = m_cameras->document().settings.privacySchedules.first().id;
    // Stored on disk too, once go2rtc.yaml is rendered off the UI thread.
    QTRY_VERIFY(CameraConfigStore::load().ok() && CameraConfigStore::load().value().settings.privacySchedules.size() == 1);

    tab.scheduleRow(0)->findChild<QCheckBox*>(QStringLiteral("enabled"))->setChecked(false);
    // Polled, since the change may reach the document only once the event loop has run.
    QTRY_VERIFY(!m_cameras->document().settings.privacySchedules.first().enabled);
    tab.scheduleRow(0)->findChild<QPushButton*>(QStringLiteral("delete"))->click();
    QTRY_VERIFY(m_cameras->document().settings.privacySchedules.isEmpty());
    QVERIFY(!tab.error());
    // "Cancelar" stores nothing.
    tab.addSchedule();
    tab.editor()->reject();
    QVERIFY(m_cameras->document().settings.privacySchedules.isEmpty());
}

// Makes one good save first, then blocks the file and goes through switching, deleting and
// editing, each of which must leave an error on the tab.
void TestSettingsTabs::privacyTabReportsFailedSaves()
{
    PrivacySettingsView tab(m_cameras.get());
    tab.addSchedule();
    tab.editor()->saveButton()->click();
    // The first save has to reach the disk before the file is replaced; a write arriving later
    // would get mixed up with the blocked path below.
    QTRY_VERIFY(CameraConfigStore::load().ok());
    QVERIFY(!tab.error());
    // A folder where cameras.json should be: every save fails from here on.
    const QString json = OstrelPaths::path(QStringLiteral("cameras.json"));
    // The file has to go first, because a folder cannot be created under a name that a file
    // already has.
    QFile::remove(json);
    QVERIFY(QDir().mkpath(json));
    const QString id = m_cameras->document().settings.privacySchedules.first().id;
    tab.setScheduleEnabled(id, false);
    QTRY_VERIFY(tab.error());
    const QString toggleError = *tab.error();
    QVERIFY(!toggleError.isEmpty());
    tab.deleteSchedule(id);
    QVERIFY(tab.error());
    // The fallback schedule keeps this step working whether or not the failed delete left the
    // schedule in memory.
    tab.editSchedule(m_cameras->document().settings.privacySchedules.value(0, PrivacySettingsView::newSchedule()));
    tab.editor()->saveButton()->click();
    QVERIFY(tab.error());
}

void TestSettingsTabs::refreshOnAppear_data()
{
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<int>("shown");
    QTest::addColumn<qint64>("afterwards");
    // The box works in whole seconds with a minimum of 2. 1500 ms is below it, so 2 is shown and
    // 2000 is stored.
    QTest::newRow("1500 ms: 2, written back as 2000") << qint64(1500) << 2 << qint64(2000);
    // 8500 ms is cut down to 8 for display, but it lies within the range, so the stored value
    // keeps its half second. Merely opening the tab must not change a valid setting.
    QTest::newRow("8500 ms: 8, not rewritten") << qint64(8500) << 8 << qint64(8500);
    QTest::newRow("12000 ms: 12") << qint64(12000) << 12 << qint64(12000);
    QTest::newRow("negative: 2") << qint64(-5000) << 2 << qint64(2000);
}

void TestSettingsTabs::refreshOnAppear()
{
    QFETCH(qint64, stored);
    QFETCH(int, shown);
    QFETCH(qint64, afterwards);
    CamerasDocument document = m_cameras->document();
    document.settings.refreshSnapshotMs = stored;
    // Set before the tab is built, because the tab is never shown here: both the displayed value
    // and any correction must come from its construction.
    m_cameras->setDocument(document);
    GeneralSettingsView::Dependencies deps;
    deps.cameraService = m_cameras.get();
    deps.bus = &m_bus;
    GeneralSettingsView tab(deps);
    QCOMPARE(tab.refreshStepper()->value(), shown);
    QCOMPARE(m_cameras->document().settings.refreshSnapshotMs, afterwards);
}

void TestSettingsTabs::retentionLabel_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("label");
    QTest::newRow("1") << 1 << QStringLiteral("Retenção: 1 dia");
    QTest::newRow("2") << 2 << QStringLiteral("Retenção: 2 dias");
    QTest::newRow("90") << 90 << QStringLiteral("Retenção: 90 dias");
}

void TestSettingsTabs::retentionLabel()
{
    QFETCH(int, days);
    QFETCH(QString, label);
    QCOMPARE(GeneralSettingsView::retentionLabel(days), label);
}

// Purging deletes recordings, so a value only passed on the way must have no effect. The stored
// retention and the purge both wait for `editingFinished`.
void TestSettingsTabs::retentionPurgesWhenTheEditEnds()
{
    QList<int> purges;
    GeneralSettingsView::Dependencies deps;
    deps.cameraService = m_cameras.get();
    deps.bus = &m_bus;
    deps.purgeRecordings = [&](int days) { purges.append(days); };
    GeneralSettingsView tab(deps);
    QSpinBox* stepper = tab.retentionStepper();
    QCOMPARE(stepper->minimum(), 1);
    QCOMPARE(stepper->maximum(), 90);
    // Taken from the box instead of being assumed, so the test works with any starting value that
    // leaves room for nine more days below the maximum of 90.
    const int start = stepper->value();
    // Five steps: nothing stored however long they take, then one purge with the final value.
    for (int i = 1; i <= 5; ++i)
        stepper->setValue(start + 10 - i);
    // The loop went from start + 9 down to start + 5, so with a start of 30 it passed 39, 38, 37,
    // 36 and 35. None of these may have been purged or stored.
    QVERIFY(purges.isEmpty());
    QCOMPARE(RecordingRetention::retentionDays(), start);
    emit stepper->editingFinished();
    QCOMPARE(purges, QList<int> { start + 5 });
    QCOMPARE(RecordingRetention::retentionDays(), start + 5);
    // An edit that ends again without a change purges nothing more.
    emit stepper->editingFinished();
    QCOMPARE(purges, QList<int> { start + 5 });
}

void TestSettingsTabs::typingOverTheRetentionKeepsYoungerRecordings_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("pressEnter"); // else the box loses the focus
    QTest::addColumn<int>("settled");
    // While 14 is typed the box shows 1 for a moment. Applying that would delete everything older
    // than a day, the 2 and 6 days old recordings included.
    QTest::newRow("14 over 7 passes 1, leaving the box") << 7 << QStringLiteral("14") << false << 14;
    QTest::newRow("14 over 7, Enter") << 7 << QStringLiteral("14") << true << 14;
    QTest::newRow("25 over 30 passes 2") << 30 << QStringLiteral("25") << false << 25;
    QTest::newRow("9 over 30") << 30 << QStringLiteral("9") << true << 9;
}

void TestSettingsTabs::typingOverTheRetentionKeepsYoungerRecordings()
{
    QFETCH(int, stored);
    QFETCH(QString, typed);
    QFETCH(bool, pressEnter);
    QFETCH(int, settled);
    // The ages lie on both sides of each stored and settled value in the rows above, so a purge
    // with a wrong number of days shows up as a missing or surplus age.
    const QList<int> ages { 2, 6, 12, 20, 28, 40 };
    auto queue = AppDatabase::openFile(m_home->applicationSupport() + QStringLiteral("/retention.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    // Taken once and used both for writing the rows and for reading their ages back, so the ages
    // do not drift while the test runs.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int days : ages) {
        RecordingRecord row;
        row.cameraId = QStringLiteral("porch");
        row.path = QStringLiteral("recordings/porch/seg-aged-%1.mp4").arg(days);
        row.endedAt = now.addDays(-days);
        row.startedAt = row.endedAt.addSecs(-60);
        row.durationSeconds = 60;
        QVERIFY(media.insertRecording(row).ok());
    }
    // Lists the ages of the remaining test rows in ascending order. The rows that `segmentEnds`
    // adds are left out by the "aged" in the path, and rounding seconds over 86400 gives back
    // whole days.
    const auto agesLeft = [&] {
        QList<int> left;
        const auto rows = media.listRecordings(QStringLiteral("porch"), std::nullopt, -1);
        for (const RecordingRecord& row : rows.value()) {
            if (row.path.contains(QStringLiteral("aged")))
                left.append(qRound(row.endedAt.secsTo(now) / 86400.0));
        }
        std::sort(left.begin(), left.end());
        return left;
    };
    // What the recorder does after every finished segment: name it, store its row, purge with
    // the stored retention.
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/porch"));
    QVERIFY(QDir().mkpath(folder));
    int segments = 0;
    // Must return void, because QVERIFY leaves the enclosing function with a plain `return`. A
    // failed check ends only this lambda; the test is marked as failed but its caller goes on.
    const auto segmentEnds = [&] {
        // The counter is padded to five digits, so the first name is ".seg-test-00001.mp4", and no
        // two segments of a run share a name.
        const QString staging = QStringLiteral(".seg-test-%1.mp4").arg(++segments, 5, 10, QLatin1Char('0'));
        QFile file(folder + QLatin1Char('/') + staging);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(wholeMp4());
        file.close();
        // Adding the counter gives each segment a later end than the one before, even when several
        // are stored within the same second.
        const QDateTime end = QDateTime::currentDateTimeUtc().addSecs(segments);
        QVERIFY(RecordingSegments::store(media, QStringLiteral("porch"), staging, false, end.addSecs(-1), end).row);
    };
    // Rows younger than both values must survive at every moment, whichever of the two a purge
    // uses.
    const int smaller = std::min(stored, settled);
    // Returns the ages strictly below `days`, in ascending order like `agesLeft`, so that the two
    // can be compared directly: 7 gives 2 and 6, and 25 gives 2, 6, 12 and 20.
    const auto olderThan = [&](int days) {
        QList<int> kept;
        for (int age : ages) {
            if (age < days)
                kept.append(age);
        }
        return kept;
    };

    // Stored before the tab is built, because the box takes its first value from here and the
    // purge after each segment uses it too.
    RecordingRetention::setRetentionDays(stored);
    GeneralSettingsView::Dependencies deps;
    deps.cameraService = m_cameras.get();
    deps.bus = &m_bus;
    deps.purgeRecordings = [&](int days) { (void)media.purgeRecordingsOlderThan(days); };
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* tab = new GeneralSettingsView(deps, &window);
    column->addWidget(tab);
    // A second field that can take the focus, so that the rows without Enter end the edit by
    // leaving the box.
    auto* elsewhere = new QLineEdit(&window);
    column->addWidget(elsewhere);
    window.show();
    window.activateWindow();
    // Keyboard focus and the end of an edit on leaving the box need an active window, so typing
    // waits for it.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QSpinBox* stepper = tab->retentionStepper();
    QCOMPARE(stepper->value(), stored);
    stepper->setFocus();
    // With the old number selected, the first digit replaces it; otherwise 14 would be typed into
    // the existing 7.
    stepper->selectAll();
    for (const QChar key : typed) {
        QTest::keyClick(stepper, key.toLatin1());
        segmentEnds();
        // Whatever the box shows on the way, no recording younger than both values goes.
        QCOMPARE(RecordingRetention::retentionDays(), stored);
        for (int age : olderThan(smaller))
            QVERIFY2(agesLeft().contains(age), qPrintable(QStringLiteral("%1 days old, after \"%2\"").arg(age).arg(key)));
    }
    // The box already shows the typed number here, although the stored retention is still the old
    // one until the edit ends below.
    QCOMPARE(stepper->value(), settled);
    if (pressEnter)
        QTest::keyClick(stepper, Qt::Key_Return);
    else
        elsewhere->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(RecordingRetention::retentionDays(), settled);
    // One more segment purges with the settled value. For 25 over 30, the 40 days old row went
    // while 30 was stored and the 28 days old one goes now, leaving 2, 6, 12 and 20. For 14 over
    // 7, the 12 days old row was already gone before 14 settled.
    segmentEnds();
    // What stays: whatever is younger than both (the old value purged until the new one settled).
    QTRY_COMPARE(agesLeft(), olderThan(smaller));
}

void TestSettingsTabs::launchAtLogin()
{
    FakeLoginItemService items;
    GeneralSettingsView::Dependencies deps;
    // Only the login item service is given; the tab has to work with the camera service and the
    // bus left unset.
    deps.loginItems = &items;
    GeneralSettingsView tab(deps);
    QVERIFY(!tab.launchAtLoginSwitch()->isChecked());
    tab.launchAtLoginSwitch()->setChecked(true);
    QVERIFY(tab.launchAtLoginSwitch()->isChecked());
    QCOMPARE(items.registerCalls, 1);
    QVERIFY(tab.launchAtLoginError()->isHidden());

    // From here on the fake service refuses changes, so switching off must fail and the switch
    // must go back to on.
    items.failure = QStringLiteral("sem permissão");
    tab.launchAtLoginSwitch()->setChecked(false);
    // The switch shows the real state, the error stays in red.
    QVERIFY(tab.launchAtLoginSwitch()->isChecked());
    QVERIFY(!tab.launchAtLoginError()->isHidden());
    QCOMPARE(tab.launchAtLoginError()->text(), QStringLiteral("sem permissão"));
}

// The power source always comes first, as either AC or Bateria; low power and the locked screen
// are added behind it only when they apply.
void TestSettingsTabs::powerStatus_data()
{
    QTest::addColumn<bool>("battery");
    QTest::addColumn<bool>("lowPower");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("label");
    QTest::newRow("mains") << false << false << false << QStringLiteral("AC");
    QTest::newRow("everything") << true << true << true
                                << QStringLiteral("Bateria · Economia de energia · Tela bloqueada");
    QTest::newRow("locked on mains") << false << false << true << QStringLiteral("AC · Tela bloqueada");
}

void TestSettingsTabs::powerStatus()
{
    QFETCH(bool, battery);
    QFETCH(bool, lowPower);
    QFETCH(bool, locked);
    QFETCH(QString, label);
    QCOMPARE(GeneralSettingsView::powerStatusLabel(battery, lowPower, locked), label);
}

void TestSettingsTabs::versionString_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("build");
    QTest::addColumn<QString>("text");
    QTest::newRow("both") << QStringLiteral("1.2.3") << QStringLiteral("45") << QStringLiteral("v1.2.3 (45)");
    // The version and the build fall back separately: an empty version becomes 0.1.0 and an empty
    // build becomes 1, as the row below shows with only the build left out.
    QTest::newRow("neither") << QString() << QString() << QStringLiteral("v0.1.0 (1)");
    QTest::newRow("version only") << QStringLiteral("2.0") << QString() << QStringLiteral("v2.0 (1)");
}

void TestSettingsTabs::versionString()
{
    QFETCH(QString, version);
    QFETCH(QString, build);
    QFETCH(QString, text);
    QCOMPARE(AboutSettingsView::versionString(version, build), text);
}

// Every text the General, Privacy and About tabs show names what exists on this desktop: the
// tray, the secret store, the session bus, the power profile; never the other platform's parts.
void TestSettingsTabs::textsNameThisDesktop()
{
    GeneralSettingsView::Dependencies deps;
    deps.cameraService = m_cameras.get();
    deps.bus = &m_bus;
    GeneralSettingsView general(deps);
    PrivacySettingsView privacy(m_cameras.get());
    AboutSettingsView about(nullptr);
    // Matched as case-sensitive substrings, so a longer word that contains one of these, such as
    // "Docker", fails the test as well.
    const QStringList foreign { QStringLiteral("Keychain"), QStringLiteral("Dock"), QStringLiteral("Mac"),
        QStringLiteral("Finder"), QStringLiteral("barra de menus"), QStringLiteral("Menu Bar"),
        QStringLiteral("Ajustes do Sistema"), QStringLiteral("Low Power"), QStringLiteral("⌘") };
    for (QWidget* tab : std::initializer_list<QWidget*> { &general, &privacy, &about }) {
        QStringList texts;
        // `findChildren` searches the whole widget tree and includes hidden children, so error and
        // status texts are checked without showing the tabs.
        for (const QLabel* label : tab->findChildren<QLabel*>())
            texts.append(label->text());
        for (const QAbstractButton* button : tab->findChildren<QAbstractButton*>())
            texts.append(button->text());
        for (const QGroupBox* box : tab->findChildren<QGroupBox*>())
            texts.append(box->title());
        for (const QString& text : texts) {
            for (const QString& word : foreign)
                QVERIFY2(!text.contains(word), qPrintable(text));
        }
    }
    // The Focus filter is set over the session bus, as the tab shows.
    auto* command = privacy.findChild<QLabel*>(QStringLiteral("focusFilterCommand"));
    QVERIFY(command);
    QVERIFY(command->text().contains(QStringLiteral("app.ostrel.Ostrel.SetFocusFilter")));
    QCOMPARE(GeneralSettingsView::powerStatusLabel(false, true, false), QStringLiteral("AC · Economia de energia"));
}

void TestSettingsTabs::screenshots()
{
    PrivacySchedule night = PrivacySettingsView::newSchedule();
    QVERIFY(m_cameras->upsertPrivacySchedule(night).ok());
    // The same start and end, 0 and 0, with one camera paused; the days 1 and 7 set below are
    // Sunday and Saturday.
    PrivacySchedule weekend = schedule(0, 0, false, true, { QStringLiteral("porch") });
    weekend.id = QStringLiteral("W");
    weekend.name = QStringLiteral("Fim de semana");
    weekend.weekdays = { 1, 7 };
    QVERIFY(m_cameras->upsertPrivacySchedule(weekend).ok());

    // Built after both schedules are stored, so that the picture shows the two rows.
    PrivacySettingsView privacy(m_cameras.get());
    privacy.resize(640, 560);
    privacy.show();
    Screenshots::save(&privacy, QStringLiteral("settings-privacy"));
    // The save callback is left empty, which is fine as long as nothing here presses the save
    // button.
    PrivacyScheduleEditorSheet editor(weekend, m_cameras->document().cameras, {});
    editor.show();
    Screenshots::save(&editor, QStringLiteral("settings-schedule-editor"));

    GeneralSettingsView::Dependencies deps;
    deps.cameraService = m_cameras.get();
    deps.bus = &m_bus;
    GeneralSettingsView general(deps);
    general.resize(640, 1100);
    general.show();
    Screenshots::save(&general, QStringLiteral("settings-general"));

    AboutSettingsView about(nullptr);
    about.resize(640, 560);
    about.show();
    Screenshots::save(&about, QStringLiteral("settings-about"));
}

// Provides `main` with a Qt application and runs the slots. The class is declared in a .cpp file,
// so the .moc include has to follow, or its meta-object would be undefined at link time.
QTEST_MAIN(TestSettingsTabs)
#include "tst_settingstabs.moc"
