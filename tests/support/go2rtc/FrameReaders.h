#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

class QProcess;

// The size a frame request asks for, as go2rtc reads it: "width" (or "w") and "height" (or "h")
// in pixels. Given one, the other follows the picture's proportions; given none, the frame keeps
// its size.
struct FrameScale
{
    int width = 0;
    int height = 0;

    bool isSet() const { return width > 0 || height > 0; }
    // The size of a `source`-sized frame scaled as asked.
    QSize applyTo(QSize source) const;
};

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

    // Answers with the stream's newest frame when it is fresh, otherwise with the next one,
    // scaled as asked (as go2rtc, which re-encodes the frame at that size).
    void requestFrame(const QString& streamId, const QString& sourceUrl, FrameScale scale, Callback done);

    // `jpeg` decoded at the size `scale` gives and encoded again; empty when it does not decode.
    static QByteArray scaled(const QByteArray& jpeg, FrameScale scale);

    // The length of the complete JPEG at the start of `data`; 0 while it is incomplete, -1 when
    // `data` does not start with one.
    static qsizetype completeJpegLength(const QByteArray& data);

private:
    struct Reader
    {
        QProcess* process = nullptr;
        QByteArray pending; // ffmpeg's output not yet split into frames
        QByteArray latest;
        quint64 latestNumber = 0; // counts the frames read
        QElapsedTimer latestAge;
        // The newest frame at the size last asked for, so that requests for the same size in one
        // frame's time (the motion passes of many clients) scale it once.
        QByteArray scaledLatest;
        quint64 scaledNumber = 0;
        QSize scaledSize;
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
    // How long a request may wait for the reader's next frame: longer for its first.
    static int frameLimitMs(const Reader& reader);
    // The stream's newest frame, `jpeg`, scaled as asked.
    QByteArray scaledLatest(const QString& streamId, const QByteArray& jpeg, FrameScale scale);

    QString m_ffmpegPath;
    int m_idleLimitMs;
    std::map<QString, std::unique_ptr<Reader>> m_readers; // by stream id
    QTimer m_checks;
};
