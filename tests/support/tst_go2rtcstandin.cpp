#include <algorithm>
#include <csignal>
#include <cmath>
#include <memory>
#include <vector>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "support/Go2rtcStandIn.h"
#include "support/GstPluginSubset.h"
#include "support/MediaProbe.h"
#include "support/ProcessTree.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

using ProcessTree::hasEnded;

// The stand-in holds an answer back until a new frame reader's first frame or a new HLS
// session's first segment, at most 60 s (its own ffmpeg's start takes long on a busy machine).
constexpr int StartLimitMs = 60000;
// Longer than any answer the stand-in holds back.
constexpr int TransferTimeoutMs = StartLimitMs + 15000;
// ffmpeg playing HLS from the stand-in: its master playlist may be held back up to the start
// limit, and then ffmpeg still reads the playlist and a segment.
constexpr int HlsProbeMs = StartLimitMs + 30000;
// ffmpeg reading the RTSP relay: its own start takes as long as the stand-in's own ffmpeg's, which
// the stand-in allows the start limit; then it gives the relay 10 s per read (-timeout).
constexpr int RtspProbeMs = StartLimitMs + 10000;

QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QStringList tasks
        = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile file(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(task));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> ids = file.readAll().simplified().split(' ');
        for (const QByteArray& id : ids) {
            if (!id.isEmpty())
                children.append(id.toLongLong());
        }
    }
    return children;
}

// Whether the server listening on `serverPort` has accepted the connection from local port
// `clientPort`: until accept() the kernel holds it without a file, with inode 0 in /proc/net/tcp.
bool accepted(quint16 serverPort, quint16 clientPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = ':' + QByteArray::number(serverPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote = ':' + QByteArray::number(clientPort, 16).toUpper().rightJustified(4, '0');
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() > 9 && fields.at(1).endsWith(local) && fields.at(2).endsWith(remote))
            return fields.at(9) != "0";
    }
    return false;
}

// The mean brightness (0..255) of a JPEG, -1 when it is none: tells the test pictures apart.
int meanLuma(const QByteArray& jpeg)
{
    const QImage image = QImage::fromData(jpeg, "JPEG").convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull())
        return -1;
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            sum += line[x];
    }
    return int(sum / (qint64(image.width()) * image.height()));
}

} // namespace

// The go2rtc stand-in reads Ostrel's go2rtc.yaml and serves what Ostrel uses of go2rtc on the
// fixed ports 1984 and 8554 (this test runs in a network namespace of its own).
class TestGo2rtcStandIn final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void servesApiFramesRestreamAndHls();
    void framesComeFromOneLiveReaderPerStream();
    void scalesFramesAsAsked();
    void aBrokenSourceEndsItsReader();
    void hlsGivesASessionPerPlaylistRequest();
    void sharedHlsSessionsRetireAStalledOne();
    void readsTheConfigurationForms();
    void namesTheElementItLacks();
    void switches_data();
    void switches();
    void bindsLateWhenAsked();
    void sigtermEndsItUnlessIgnored_data();
    void sigtermEndsItUnlessIgnored();
    void installsIntoApplicationSupport();

private:
    struct Answer
    {
        int status = 0; // 0: no answer within the transfer time-out
        QByteArray body;
        // For a failed check: the status and what the stand-in said.
        QByteArray text() const { return "HTTP " + QByteArray::number(status) + ": " + body.left(500); }
    };
    Answer get(const QString& url);
    // Sends a GET that the test waits for itself; its answer is read with answerOf().
    QNetworkReply* send(const QString& url);
    static Answer answerOf(QNetworkReply* reply);
    QString writeConfig(const Go2rtcStandIn::Streams& streams);

    QTemporaryDir m_dir;
    RtspTestCamera m_camera;
    QNetworkAccessManager m_network;
    int m_configs = 0;
};

QNetworkReply* TestGo2rtcStandIn::send(const QString& url)
{
    QNetworkRequest request { QUrl(url) };
    request.setTransferTimeout(TransferTimeoutMs);
    return m_network.get(request);
}

TestGo2rtcStandIn::Answer TestGo2rtcStandIn::answerOf(QNetworkReply* reply)
{
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    return answer;
}

