/*
 * Checks when a weekly privacy schedule applies and how two on/off focus flags are stored. For the
 * schedule, one table of weekdays, start and end minutes and moments drives both isActive and
 * nextBoundary, which have to agree with each other. The focus tests run in a TestHome and set
 * flags through FocusFilterState or by writing group.conf directly, as another program would, then
 * read them back. Reads reuse a parsed result until the file changes, and the application settings
 * step in when the shared file cannot be used.
 */
#include <QDir>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Config/FocusFilterState.h"
#include "Config/PrivacyScheduleEvaluator.h"
#include "support/TestHome.h"

using Weekdays = QList<qint64>;

class TestPrivacySchedule final : public QObject
{
    Q_OBJECT

private slots:
    void isActive_data();
    void isActive();
    void momentIsSeenInTheGivenTimeZone();
    void focusFlagsDefaultOffAndPersist();
    void focusFlagsAreReadAfreshFromTheSharedFile();
    void focusFlagReadsCreateNothingAndParseOnlyChanges();
    void focusFlagsFallBackToTheApplicationSettings();
};

void TestPrivacySchedule::isActive_data()
{
    // Weekdays run from 1 for Sunday to 7 for Saturday; start and end are minutes of the day, with
    // the start included and the end left out. The day checked is that of the moment itself.
    QTest::addColumn<Weekdays>("weekdays");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QDateTime>("moment");
    QTest::addColumn<bool>("active");

    // 2024-03-01 was a Friday (weekday 6), 2024-03-02 a Saturday (7), 2024-03-03 a Sunday (1).
    const auto at = [](int day, int hour, int minute, int second = 0) {
        return QDateTime(QDate(2024, 3, day), QTime(hour, minute, second), QTimeZone::utc());
    };
    const Weekdays everyDay = {1, 2, 3, 4, 5, 6, 7};

    QTest::newRow("no weekdays") << Weekdays() << qint64(0) << qint64(1440) << at(1, 12, 0) << false;
    // Equal ends mean the whole of a listed day, not an empty range.
    QTest::newRow("equal ends 0: whole day") << Weekdays{6} << qint64(0) << qint64(0) << at(1, 23, 59) << true;
    QTest::newRow("equal ends 600: whole day") << Weekdays{6} << qint64(600) << qint64(600) << at(1, 0, 0) << true;
    QTest::newRow("equal ends on an unlisted day") << Weekdays{2} << qint64(600) << qint64(600) << at(1, 12, 0) << false;
    QTest::newRow("09:00 in 540-1020") << everyDay << qint64(540) << qint64(1020) << at(1, 9, 0) << true;
    QTest::newRow("16:59 in 540-1020") << everyDay << qint64(540) << qint64(1020) << at(1, 16, 59) << true;
    QTest::newRow("17:00 not in 540-1020") << everyDay << qint64(540) << qint64(1020) << at(1, 17, 0) << false;
    QTest::newRow("08:59 not in 540-1020") << everyDay << qint64(540) << qint64(1020) << at(1, 8, 59) << false;
    // 16:58:59 is minute 1018, because 16 * 60 + 58 = 1018 and the seconds are cut off, so it
    // still lies before the end at 1019.
    QTest::newRow("seconds ignored: 16:59:59") << everyDay << qint64(540) << qint64(1019) << at(1, 16, 58, 59) << true;
    QTest::newRow("16:59:59 is minute 1019") << everyDay << qint64(0) << qint64(1019) << at(1, 16, 59, 59) << false;
    // A start after the end, here 22:00 and 06:00, covers two pieces of the same listed day: 00:00
    // to 06:00 and 22:00 to midnight. Friday 02:00 is therefore active, while Saturday 02:00 is
    // not, although it follows Friday's evening.
    QTest::newRow("crossing: Friday 23:30") << Weekdays{6} << qint64(1320) << qint64(360) << at(1, 23, 30) << true;
    QTest::newRow("crossing: Friday 02:00") << Weekdays{6} << qint64(1320) << qint64(360) << at(1, 2, 0) << true;
    QTest::newRow("crossing: Saturday 02:00") << Weekdays{6} << qint64(1320) << qint64(360) << at(2, 2, 0) << false;
    QTest::newRow("crossing: Friday 12:00") << Weekdays{6} << qint64(1320) << qint64(360) << at(1, 12, 0) << false;
    QTest::newRow("crossing: Friday 06:00 end excluded") << Weekdays{6} << qint64(1320) << qint64(360) << at(1, 6, 0)
                                                          << false;
    QTest::newRow("crossing at midnight: 00:00") << Weekdays{7} << qint64(1380) << qint64(60) << at(2, 0, 0) << true;
    QTest::newRow("crossing at midnight: 23:59") << Weekdays{7} << qint64(1380) << qint64(60) << at(2, 23, 59) << true;
    QTest::newRow("Sunday is 1") << Weekdays{1} << qint64(0) << qint64(1440) << at(3, 10, 0) << true;
    QTest::newRow("Sunday is not 7") << Weekdays{7} << qint64(0) << qint64(1440) << at(3, 10, 0) << false;
    QTest::newRow("Saturday is 7") << Weekdays{7} << qint64(0) << qint64(1440) << at(2, 10, 0) << true;
    QTest::newRow("Monday is 2") << Weekdays{2} << qint64(0) << qint64(1440) << at(4, 10, 0) << true;
    QTest::newRow("repeated and unordered days") << Weekdays{7, 6, 6} << qint64(0) << qint64(60) << at(1, 0, 30) << true;
    // Values are brought into 0 to 1440 first, so this range becomes the full day.
    QTest::newRow("start -30 is 0, end 2000 is 1440") << everyDay << qint64(-30) << qint64(2000) << at(1, 0, 0) << true;
    QTest::newRow("start 0, end 2000: late evening") << everyDay << qint64(0) << qint64(2000) << at(1, 23, 59) << true;
    // 1440 is after 0, so this is a crossing range, but no minute of the day is at or above 1440
    // or below 0.
    QTest::newRow("start 1440, end 0: never") << everyDay << qint64(1440) << qint64(0) << at(1, 23, 59) << false;
    QTest::newRow("start 1440, end 0: midnight") << everyDay << qint64(1440) << qint64(0) << at(1, 0, 0) << false;
    // 1500 is cut to 1440 and then equals the end, so the whole-day rule applies.
    QTest::newRow("start 1500, end 1440: whole day") << everyDay << qint64(1500) << qint64(1440) << at(1, 3, 0) << true;
    QTest::newRow("weekday 0 never matches") << Weekdays{0, 8} << qint64(0) << qint64(0) << at(3, 10, 0) << false;
}

