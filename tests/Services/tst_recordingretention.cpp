/*
 * Checks how the recording switch and the number of retention days pass through the stored
 * settings. The switch also posts an event on the bus it is given, while the day count is limited
 * to 1 to 90 both when written and when read. Settings are cleared around each test and data row,
 * so a missing key really is missing.
 */
#include <QSignalSpy>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Services/RecordingRetention.h"
#include "support/TestHome.h"

class TestRecordingRetention final : public QObject
{
    Q_OBJECT

private slots:
    void init() { AppSettings::create()->clear(); }
    void cleanup() { AppSettings::create()->clear(); }
    void switchIsOnWhenNeverSet();
    void settingTheSwitchAlwaysPosts();
    void retentionDaysReads_data();
    void retentionDaysReads();
    void retentionDaysStoresClamped_data();
    void retentionDaysStoresClamped();

private:
    TestHome m_home;
};

void TestRecordingRetention::switchIsOnWhenNeverSet()
{
    QVERIFY(RecordingRetention::continuousRecordingEnabled());
    AppSettings::create()->setValue(SettingsKeys::ContinuousRecordingEnabled, false);
    QVERIFY(!RecordingRetention::continuousRecordingEnabled());
}

void TestRecordingRetention::settingTheSwitchAlwaysPosts()
{
    // The setter takes the bus as an argument, so a local one sees just the posts made here.
    EventBus bus;
    QSignalSpy posted(&bus, &EventBus::posted);

    RecordingRetention::setContinuousRecordingEnabled(false, bus);
    QVERIFY(!RecordingRetention::continuousRecordingEnabled());
    // The post arrives during the call itself; no event loop runs before the count.
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.at(0).at(0).toString(), QStringLiteral("ostrelRecordingPreferenceDidChange"));
    QVERIFY(posted.at(0).at(1).toMap().isEmpty());

    // The same value again still posts.
    RecordingRetention::setContinuousRecordingEnabled(false, bus);
    QCOMPARE(posted.size(), 2);

    RecordingRetention::setContinuousRecordingEnabled(true, bus);
    QVERIFY(RecordingRetention::continuousRecordingEnabled());
    QCOMPARE(posted.size(), 3);
}

void TestRecordingRetention::retentionDaysReads_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("days");

    // An invalid variant stands for "store nothing", so this row reads a missing key.
    QTest::newRow("never set") << QVariant() << 7;
    QTest::newRow("30") << QVariant(30) << 30;
    // Whole numbers outside the range move to the nearer limit: 0 and -4 give 1, 365 gives 90.
    // Anything that is not a whole number falls back to 7.
    QTest::newRow("0 reads 1") << QVariant(0) << 1;
    QTest::newRow("negative reads 1") << QVariant(-4) << 1;
    QTest::newRow("365 reads 90") << QVariant(365) << 90;
    QTest::newRow("text") << QVariant(QStringLiteral("muitos")) << 7;
    QTest::newRow("number as text") << QVariant(QStringLiteral("14")) << 14;
    // Neither cut to 3 nor rounded to 4, while 12.0 below has no fraction and is accepted.
    QTest::newRow("fraction") << QVariant(3.5) << 7;
    QTest::newRow("fraction as text") << QVariant(QStringLiteral("3.5")) << 7;
    QTest::newRow("whole double") << QVariant(12.0) << 12;
    // A plain toInt() would turn true into 1, so the type has to be checked before converting.
    QTest::newRow("boolean") << QVariant(true) << 7;
}

void TestRecordingRetention::retentionDaysReads()
{
    QFETCH(QVariant, stored);
    QFETCH(int, days);
    if (stored.isValid())
        AppSettings::create()->setValue(SettingsKeys::RecordingRetentionDays, stored);
    QCOMPARE(RecordingRetention::retentionDays(), days);
}

void TestRecordingRetention::retentionDaysStoresClamped_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("stored");

    QTest::newRow("120") << 120 << 90;
    QTest::newRow("0") << 0 << 1;
    QTest::newRow("45") << 45 << 45;
}

void TestRecordingRetention::retentionDaysStoresClamped()
{
    QFETCH(int, days);
    QFETCH(int, stored);
    RecordingRetention::setRetentionDays(days);
    // Reads the raw setting, because retentionDays() limits the value too and would hide a 120
    // stored as it came.
    QCOMPARE(AppSettings::create()->value(SettingsKeys::RecordingRetentionDays).toInt(), stored);
    QCOMPARE(RecordingRetention::retentionDays(), stored);
}

QTEST_GUILESS_MAIN(TestRecordingRetention)
#include "tst_recordingretention.moc"