TestGo2rtcStandIn::Answer TestGo2rtcStandIn::get(const QString& url)
{
    const QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> reply(send(url));
    QSignalSpy finished(reply.data(), &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(TransferTimeoutMs + 5000);
    return answerOf(reply.data());
}

QString TestGo2rtcStandIn::writeConfig(const Go2rtcStandIn::Streams& streams)
{
    const QString path = m_dir.filePath(QStringLiteral("go2rtc-%1.yaml").arg(++m_configs));
    return Go2rtcStandIn::writeConfig(path, streams) ? path : QString();
}

void TestGo2rtcStandIn::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!m_camera.start(0, QStringLiteral("admin"), QStringLiteral("p@ss:w0rd")).isEmpty(),
        qPrintable(m_camera.errorString()));
}

void TestGo2rtcStandIn::servesApiFramesRestreamAndHls()
{
    const QString log = m_dir.filePath(QStringLiteral("requests.log"));
    Go2rtcStandIn server;
    const QString config = writeConfig({ { QStringLiteral("cam1"), m_camera.credentialsURL() },
        { QStringLiteral("broken"), QStringLiteral("rtsp://127.0.0.1:9/none") } });
    QVERIFY(server.startDirect(config, { { QStringLiteral("OSTREL_STANDIN_REQUEST_LOG"), log } }));
    QCOMPARE(server.apiURL(), QStringLiteral("http://127.0.0.1:1984"));
    QCOMPARE(server.rtspURL(QStringLiteral("cam1")), QStringLiteral("rtsp://127.0.0.1:8554/cam1"));

    const Answer api = get(server.apiURL() + QStringLiteral("/api"));
    QCOMPARE(api.status, 200);
    QVERIFY(QJsonDocument::fromJson(api.body).object().contains(QStringLiteral("version")));

    const Answer frame = get(server.apiURL() + QStringLiteral("/api/frame.jpeg?src=cam1&_=1700000000"));
    QCOMPARE(frame.status, 200);
    QVERIFY(frame.body.startsWith("\xFF\xD8"));
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api/frame.jpeg?src=unknown")).status, 404);
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api/frame.jpeg?src=broken")).status, 500);
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api/nothing")).status, 404);

    const MediaProbe::Outcome restream = MediaProbe::readOneFrame(server.rtspURL(QStringLiteral("cam1")), RtspProbeMs);
    QVERIFY2(restream.ok(), qPrintable(restream.errorText));
    // ffmpeg itself ends, told by the relay that there is no such stream, rather than being cut off
    // at the probe's limit before it even asked.
    const MediaProbe::Outcome unknown
        = MediaProbe::readOneFrame(server.rtspURL(QStringLiteral("unknown")), RtspProbeMs);
    QVERIFY2(unknown.exitCode > 0 && unknown.errorText.contains(QLatin1String("404")), qPrintable(unknown.errorText));

    const QString hls = server.apiURL() + QStringLiteral("/api/stream.m3u8?src=cam1&mp4=");
    const Answer playlist = get(hls);
    QCOMPARE(playlist.status, 200);
    QVERIFY(playlist.body.startsWith("#EXTM3U"));
    const MediaProbe::Outcome played = MediaProbe::readOneFrame(hls, HlsProbeMs);
    QVERIFY2(played.ok(), qPrintable(played.errorText));
    // Without "mp4" the segments are MPEG-TS.
    const MediaProbe::Outcome playedTs
        = MediaProbe::readOneFrame(server.apiURL() + QStringLiteral("/api/stream.m3u8?src=cam1"), HlsProbeMs);
    QVERIFY2(playedTs.ok(), qPrintable(playedTs.errorText));
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api/stream.m3u8?src=unknown&mp4=")).status, 404);

    const QStringList requests = Go2rtcStandIn::requestLog(log);
    QVERIFY(requests.size() >= 7);
    QCOMPARE(requests.first(), QStringLiteral("GET /api"));
    QCOMPARE(requests.at(1), QStringLiteral("GET /api/frame.jpeg?src=cam1&_=1700000000"));
    QCOMPARE(requests.filter(QStringLiteral("/api/frame.jpeg")).size(), 3);
}

