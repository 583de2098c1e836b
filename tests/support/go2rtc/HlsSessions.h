#pragma once

#include <map>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QProcess;
class QTemporaryDir;

// HLS for /api/stream.m3u8: one ffmpeg per stream copies the source into a playlist and
// segments in a private temporary folder; players that come while it is live share it, a player
// that comes after the source stopped sending gets a new one. A session nobody asked for in a while is ended, so an
// abandoned player costs nothing.
class HlsSessions final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HlsSessions)

public:
    explicit HlsSessions(QString ffmpegPath, QObject* parent = nullptr);
    ~HlsSessions() override;

    // The id of the live session of this stream, started when there is none.
    QString sessionFor(const QString& streamId, const QString& sourceUrl, bool fragmentedMp4);
    bool exists(const QString& sessionId) const;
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
        bool retired = false; // went stale once: no new player joins it
    };

    bool isStale(const Session& session) const;
    void reapIdleSessions();
    void end(Session& session);

    QString m_ffmpegPath;
    std::map<QString, Session> m_sessions; // by session id
    QTimer m_reaper;
};
