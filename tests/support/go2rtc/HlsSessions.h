#pragma once

#include <map>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QProcess;
class QTemporaryDir;

// HLS for /api/stream.m3u8, as go2rtc serves it: every playlist request starts a session of its
// own, one ffmpeg that copies the source from where it is now into a playlist and segments in a
// private temporary folder. A session nobody asked for in a while is ended with its ffmpeg, so an
// abandoned player costs nothing.
//
// The session folders are made in `folder` (the one holding the stand-in's configuration), which
// belongs to whoever started the stand-in: a stand-in killed before it could remove them (SIGKILL
// from a test's clean-up or from the supervisor past its grace) leaves them there, to go with that
// folder, rather than in the system's temporary folder for good.
//
// Shared (OSTREL_STANDIN_HLS_SHARED=1, for tests that open hundreds of players): players of a
// stream share its live session instead; one that comes after the playlist stood still for 4 s
// (the source stopped sending) gets a new session, and the stale one is never handed out again.
class HlsSessions final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HlsSessions)

public:
    HlsSessions(QString ffmpegPath, QString folder, int idleLimitMs, bool shared, QObject* parent = nullptr);
    ~HlsSessions() override;

    // Starts a new session of the stream and returns its id; shared: the stream's live session
    // when it has one.
    QString sessionFor(const QString& streamId, const QString& sourceUrl, bool fragmentedMp4);
    // The session is in use (a player waits for its first segment): not idle.
    void keep(const QString& sessionId);
    // Whether ffmpeg has written a playlist with at least one segment.
    bool isPlayable(const QString& sessionId) const;
    // Whether the session's ffmpeg has ended (the source failed or went away).
    bool hasEnded(const QString& sessionId) const;
    // The media playlist with its URIs pointing at /api/hls/... of this server.
    QByteArray playlist(const QString& sessionId);
    // A file of the session: "init.mp4" or "segment<n>.ts|m4s"; empty when there is none.
    QByteArray file(const QString& sessionId, const QString& name);

private:
    struct Session
    {
        QString streamKey;
        std::unique_ptr<QTemporaryDir> directory;
        QProcess* process = nullptr;
        QElapsedTimer lastUse;
        bool ended = false;
        bool retired = false; // shared: went stale once, no new player joins it
    };

    bool isStale(const Session& session) const;

    void reapIdleSessions();
    void end(Session& session);

    QString m_ffmpegPath;
    QString m_folder;
    int m_idleLimitMs;
    bool m_shared;
    std::map<QString, Session> m_sessions; // by session id
    QTimer m_reaper;
};