void TestGo2rtcStandIn::framesComeFromOneLiveReaderPerStream()
{
    // Short enough to wait for, long enough that no pause of a busy machine between two requests
    // ends the reader.
    constexpr int IdleMs = 6000;
    Go2rtcStandIn server;
    QVERIFY(server.startDirect(writeConfig({ { QStringLiteral("cam1"), m_camera.credentialsURL() } }),
        { { QStringLiteral("OSTREL_STANDIN_FRAME_IDLE_MS"), QString::number(IdleMs) } }));
    const QString frameURL = server.apiURL() + QStringLiteral("/api/frame.jpeg?src=cam1");
    QVERIFY(childrenOf(server.pid()).isEmpty());

    // The first request starts the stream's reader, which stays after it has answered; the
    // second is answered by that same reader rather than by a new ffmpeg.
    const Answer first = get(frameURL);
    QVERIFY2(first.status == 200, first.text().constData());
    QVERIFY(first.body.startsWith("\xFF\xD8"));
    const QList<qint64> readers = childrenOf(server.pid());
    QCOMPARE(readers.size(), 1);
    const Answer second = get(frameURL);
    QCOMPARE(second.status, 200);
    QVERIFY(second.body.startsWith("\xFF\xD8"));
    QCOMPARE(childrenOf(server.pid()), readers);

    // What the camera shows now is what frame.jpeg shows, within a few seconds: there and back.
    const int bars = meanLuma(second.body);
    QVERIFY(bars >= 0);
    QVERIFY(m_camera.changePicture());
    // A reader that served a stale frame would never show the change.
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(meanLuma(get(frameURL).body) - bars) > 40, 30000);
    QVERIFY(m_camera.changePicture());
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(meanLuma(get(frameURL).body) - bars) < 10, 30000);
    QCOMPARE(childrenOf(server.pid()), readers);

    // Nobody asks: the reader ends (and is reaped), and the next request starts a new one.
    QTRY_VERIFY_WITH_TIMEOUT(hasEnded(readers.first()), IdleMs + 30000);
    QTRY_VERIFY_WITH_TIMEOUT(childrenOf(server.pid()).isEmpty(), 30000);
    // The stand-in says why it had no frame ("no frame: ...").
    const Answer again = get(frameURL);
    QVERIFY2(again.status == 200, again.text().constData());
    const QList<qint64> restarted = childrenOf(server.pid());
    QCOMPARE(restarted.size(), 1);
    QVERIFY(restarted != readers);
}

void TestGo2rtcStandIn::scalesFramesAsAsked()
{
    Go2rtcStandIn server;
    QVERIFY(server.startDirect(writeConfig({ { QStringLiteral("cam1"), m_camera.credentialsURL() } }), {}));
    const QString frameURL = server.apiURL() + QStringLiteral("/api/frame.jpeg?src=cam1&_=1700000000");
    const Answer full = get(frameURL);
    QCOMPARE(full.status, 200);
    const QSize source = QImage::fromData(full.body, "JPEG").size();
    QVERIFY(source.width() > 200 && source.height() > 100);
    auto proportional
        = [](int given, int side, int otherSide) { return int(std::lround(double(given) * otherSide / side)); };

    // As go2rtc: one side given, the other follows the picture; both given, both are taken;
    // short names when the long ones are absent; anything but a positive number is no size.
    const struct
    {
        const char* query;
        QSize expected;
    } cases[] = {
        { "&width=160", QSize(160, proportional(160, source.width(), source.height())) },
        { "&w=100", QSize(100, proportional(100, source.width(), source.height())) },
        { "&height=90", QSize(proportional(90, source.height(), source.width()), 90) },
        { "&h=60", QSize(proportional(60, source.height(), source.width()), 60) },
        { "&width=64&height=64", QSize(64, 64) },
        { "&w=48&h=30", QSize(48, 30) },
        { "&width=120&w=40", QSize(120, proportional(120, source.width(), source.height())) },
        { "&width=0", source },
        { "&width=-5&height=abc", source },
    };
    for (const auto& row : cases) {
        const Answer scaled = get(frameURL + QLatin1String(row.query));
        QCOMPARE(scaled.status, 200);
        const QImage image = QImage::fromData(scaled.body, "JPEG");
        QVERIFY2(image.size() == row.expected,
            qPrintable(
                QStringLiteral("%1: %2 x %3").arg(QLatin1String(row.query)).arg(image.width()).arg(image.height())));
        // The same picture, only smaller.
        QVERIFY(qAbs(meanLuma(scaled.body) - meanLuma(full.body)) < 12);
    }
}

