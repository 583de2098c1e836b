/*
 * Runs one ffmpeg per HLS session and serves the playlist and segments it writes to a temporary
 * directory. sessionFor makes or shares a session and returns its id, by which the other public
 * calls find it in m_sessions. Process signals only mark a session as ended; its entry and files
 * stay until the reaper finds lastUse older than the idle limit. sessionFor, keep, playlist and
 * file restart that clock, while isPlayable and hasEnded do not, so a caller that only polls those
 * two needs keep as well.
 */
#include "HlsSessions.h"

#include <algorithm>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "ChildProcess.h"

namespace {
// Shared sessions: a playlist that has not changed for this long belongs to a source that stopped
// sending, so a new player gets a session of its own, which starts where the source is now.
// Sharing the old one would hand it segments from before the stop as if they were live.
constexpr qint64 kStaleAfterMs = 4000;
const QString kPlaylistName = QStringLiteral("index.m3u8");
} // namespace

HlsSessions::HlsSessions(QString ffmpegPath, QString folder, int idleLimitMs, bool shared, QObject* parent)
    : QObject(parent)
    , m_ffmpegPath(std::move(ffmpegPath))
    , m_folder(std::move(folder))
    , m_idleLimitMs(idleLimitMs)
    , m_shared(shared)
{
    // A quarter of the idle limit, held between 100 ms and 1 s: a limit of 2000 ms is checked
    // every 500 ms, one of 30000 ms every 1000 ms. A session can outlive its limit by about one
    // interval.
    m_reaper.setInterval(std::clamp(idleLimitMs / 4, 100, 1000));
    connect(&m_reaper, &QTimer::timeout, this, &HlsSessions::reapIdleSessions);
    m_reaper.start();
}

HlsSessions::~HlsSessions()
{
    // Ends the processes only; the directories are removed afterwards, when m_sessions is
    // destroyed and ffmpeg no longer writes to them.
    for (auto& [id, session] : m_sessions)
        end(session);
}

QString HlsSessions::sessionFor(const QString& streamId, const QString& sourceUrl, bool fragmentedMp4)
{
    // The container is part of the key, so a player that wants fMP4 does not join a session
    // writing TS for the same stream. With sharing off, the loop below ends before its first pass.
    const QString key = streamId + (fragmentedMp4 ? QStringLiteral("#mp4") : QStringLiteral("#ts"));
    for (auto it = m_sessions.begin(); m_shared && it != m_sessions.end(); ++it) {
        if (it->second.streamKey != key || it->second.ended || it->second.retired)
            continue;
        if (isStale(it->second)) {
            // Never shared again, even once the source sends again: its segments would jump over
            // the stop. Left to the reaper once its last player has gone.
            it->second.retired = true;
            continue;
        }
        it->second.lastUse.restart();
        return it->first;
    }

    const QString id = QString::number(QRandomGenerator::global()->generate64(), 16);
    Session& session = m_sessions[id];
    session.streamKey = key;
    session.directory = std::make_unique<QTemporaryDir>(m_folder + QStringLiteral("/go2rtc-hls-XXXXXX"));
    if (!session.directory->isValid()) // a configuration in a folder it may not write to (run by hand)
        session.directory = std::make_unique<QTemporaryDir>();
    session.lastUse.start();
    session.process = new QProcess(this);
    prepareChildProcess(session.process);
    // ffmpeg's errors go straight to this process's standard error and its output is discarded, so
    // no pipe has to be drained here.
    session.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    session.process->setStandardOutputFile(QProcess::nullDevice());

    const QString dir = session.directory->path();
    const QString extension = fragmentedMp4 ? QStringLiteral("m4s") : QStringLiteral("ts");
    QStringList arguments = ffmpegInputArguments(sourceUrl);
    // The video is copied, not encoded, so segments can be cut only at key frames: 1 s is a
    // target, and sparse key frames make them longer. temp_file has ffmpeg write under a temporary
    // name and rename, so a request does not read a half-written file.
    arguments << QStringLiteral("-map") << QStringLiteral("0:v:0") << QStringLiteral("-c") << QStringLiteral("copy")
              << QStringLiteral("-f") << QStringLiteral("hls") << QStringLiteral("-hls_time") << QStringLiteral("1")
              << QStringLiteral("-hls_list_size") << QStringLiteral("6") << QStringLiteral("-hls_flags")
              << QStringLiteral("delete_segments+independent_segments+temp_file");
    if (fragmentedMp4)
        arguments << QStringLiteral("-hls_segment_type") << QStringLiteral("fmp4")
                  << QStringLiteral("-hls_fmp4_init_filename") << QStringLiteral("init.mp4");
    arguments << QStringLiteral("-hls_segment_filename") << dir + QStringLiteral("/segment%d.") + extension
              << dir + QLatin1Char('/') + kPlaylistName;

    QProcess* process = session.process;
    // The handlers hold the id and look it up again, because a reference to the session would
    // dangle once its entry is erased.
    connect(process, &QProcess::finished, this, [this, id] {
        const auto it = m_sessions.find(id);
        if (it != m_sessions.end())
            it->second.ended = true;
    });
    // QProcess does not emit finished for a program that failed to start, so that case sets the
    // flag here. Both connections precede start(), which may already report the failure.
    connect(process, &QProcess::errorOccurred, this, [this, id](QProcess::ProcessError error) {
        const auto it = m_sessions.find(id);
        if (error == QProcess::FailedToStart && it != m_sessions.end())
            it->second.ended = true;
    });
    process->start(m_ffmpegPath, arguments);
    return id;
}