void TestPrivacySchedule::isActive()
{
    QFETCH(Weekdays, weekdays);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(QDateTime, moment);
    QFETCH(bool, active);

    PrivacySchedule schedule;
    schedule.weekdays = weekdays;
    schedule.startMinute = start;
    schedule.endMinute = end;
    QCOMPARE(PrivacyScheduleEvaluator::isActive(schedule, moment, QTimeZone::utc()), active);
    // Nothing changes before the next boundary (what the recorder sleeps until), which is at
    // most a day away.
    const auto boundary = PrivacyScheduleEvaluator::nextBoundary(schedule, moment, QTimeZone::utc());
    // A boundary is missing just for an empty weekday list; a schedule that can never apply, such
    // as one with weekdays 0 and 8, still gives one.
    QCOMPARE(boundary.has_value(), !weekdays.isEmpty());
    if (boundary) {
        // Strictly later, so a caller that sleeps until the boundary makes progress; 86400 seconds
        // are one day.
        QVERIFY(*boundary > moment && moment.secsTo(*boundary) <= 86400);
        // Steps of one minute miss nothing, since seconds are ignored, and the limit of a day
        // keeps this to at most 1439 steps.
        for (QDateTime at = moment.addSecs(60); at < *boundary; at = at.addSecs(60))
            QCOMPARE(PrivacyScheduleEvaluator::isActive(schedule, at, QTimeZone::utc()), active);
    }
    // The switch and the effects are the callers' business.
    schedule.enabled = false;
    schedule.muteAlerts = !schedule.muteAlerts;
    schedule.cameraIds = {QStringLiteral("other")};
    QCOMPARE(PrivacyScheduleEvaluator::isActive(schedule, moment, QTimeZone::utc()), active);
}

void TestPrivacySchedule::momentIsSeenInTheGivenTimeZone()
{
    PrivacySchedule schedule;
    schedule.weekdays = {6};
    schedule.startMinute = 1320;
    schedule.endMinute = 1440;
    // Saturday 01:30 UTC is Friday 22:30 three hours west of UTC.
    const QDateTime moment(QDate(2024, 3, 2), QTime(1, 30), QTimeZone::utc());
    // In UTC the moment is on a Saturday, day 7, at minute 90, so both the day and the minute are
    // outside. Three hours west it is Friday, day 6, at minute 22 * 60 + 30 = 1350, inside 1320 to
    // 1440.
    QVERIFY(!PrivacyScheduleEvaluator::isActive(schedule, moment, QTimeZone::utc()));
    QVERIFY(PrivacyScheduleEvaluator::isActive(schedule, moment, QTimeZone(-3 * 3600)));
}