void TestGo2rtcStandIn::aBrokenSourceEndsItsReader()
{
    RtspTestCamera camera;
    const QString url = camera.start();
    QVERIFY2(!url.isEmpty(), qPrintable(camera.errorString()));
    Go2rtcStandIn server;
    QVERIFY2(server.startDirect(writeConfig({ { QStringLiteral("cam2"), url } })), qPrintable(server.errorString()));
    const QString frameURL = server.apiURL() + QStringLiteral("/api/frame.jpeg?src=cam2");
    QCOMPARE(get(frameURL).status, 200);
    const QList<qint64> readers = childrenOf(server.pid());
    QCOMPARE(readers.size(), 1);

    // The camera goes away: its reader ends at once instead of serving its last frame forever.
    const quint16 port = camera.port();
    camera.stop();
    QTRY_VERIFY_WITH_TIMEOUT(hasEnded(readers.first()), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(get(frameURL).status, 500, 30000);
    // Each reader the requests started has failed and been reaped.
    QTRY_VERIFY_WITH_TIMEOUT(childrenOf(server.pid()).isEmpty(), 30000);

    // Back again: the next request reads it anew.
    QVERIFY2(!camera.start(port).isEmpty(), qPrintable(camera.errorString()));
    QCOMPARE(get(frameURL).status, 200);
    QCOMPARE(childrenOf(server.pid()).size(), 1);
}

void TestGo2rtcStandIn::hlsGivesASessionPerPlaylistRequest()
{
    // Short enough to wait for, long enough that no pause of a busy machine between two requests
    // ends a session that is being asked for.
    constexpr int IdleMs = 6000;
    Go2rtcStandIn server;
    QVERIFY(server.startDirect(writeConfig({ { QStringLiteral("cam1"), m_camera.credentialsURL() } }),
        { { QStringLiteral("OSTREL_STANDIN_HLS_IDLE_MS"), QString::number(IdleMs) } }));
    const QString master = server.apiURL() + QStringLiteral("/api/stream.m3u8?src=cam1&mp4=");
    auto sessionOf = [](const Answer& answer) {
        static const QRegularExpression uri(QStringLiteral("^hls/playlist\\.m3u8\\?id=(\\w+)$"),
            QRegularExpression::MultilineOption);
        return answer.status == 200 ? uri.match(QString::fromLatin1(answer.body)).captured(1) : QString();
    };
    auto playlistOf = [&](const QString& session) {
        return get(server.apiURL() + QStringLiteral("/api/hls/playlist.m3u8?id=") + session);
    };

    // As go2rtc: every playlist request is a session of its own, with its own ffmpeg.
    const Answer firstAnswer = get(master);
    const QString first = sessionOf(firstAnswer);
    QVERIFY2(!first.isEmpty(), firstAnswer.text().constData());
    const QList<qint64> firstReader = childrenOf(server.pid());
    QCOMPARE(firstReader.size(), 1);
    // The second is handed out once its ffmpeg has written a segment, which on a busy machine
    // takes longer than the idle limit: meanwhile the first one's player goes on asking for its
    // playlist, so the first stays. The loop ends by the request's transfer time-out at the latest.
    const QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> secondReply(send(master));
    while (!secondReply->isFinished()) {
        QCOMPARE(playlistOf(first).status, 200);
        QTest::qWait(100);
    }
    const Answer secondAnswer = answerOf(secondReply.data());
    const QString second = sessionOf(secondAnswer);
    QVERIFY2(!second.isEmpty(), secondAnswer.text().constData());
    QVERIFY(second != first);
    QList<qint64> secondReader = childrenOf(server.pid());
    QCOMPARE(secondReader.size(), 2);
    secondReader.removeOne(firstReader.first());
    QCOMPARE(secondReader.size(), 1);
    QVERIFY(playlistOf(first).body.contains(QByteArray("segment.m4s?id=").append(first.toLatin1())));
    QVERIFY(playlistOf(second).body.contains(QByteArray("segment.m4s?id=").append(second.toLatin1())));

    // The session a player keeps asking for stays; the one left alone ends with its ffmpeg.
    QTRY_VERIFY_WITH_TIMEOUT(playlistOf(first).status == 200 && hasEnded(secondReader.first()), IdleMs + 30000);
    QCOMPARE(playlistOf(second).status, 404);
    QVERIFY(!hasEnded(firstReader.first()));
    QTRY_VERIFY_WITH_TIMEOUT(hasEnded(firstReader.first()), IdleMs + 30000);
    QCOMPARE(playlistOf(first).status, 404);
    QTRY_VERIFY_WITH_TIMEOUT(childrenOf(server.pid()).isEmpty(), 30000);

    // A session starts where the camera is now: one asked for right after the picture changed
    // shows the new picture, although the session before it still runs with the old one.
    const int bars = MediaProbe::meanLuma(master, HlsProbeMs);
    QVERIFY(bars >= 0);
    QVERIFY(m_camera.changePicture());
    const int changed = MediaProbe::meanLuma(master, HlsProbeMs);
    QVERIFY(m_camera.changePicture());
    QVERIFY2(qAbs(changed - bars) > 40, qPrintable(QStringLiteral("%1 then %2").arg(bars).arg(changed)));
}

void TestGo2rtcStandIn::sharedHlsSessionsRetireAStalledOne()
{
    RtspTestCamera camera;
    QVERIFY2(!camera.start().isEmpty(), qPrintable(camera.errorString()));
    Go2rtcStandIn server;
    QVERIFY(server.startDirect(writeConfig({ { QStringLiteral("cam3"), camera.url() } }),
        { { QStringLiteral("OSTREL_STANDIN_HLS_SHARED"), QStringLiteral("1") } }));
    const QString master = server.apiURL() + QStringLiteral("/api/stream.m3u8?src=cam3&mp4=");
    auto sessionOf = [](const Answer& answer) {
        static const QRegularExpression uri(QStringLiteral("^hls/playlist\\.m3u8\\?id=(\\w+)$"),
            QRegularExpression::MultilineOption);
        return answer.status == 200 ? uri.match(QString::fromLatin1(answer.body)).captured(1) : QString();
    };

    // While the source sends, players share the stream's session.
    const Answer liveAnswer = get(master);
    const QString live = sessionOf(liveAnswer);
    QVERIFY2(!live.isEmpty(), liveAnswer.text().constData());
    QCOMPARE(sessionOf(get(master)), live);
    const QList<qint64> liveReader = childrenOf(server.pid());
    QCOMPARE(liveReader.size(), 1);

    // The source stops sending but keeps its connection. Players keep coming: they share the
    // live session until its playlist has stood still for 4 s; then one gets a new session,
    // whose ffmpeg the stand-in starts at once, and whose playlist it hands out once the source
    // sends again. The source stays stopped until that ffmpeg is there, so no segment written
    // after the stop can make the stalled session look live to that player.
    QCOMPARE(::kill(pid_t(camera.pid()), SIGSTOP), 0);
    auto newReaderStarted = [&] {
        const QList<qint64> children = childrenOf(server.pid());
        return std::any_of(
            children.cbegin(), children.cend(), [&](qint64 child) { return !liveReader.contains(child); });
    };
    // Far longer than the 4 s; ffmpeg gives up on the silent source after 10 s, which also ends
    // the live session and makes the next player start a new one.
    const QDeadlineTimer silenceLimit(30000);
    QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> player;
    while (true) {
        player.reset(send(master));
        QTRY_VERIFY_WITH_TIMEOUT(player->isFinished() || newReaderStarted(), TransferTimeoutMs + 5000);
        if (!player->isFinished())
            break;
        const Answer shared = answerOf(player.data());
        QVERIFY2(sessionOf(shared) == live, shared.text().constData());
        QVERIFY2(!silenceLimit.hasExpired(), "no new session while the source was stopped");
        QTest::qWait(200);
    }
    QCOMPARE(::kill(pid_t(camera.pid()), SIGCONT), 0);
    QTRY_VERIFY_WITH_TIMEOUT(player->isFinished(), TransferTimeoutMs + 5000);
    const Answer freshAnswer = answerOf(player.data());
    const QString fresh = sessionOf(freshAnswer);
    QVERIFY2(!fresh.isEmpty(), freshAnswer.text().constData());
    QVERIFY(fresh != live);
    // The stalled one is never handed out again, even once its ffmpeg writes anew.
    QCOMPARE(sessionOf(get(master)), fresh);
}

void TestGo2rtcStandIn::readsTheConfigurationForms()
{
    // Ids and sources written in the ways YAML allows: quoted, plain, a one-item list, an id with
    // ": " in it, and comments.
    const QByteArray credentials = m_camera.credentialsURL().toUtf8();
    const QByteArray yaml = "# Generated by Ostrel \xE2\x80\x94 do not edit while the app is running.\n"
                            "api:\n  listen: \"127.0.0.1:1984\" # the API\n"
                            "rtsp:\n  listen: ':8554'\n"
                            "streams:\n"
                            "  plain: "
        + credentials
        + "\n"
          "  listed:\n"
          "    - \""
        + credentials
        + "\"\n"
          "  odd: id: \""
        + credentials
        + "\"\n"
          "  flow: [\""
        + credentials + "\"]\n";
    const QString path = m_dir.filePath(QStringLiteral("forms.yaml"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(yaml);
    file.close();

    Go2rtcStandIn server;
    QVERIFY2(server.startDirect(path), qPrintable(server.errorString()));
    QCOMPARE(server.rtspURL(QStringLiteral("x")), QStringLiteral("rtsp://127.0.0.1:8554/x"));
    // All four frames are asked for at once: each stream's reader takes a second or two to start.
    QList<QNetworkReply*> replies;
    for (const QString& id :
        { QStringLiteral("plain"), QStringLiteral("listed"), QStringLiteral("odd%3A%20id"), QStringLiteral("flow") })
        replies.append(
            m_network.get(QNetworkRequest(QUrl(server.apiURL() + QStringLiteral("/api/frame.jpeg?src=") + id))));
    for (QNetworkReply* reply : std::as_const(replies)) {
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), TransferTimeoutMs);
        QVERIFY2(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200
                && reply->readAll().startsWith("\xFF\xD8"),
            qPrintable(reply->url().toString()));
        reply->deleteLater();
    }

    // A file it cannot read ends it with an error instead of serving nothing.
    QFile broken(m_dir.filePath(QStringLiteral("broken.yaml")));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("streams:\n  cam1: \"rtsp://unterminated\n");
    broken.close();
    Go2rtcStandIn refused;
    QVERIFY(!refused.startDirect(broken.fileName()));
}

void TestGo2rtcStandIn::namesTheElementItLacks()
{
    // GStreamer without the plugins the RTSP relay is made of: the stand-in does not say it is
    // ready (its readers would get a bare 503), but which element it lacks.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QMap<QString, QString> variables = GstPluginSubset::variables(dir.path(), {});
    QVERIFY(!variables.isEmpty());
    Go2rtcStandIn server;
    QVERIFY(!server.startDirect(writeConfig({ { QStringLiteral("cam1"), m_camera.credentialsURL() } }), variables));
    QVERIFY2(server.errorString().endsWith(QLatin1String(": rtsp relay: no element \"rtspsrc\"")),
        qPrintable(server.errorString()));
}

void TestGo2rtcStandIn::switches_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("apiStatus");
    QTest::addColumn<int>("frameStatus");
    QTest::addColumn<bool>("frameIsJpeg");
    QTest::addColumn<int>("minimumMs");

    QTest::newRow("404") << QStringLiteral("OSTREL_STANDIN_HTTP_STATUS") << QStringLiteral("404") << 404 << 404 << false
                         << 0;
    QTest::newRow("500") << QStringLiteral("OSTREL_STANDIN_HTTP_STATUS") << QStringLiteral("500") << 500 << 500 << false
                         << 0;
    QTest::newRow("garbage") << QStringLiteral("OSTREL_STANDIN_FRAME_BODY") << QStringLiteral("garbage") << 200 << 200
                             << false << 0;
    QTest::newRow("delay") << QStringLiteral("OSTREL_STANDIN_DELAY_MS") << QStringLiteral("1500") << 200 << 200 << true
                           << 1500;
}

