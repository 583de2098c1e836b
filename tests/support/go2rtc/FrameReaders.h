#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QProcess;

// The frames of /api/frame.jpeg, as go2rtc serves them: while a stream has frame requests, one
// ffmpeg per stream decodes its source continuously and writes JPEGs to a pipe at a few frames
// per second; a request is answered from the newest of them. Starting ffmpeg and opening the
// source takes seconds, far longer than a client waits for a frame, so only the first request
// of a stream pays for it. A reader nobody asked for in a while ends, and so does one whose
// source breaks; the next request starts a new one.
class FrameReaders final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FrameReaders)

public:
    // Called once per request: a JPEG, or an empty one and why there is none.
    using Callback = std::function<void(const QByteArray& jpeg, const QByteArray& failure)>;

    FrameReaders(QString ffmpegPath, int idleLimitMs, QObject* parent = nullptr);
    ~FrameReaders() override;

    // Answers with the stream's newest frame when it is fresh, otherwise with the next one.
    void requestFrame(const QString& streamId, const QString& sourceUrl, Callback done);

    // The length of the complete JPEG at the start of `data`; 0 while it is incomplete, -1 when
    // `data` does not start with one.
    static qsizetype completeJpegLength(const QByteArray& data);

private:
    struct Reader
    {
        QProcess* process = nullptr;
        QByteArray pending; // ffmpeg's output not yet split into frames
        QByteArray latest;
        QElapsedTimer latestAge;
        QElapsedTimer lastRequest;
        QList<Callback> waiters;
        QDeadlineTimer waitLimit; // for the oldest waiter
        QByteArray errorText; // the tail of ffmpeg's standard error
    };

    void startReader(const QString& streamId, const QString& sourceUrl);
    void readFrames(const QString& streamId, QProcess* process);
    void readErrors(const QString& streamId, QProcess* process);
    void readerEnded(const QString& streamId, QProcess* process, const QByteArray& why);
    void check();
    // Ends the reader's ffmpeg and answers its waiters with `failure`; the caller erases it.
    void end(Reader& reader, const QByteArray& failure);
    Reader* find(const QString& streamId, QProcess* process);

    QString m_ffmpegPath;
    int m_idleLimitMs;
    std::map<QString, std::unique_ptr<Reader>> m_readers; // by stream id
    QTimer m_checks;
};
