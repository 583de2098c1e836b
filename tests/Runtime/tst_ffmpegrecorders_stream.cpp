// The recorders with the real ffmpeg against the go2rtc stand-in's RTSP re-stream of the test
// camera, on go2rtc's own address 127.0.0.1:8554 (inside this test's own network namespace).
#include <chrono>

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QtEndian>

#include "Runtime/FfmpegClipRecorder.h"
#include "Runtime/FfmpegSegmentRecorder.h"
#include "support/Go2rtcStandIn.h"
#include "support/MediaProbe.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

using Outcome = Result<void, RuntimeError>;

namespace {

// The MP4's top-level boxes in file order ("ftyp", "moov", "mdat", ...).
QStringList topLevelBoxes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList boxes;
    qint64 offset = 0;
    const qint64 total = file.size();
    // A box header needs 8 bytes, so a shorter tail ends the walk. With a 32-byte "ftyp" first,
    // the next header is read at offset 32; box contents are skipped, not searched.
    while (offset + 8 <= total) {
        file.seek(offset);
        // 16 bytes cover the usual size and type plus the 64-bit size that follows them in a large
        // box.
        const QByteArray header = file.read(16);
        quint64 size = qFromBigEndian<quint32>(header.constData());
        boxes << QString::fromLatin1(header.mid(4, 4));
        // A size of 1 means the real size is the 64-bit number after the type; 0 means the box
        // runs to the end of the file.
        if (size == 1)
            size = qFromBigEndian<quint64>(header.constData() + 8);
        else if (size == 0)
            size = quint64(total - offset);
        // A box cannot be smaller than its own header; going on with such a size could keep the
        // loop on the same offset.
        if (size < 8)
            break;
        offset += qint64(size);
    }
    return boxes;
}

// How long the recorder itself lets a run of `profile` asked for `seconds` take: the recording,
// then its watchdog's overrun, then the grace after the watchdog's SIGTERM.
int recorderLimitMs(const FfmpegRecorder::Profile& profile, int seconds)
{
    const FfmpegRecorder::Options options;
    // The clamp matters here: a clip asked for 2 seconds records for 5, and a limit built on 2
    // would be three seconds short.
    const auto limit
        = std::chrono::seconds(FfmpegRecorder::clampedSeconds(profile, seconds)) + options.overrun + options.killGrace;
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

}

class TestFfmpegRecordersStream final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void clipOfALiveStream();
    void unknownStreamFailsWithFfmpegsReason();

private:
    RtspTestCamera m_camera;
    Go2rtcStandIn m_go2rtc;
    TestHome m_home;
};

void TestFfmpegRecordersStream::initTestCase()
{
    // An empty text means success. A failure here makes Qt Test skip the test functions.
    const QString failure = m_go2rtc.startWithCamera(
        m_camera, QStringLiteral("porch-cam"), m_home.home() + QStringLiteral("/go2rtc.yaml"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(m_go2rtc.rtspURL(QStringLiteral("porch-cam")), QStringLiteral("rtsp://127.0.0.1:8554/porch-cam"));
}

void TestFfmpegRecordersStream::clipOfALiveStream()
{
    TestHome home;
    const QString output = home.applicationSupport() + QStringLiteral("/clips/porch-cam/clip.mp4");
    QObject context;
    std::optional<Outcome> outcome;
    // Asks for 2 seconds: the clip recorder makes that 5.
    FfmpegClipRecorder().record(
        QStringLiteral("porch-cam"), 2, output, &context, [&outcome](Outcome result) { outcome = std::move(result); });
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), recorderLimitMs(FfmpegClipRecorder::Profile, 2));
    QVERIFY2(outcome->ok(), qPrintable(outcome->errorText()));

    QVERIFY(QFileInfo(output).size() >= 1024);
    const QStringList boxes = topLevelBoxes(output);
    // Both boxes must be present before their order is compared: indexOf() gives -1 for a missing
    // "moov", which would pass as "before mdat".
    QVERIFY2(
        boxes.contains(QStringLiteral("moov")) && boxes.contains(QStringLiteral("mdat")), qPrintable(boxes.join(u',')));
    // "+faststart": the index comes before the media data.
    QVERIFY2(
        boxes.indexOf(QStringLiteral("moov")) < boxes.indexOf(QStringLiteral("mdat")), qPrintable(boxes.join(u',')));
    const double seconds = MediaProbe::durationSeconds(output);
    // The window lies around the 5 seconds really recorded, so a clip of the 2 seconds asked for
    // would fail.
    QVERIFY2(seconds > 4.0 && seconds < 6.5, qPrintable(QString::number(seconds)));
}

void TestFfmpegRecordersStream::unknownStreamFailsWithFfmpegsReason()
{
    TestHome home;
    const QString output = home.applicationSupport() + QStringLiteral("/recordings/nobody/seg.mp4");
    QObject context;
    std::optional<Outcome> outcome;
    FfmpegSegmentRecorder().record(
        QStringLiteral("nobody"), 60, output, &context, [&outcome](Outcome result) { outcome = std::move(result); });
    // The limit covers a full 60-second recording, but the wait ends as soon as the failure is
    // reported.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), recorderLimitMs(FfmpegSegmentRecorder::Profile, 60));
    QVERIFY(!outcome->ok());
    QCOMPARE(outcome->error().kind(), RuntimeError::Kind::CaptureFailed);
    QVERIFY2(outcome->errorText().startsWith(QStringLiteral("Falha ao gravar segmento: ")),
        qPrintable(outcome->errorText()));
    // The server's 404 for an unknown stream has to reach the caller inside the recorder's own
    // text.
    QVERIFY(outcome->errorText().contains(QStringLiteral("404")));
    QVERIFY(!QFileInfo::exists(output));
}

QTEST_GUILESS_MAIN(TestFfmpegRecordersStream)
#include "tst_ffmpegrecorders_stream.moc"