void TestGo2rtcStandIn::switches()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(int, apiStatus);
    QFETCH(int, frameStatus);
    QFETCH(bool, frameIsJpeg);
    QFETCH(int, minimumMs);

    Go2rtcStandIn server;
    QVERIFY(server.startDirect(
        writeConfig({ { QStringLiteral("cam1"), m_camera.credentialsURL() } }), { { name, value } }));

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api")).status, apiStatus);
    QVERIFY(elapsed.elapsed() >= minimumMs);

    const Answer frame = get(server.apiURL() + QStringLiteral("/api/frame.jpeg?src=cam1"));
    QCOMPARE(frame.status, frameStatus);
    QCOMPARE(frame.body.startsWith("\xFF\xD8"), frameIsJpeg);
    if (frameStatus == 200)
        QVERIFY(!frame.body.isEmpty());
}

void TestGo2rtcStandIn::bindsLateWhenAsked()
{
    Go2rtcStandIn server;
    // Long enough that the connection below comes before it even on a busy machine.
    constexpr int BindDelayMs = 8000;
    QVERIFY(server.startDirect(
        writeConfig({}), { { QStringLiteral("OSTREL_STANDIN_BIND_DELAY_MS"), QString::number(BindDelayMs) } }, -1));
    QTcpSocket early;
    early.connectToHost(QHostAddress::LocalHost, 1984);
    QVERIFY(!early.waitForConnected(500));
    QVERIFY(server.isRunning());

    QVERIFY(server.waitForReady(BindDelayMs + 30000));
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api")).status, 200);
}