void HlsSessions::keep(const QString& sessionId)
{
    const auto it = m_sessions.find(sessionId);
    if (it != m_sessions.end())
        it->second.lastUse.restart();
}

bool HlsSessions::isPlayable(const QString& sessionId) const
{
    const auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end())
        return false;
    QFile file(it->second.directory->filePath(kPlaylistName));
    return file.open(QIODevice::ReadOnly) && file.readAll().contains("#EXTINF");
}

bool HlsSessions::isStale(const Session& session) const
{
    const QFileInfo playlist(session.directory->filePath(kPlaylistName));
    // A playlist that does not exist yet is not stale, so players arriving while ffmpeg still
    // opens the source share that session.
    return playlist.exists() && playlist.lastModified().msecsTo(QDateTime::currentDateTime()) > kStaleAfterMs;
}

bool HlsSessions::hasEnded(const QString& sessionId) const
{
    const auto it = m_sessions.find(sessionId);
    // An unknown or reaped id counts as ended, so a caller waiting for the session does not wait
    // for something that cannot come.
    return it == m_sessions.end() || it->second.ended;
}

QByteArray HlsSessions::playlist(const QString& sessionId)
{
    const auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end())
        return {};
    it->second.lastUse.restart();
    QFile file(it->second.directory->filePath(kPlaylistName));
    if (!file.open(QIODevice::ReadOnly))
        return {};

    // ffmpeg names files relative to the playlist; here they are served by query instead, as
    // go2rtc does (hls/segment.ts?id=...), relative to /api/hls/playlist.m3u8.
    static const QRegularExpression segmentName(QStringLiteral("^segment(\\d+)\\.(ts|m4s)$"));
    const QByteArray query = "?id=" + sessionId.toLatin1();
    QByteArray out;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("#EXT-X-MAP:")) {
            const QByteArray initUri = "\"init.mp4" + query + '"';
            out += QByteArray(line).replace(QByteArray("\"init.mp4\""), initUri) + '\n';
            continue;
        }
        const QRegularExpressionMatch match = segmentName.match(QString::fromLatin1(line));
        if (match.hasMatch()) {
            // The number moves from the name to the query: for session ab3, "segment12.ts" becomes
            // "segment.ts?id=ab3&n=12".
            out += "segment." + match.captured(2).toLatin1() + query + "&n=" + match.captured(1).toLatin1() + '\n';
            continue;
        }
        if (!line.isEmpty())
            out += line + '\n';
    }
    return out;
}

QByteArray HlsSessions::file(const QString& sessionId, const QString& name)
{
    // Only names this server itself produces: the request cannot reach outside the folder.
    static const QRegularExpression allowed(QStringLiteral("^(init\\.mp4|segment\\d+\\.(ts|m4s))$"));
    const auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end() || !allowed.match(name).hasMatch())
        return {};
    it->second.lastUse.restart();
    QFile file(it->second.directory->filePath(name));
    // Because of delete_segments, a player that lags behind can ask for a segment already removed;
    // it gets the same empty result as an unknown session.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void HlsSessions::reapIdleSessions()
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second.lastUse.elapsed() > m_idleLimitMs) {
            // The process must end before the entry is erased, since erasing destroys the
            // QTemporaryDir and with it the folder ffmpeg writes to.
            end(it->second);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void HlsSessions::end(Session& session)
{
    if (!session.process)
        return;
    // Disconnected first, so that finished, emitted from within waitForFinished, no longer reaches
    // the handlers. The waits block the calling thread, for up to 4 s in all if ffmpeg ignores
    // SIGTERM.
    session.process->disconnect(this);
    if (session.process->state() != QProcess::NotRunning) {
        session.process->terminate();
        if (!session.process->waitForFinished(2000)) {
            session.process->kill();
            session.process->waitForFinished(2000);
        }
    }
    session.process->deleteLater();
    session.process = nullptr;
}
