#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Data/Mp4File.h"
#include "Runtime/ContinuousRecorder.h"
#include "Services/FixedHttpServer.h"
#include "Services/RecordingRetention.h"
#include "support/MediaProbe.h"
#include "support/TestHome.h"

namespace {

// A real ffmpeg in place of the one that would read go2rtc's re-stream: it encodes a test picture
// at a high rate (so a small disk fills in moments) and cuts it with the same segment muxer
// options, into the staging pattern it is given (the last argument).
const QByteArray RealSegmenter = R"(#!/bin/sh
for last; do :; done
exec /usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=25 \
  -c:v libx264 -preset ultrafast -qp 8 -g 25 -f segment -segment_time 1 -segment_format mp4 \
  -segment_format_options movflags=+faststart -reset_timestamps 1 -segment_list pipe:1 -segment_list_type csv "$last"
)";

bool writeFile(const char* path, const QByteArray& text)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A mount namespace of this process's own, entered before any thread exists, so that every thread
// (and ffmpeg) sees the filesystem the test mounts, and nothing outside the test does. A normal
// user gets it inside a user namespace where it is root.
QString enterMountNamespace()
{
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1")
            || !writeFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
            return QStringLiteral("no user namespace mapping");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

QString s_namespaceProblem;

}

// When the recordings disk fills: a segment cut short gets no row and no file stays without one,
// the camera's recording error says the disk is full, and once there is room again recording
// resumes and the error goes. A 2 MB tmpfs over the recordings folder plays the full disk.
class TestRecordingDiskFull final : public QObject
{
    Q_OBJECT

private slots:
    void fullDiskIsToldAndBrokenSegmentsAreNeverIndexed();
};

void TestRecordingDiskFull::fullDiskIsToldAndBrokenSegmentsAreNeverIndexed()
{
    if (!s_namespaceProblem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no mount namespace: ") + s_namespaceProblem));
    TestHome home;
    const QString recordings = OstrelPaths::path(OstrelPaths::RecordingsFolder);
    QVERIFY(QDir().mkpath(recordings));
    const QByteArray mountPoint = QFile::encodeName(recordings);
    QVERIFY2(::mount("ostrel-test", mountPoint.constData(), "tmpfs", 0, "size=2m,mode=0700") == 0, std::strerror(errno));
    const auto unmount = qScopeGuard([&] { (void)::umount2(mountPoint.constData(), MNT_DETACH); });
    RecordingRetention::setRetentionDays(30);

    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));
    auto queue = AppDatabase::openFile(home.home() + QStringLiteral("/diskfull.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    const QString ffmpeg = home.installBinary(QStringLiteral("ffmpeg"), RealSegmenter);
    FfmpegSegmenter::Options options;
    options.resolveBinary = [ffmpeg](const QString&) { return ffmpeg; };
    ContinuousRecorder::Dependencies deps;
    deps.go2rtc = Go2rtcClient(server.baseURL());
    deps.media = media;
    deps.segmenter = options;
    deps.camerasProvider = [] {
        CameraConfig camera;
        camera.id = QStringLiteral("portao");
        camera.name = QStringLiteral("Portão");
        camera.enabled = true;
        camera.rtspURL = QStringLiteral("rtsp://cam.invalid/s");
        return QList<CameraConfig> { camera };
    };
    deps.segmentSeconds = 10;
    ContinuousRecorder recorder(std::move(deps));
    QStringList errors;
    connect(&recorder, &ContinuousRecorder::lastRecordingErrorsChanged, this,
        [&] { errors.append(recorder.lastRecordingErrors().value(QStringLiteral("portao"))); });
    recorder.reconcile();

    QTRY_VERIFY_WITH_TIMEOUT(errors.contains(ContinuousRecorder::diskFullText()), 60000);
    const auto rows = [&] { return media.listRecordings(QStringLiteral("portao"), std::nullopt, -1).value(); };
    const qsizetype rowsWhenFull = rows().size();
    qInfo("disk full after %lld segments; errors seen: %s", qlonglong(rowsWhenFull), qPrintable(errors.join(u'|')));

    // Room again: the next run records, and the error goes.
    QVERIFY2(::mount("ostrel-test", mountPoint.constData(), "tmpfs", MS_REMOUNT, "size=256m,mode=0700") == 0,
        std::strerror(errno));
    QTRY_VERIFY_WITH_TIMEOUT(rows().size() > rowsWhenFull && recorder.lastRecordingErrors().isEmpty(), 30000);

    bool stopped = false;
    recorder.stop(this, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, ContinuousRecorder::StopWaitMs + 1000);

    // Every row's file is a whole MP4 that plays, and every file left has its row.
    QSet<QString> indexed;
    for (const RecordingRecord& row : rows()) {
        const QString path = OstrelPaths::path(row.path);
        QVERIFY2(Mp4File::playableSeconds(path).has_value(), qPrintable(row.path));
        QVERIFY2(MediaProbe::durationSeconds(path) > 0, qPrintable(row.path));
        indexed.insert(QFileInfo(path).fileName());
    }
    const QStringList files
        = QDir(recordings + QStringLiteral("/portao")).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& file : files)
        QVERIFY2(indexed.contains(file), qPrintable(file + QStringLiteral(" has no row")));
}

int main(int argc, char** argv)
{
    s_namespaceProblem = enterMountNamespace();
    QCoreApplication application(argc, argv);
    TestRecordingDiskFull test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordingdiskfull.moc"