void TestGo2rtcStandIn::sigtermEndsItUnlessIgnored_data()
{
    QTest::addColumn<bool>("ignoreSigterm");
    QTest::newRow("SIGTERM") << false;
    QTest::newRow("SIGTERM ignored") << true;
}

void TestGo2rtcStandIn::sigtermEndsItUnlessIgnored()
{
    QFETCH(bool, ignoreSigterm);

    Go2rtcStandIn server;
    // Neither child may end for want of requests while the other one starts, which a busy machine
    // may take up to the stand-in's start limit.
    const QString idleMs = QString::number(2 * StartLimitMs);
    QMap<QString, QString> environment { { QStringLiteral("OSTREL_STANDIN_HLS_IDLE_MS"), idleMs },
        { QStringLiteral("OSTREL_STANDIN_FRAME_IDLE_MS"), idleMs } };
    if (ignoreSigterm)
        environment.insert(QStringLiteral("OSTREL_STANDIN_IGNORE_SIGTERM"), QStringLiteral("1"));
    QVERIFY(server.startDirect(writeConfig({ { QStringLiteral("cam1"), m_camera.credentialsURL() } }), environment));

    // A running HLS session and a frame reader are ffmpeg children that must not outlive the
    // server.
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api/stream.m3u8?src=cam1")).status, 200);
    QCOMPARE(get(server.apiURL() + QStringLiteral("/api/frame.jpeg?src=cam1")).status, 200);
    const QList<qint64> children = childrenOf(server.pid());
    QCOMPARE(children.size(), 2);

    // Clients still connected when it is told to end: it closes them and exits with 0.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QUrl(server.apiURL()).host(), quint16(QUrl(server.apiURL()).port()));
        QVERIFY(clients.back()->waitForConnected(5000));
    }
    const quint16 apiPort = quint16(QUrl(server.apiURL()).port());
    for (const auto& client : clients)
        QTRY_VERIFY_WITH_TIMEOUT(accepted(apiPort, client->localPort()), 30000);

    // Ending its children may take a busy machine a while: SIGTERM is given all the time it needs.
    QCOMPARE(server.stop(ignoreSigterm ? 1000 : 60000), !ignoreSigterm);
    QVERIFY(!server.isRunning());
    QCOMPARE(server.endedCleanly(), !ignoreSigterm);
    for (qint64 child : children)
        QTRY_VERIFY_WITH_TIMEOUT(hasEnded(child), 30000);
}

void TestGo2rtcStandIn::installsIntoApplicationSupport()
{
    TestHome home;
    const QString installed = Go2rtcStandIn::installInto(home);
    QCOMPARE(installed, home.applicationSupport() + QStringLiteral("/Binaries/go2rtc"));
    QVERIFY(QFileInfo(installed).isExecutable());
    QFile file(installed);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.read(4),
        QByteArray("\x7F"
                   "ELF"));
}

QTEST_GUILESS_MAIN(TestGo2rtcStandIn)
#include "tst_go2rtcstandin.moc"