void TestPrivacySchedule::focusFlagsDefaultOffAndPersist()
{
    TestHome home;
    QVERIFY(!FocusFilterState::muteAlerts());
    QVERIFY(!FocusFilterState::pauseCameras());

    FocusFilterState::setMuteAlerts(true);
    QVERIFY(FocusFilterState::muteAlerts());
    QVERIFY(!FocusFilterState::pauseCameras());
    // Changing the flags in turn shows that writing one leaves the other as it was.
    FocusFilterState::setPauseCameras(true);
    FocusFilterState::setMuteAlerts(false);
    QVERIFY(!FocusFilterState::muteAlerts());
    QVERIFY(FocusFilterState::pauseCameras());

    const QString path = home.applicationSupport() + QStringLiteral("/WidgetShare/group.conf");
    QCOMPARE(FocusFilterState::groupSettingsPath(), path);
    QSettings shared(path, QSettings::IniFormat);
    QCOMPARE(shared.value(SettingsKeys::FocusPauseCameras).toBool(), true);
    QCOMPARE(shared.value(SettingsKeys::FocusMuteAlerts).toBool(), false);
    QCOMPARE(QFileInfo(home.applicationSupport() + QStringLiteral("/WidgetShare")).permissions()
                 & (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
}

void TestPrivacySchedule::focusFlagsAreReadAfreshFromTheSharedFile()
{
    TestHome home;
    // Read once before the file exists, so a remembered default would be caught by the last check.
    QVERIFY(!FocusFilterState::pauseCameras());
    // Another program (the widget, or the Focus filter in another process) changes the file.
    QVERIFY(QDir().mkpath(QFileInfo(FocusFilterState::groupSettingsPath()).path()));
    QFile file(FocusFilterState::groupSettingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[General]\nostrel.focus.pauseCameras=true\n");
    file.close();
    QVERIFY(FocusFilterState::pauseCameras());
}

void TestPrivacySchedule::focusFlagReadsCreateNothingAndParseOnlyChanges()
{
    TestHome home;
    const QString support = home.applicationSupport();
    // Removed so that a read which creates the folder as a side effect is noticed.
    QVERIFY(QDir(support).removeRecursively());
    QVERIFY(!FocusFilterState::muteAlerts());
    QVERIFY(!FocusFilterState::pauseCameras());
    QVERIFY(!QFileInfo::exists(support)); // no folder made just to read

    FocusFilterState::setMuteAlerts(true);
    // Taken after the setter, so its own parsing does not count. Of the 20 reads, the first parses
    // the changed file and the others use the result, hence before + 1.
    const int before = FocusFilterState::groupSettingsParses();
    for (int i = 0; i < 20; ++i)
        QVERIFY(FocusFilterState::muteAlerts());
    QCOMPARE(FocusFilterState::groupSettingsParses(), before + 1);

    // A change by another program is parsed at the next read.
    QFile file(FocusFilterState::groupSettingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[General]\nostrel.focus.muteAlerts=false\nostrel.focus.pauseCameras=true\n");
    file.close();
    QVERIFY(!FocusFilterState::muteAlerts());
    QVERIFY(FocusFilterState::pauseCameras());
    // Two flags were read but the file changed once, so one more parse is expected.
    QCOMPARE(FocusFilterState::groupSettingsParses(), before + 2);
}

void TestPrivacySchedule::focusFlagsFallBackToTheApplicationSettings()
{
    TestHome home;
    // Sends the native user settings into the test home, so the real ones are neither read nor
    // changed. QSettings objects made earlier keep their old path, so the shared one has to be
    // reopened afterwards.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.home() + QStringLiteral("/.config"));
    AppSettings::reopenShared();
    // A file where the shared folder should be: the shared settings cannot be opened.
    QVERIFY(QDir().mkpath(home.applicationSupport()));
    QFile blocker(home.applicationSupport() + QStringLiteral("/WidgetShare"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QVERIFY(!FocusFilterState::muteAlerts());
    FocusFilterState::setMuteAlerts(true);
    QVERIFY(FocusFilterState::muteAlerts());
    // The flag is stored under the same key in the application settings.
    QCOMPARE(AppSettings::create()->value(SettingsKeys::FocusMuteAlerts).toBool(), true);
    // The fallback must not remove or replace what stands in the way.
    QVERIFY(QFileInfo(home.applicationSupport() + QStringLiteral("/WidgetShare")).isFile());
}

QTEST_GUILESS_MAIN(TestPrivacySchedule)
#include "tst_privacyschedule.moc"
