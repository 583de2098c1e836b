// HLS players opened and closed a few hundred times against the go2rtc stand-in, mixing the close
// button, collapses of the panel and camera switches, with the real media player: the program
// survives every teardown, no player is left behind, our own source fetches it all, and HLS still
// plays afterwards (own network namespace for port 1984).

// GStreamer before Qt: GLib's headers use names Qt defines as macros ("signals").
#include <gst/gst.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaPlayer>
#include <QTest>

#include "Features/Live/HlsFetching.h"
#include "Features/Live/LoopbackHttpSource.h"
#include "HlsChurn.h"
#include "Runtime/FakePowerPolicy.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

bool mapped(const QByteArray& name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

}

class TestHlsChurn final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void openAndCloseMixed();

private:
    TestHome m_home;
    RtspTestCamera m_camera;
    Go2rtcStandIn m_go2rtc;
    FakePowerPolicy m_power;
};

void TestHlsChurn::initTestCase()
{
    const QString url = m_camera.start();
    QVERIFY2(!url.isEmpty(), qPrintable(m_camera.errorString()));
    const QString config = m_home.home() + QStringLiteral("/go2rtc.yaml");
    // "yard" is not opened until the churn is over.
    QVERIFY(Go2rtcStandIn::writeConfig(config,
        { { QStringLiteral("porch"), url }, { QStringLiteral("garage"), url }, { QStringLiteral("yard"), url } }));
    // The players of a camera share its live HLS session (go2rtc makes one per player): a new
    // session needs one to two seconds before its first segment, longer than most cycles play, so
    // with a session each the players would be closed while starting and the churn would never
    // reach the fetching of segments; and each cycle would leave an ffmpeg and a camera reader
    // running until the session is dropped.
    QVERIFY2(m_go2rtc.startDirect(config, { { QStringLiteral("OSTREL_STANDIN_HLS_SHARED"), QStringLiteral("1") } }),
        qPrintable(m_go2rtc.errorString()));
}

void TestHlsChurn::openAndCloseMixed()
{
    HlsChurn::Options options;
    options.cameras = { QStringLiteral("porch"), QStringLiteral("garage") };
    options.cycles = 200;
    options.maxPlayMs = 1000;
    options.seed = quint32(QDateTime::currentMSecsSinceEpoch());
    options.powerPolicy = &m_power.policy;
    qInfo("seed %u", options.seed);
    HlsChurn churn(options);

    // Both cameras play before the churn, so their HLS sessions are running at the stand-in and
    // every cycle reaches the point where segments are being fetched.
    QVERIFY(churn.plays(QStringLiteral("porch"), 3, 60000));
    QVERIFY(churn.plays(QStringLiteral("garage"), 3, 60000));
    QVERIFY(HlsFetching::fetchesItself());
    const int requestsBefore = LoopbackHttpSource::requestsMade();
    QVERIFY(requestsBefore > 0);

    const HlsChurn::Outcome outcome = churn.run([](int done, const HlsChurn::Outcome& so) {
        if (done % 25 == 0)
            qInfo("%d cycles in %lld s, %d with a picture", done, so.elapsedMs / 1000, so.cyclesWithPicture);
    });
    qInfo("%d cycles: %d closes, %d collapses, %d switches; %d with a picture", outcome.cycles, outcome.closes[0],
        outcome.closes[1], outcome.closes[2], outcome.cyclesWithPicture);
    QCOMPARE(outcome.cycles, options.cycles);
    QCOMPARE(outcome.playersMade, options.cycles);
    // Players were fetching and showing pictures when they were closed, not only starting.
    QVERIFY(outcome.cyclesWithPicture > 0);
    // Every player was released.
    QTRY_COMPARE_WITH_TIMEOUT(churn.playersAlive(), 0, 20000);
    // Every cycle's playlist and segments came through our own source; libsoup and curl took no part.
    QVERIFY(LoopbackHttpSource::requestsMade() - requestsBefore >= outcome.cyclesWithPicture);
    QVERIFY(!mapped("libsoup"));
    QVERIFY(!mapped("libgstcurl"));

    // HLS still plays. On a camera of its own: the stand-in, sharing sessions, hands every player of
    // a camera the one HLS session it runs for it, which the churn has kept alive, and GStreamer, with either way of fetching, shows the first frame of a session joined that
    // late and then waits about as long as the session has run.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(churn.plays(QStringLiteral("yard"), 5, 60000));
    qInfo("a new player showed 5 frames after %lld ms", clock.elapsed());
}

int main(int argc, char** argv)
{
    // About a second a cycle on a quiet machine, several on a busy one: more than QtTest's
    // five minutes for one function.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1500000");
    QApplication app(argc, argv);
    TestHlsChurn test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_hlschurn.moc"
