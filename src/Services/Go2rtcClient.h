#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QUrl>

// The application's only way of talking to the local go2rtc server over HTTP. A small value,
// copied freely; it keeps no state between calls (beyond the process-wide time of the last API
// answer, lastApiAnswerAgeMs) and never fails: every failure becomes a false answer or an absent
// frame. Requests go through the calling thread's LoopbackHttp (kept-alive
// connections, every answer bounded in size and in total time), and only to a server the go2rtc
// supervisor vouches for (Go2rtcServerTrust).
//
// The asynchronous calls deliver their answer exactly once, on the thread of `context`, unless
// `context` was destroyed first (then the answer is dropped). They may be called from any thread
// that runs an event loop.
class Go2rtcClient
{
public:
    static inline const QUrl DefaultBaseURL = QUrl(QStringLiteral("http://127.0.0.1:1984"));
    static constexpr double DefaultTimeout = 4.0;
    // The largest frame body read: far above a 4K JPEG (a few hundred KB to 2 MB).
    static constexpr qint64 MaxFrameBytes = 8 * 1024 * 1024;
    // The largest body of an API answer read (go2rtc's JSON answers are a few KB).
    static constexpr qint64 MaxApiBodyBytes = 256 * 1024;

    explicit Go2rtcClient(QUrl baseURL = DefaultBaseURL, double timeout = DefaultTimeout);

    QUrl baseURL() const { return m_baseURL; }
    double timeout() const { return m_timeout; }

    // Whether the go2rtc API answers: any HTTP answer on "api" within 0.8 s, else a TCP probe
    // of 127.0.0.1:1984 bounded by 0.4 s.
    void isUp(QObject *context, std::function<void(bool up)> done) const;

    // How long ago (milliseconds, monotonic) any client of this process got an HTTP answer on
    // "api" under `baseURL` in isUp; nothing when none ever did. Lets a periodic check take a
    // fresh answer another caller already got instead of asking the server once more.
    static std::optional<qint64> lastApiAnswerAgeMs(const QUrl &baseURL);

    // One JPEG frame of the camera (go2rtc stream name = camera id), or nothing. `timeout` in
    // seconds bounds the whole transfer; without one the client's own timeout applies. A body
    // over MaxFrameBytes is abandoned at the limit.
    void fetchFrame(const QString &cameraId, std::optional<double> timeout, QObject *context,
                    std::function<void(std::optional<QByteArray> jpeg)> done) const;

    // The same frame scaled by go2rtc to `width` pixels across (its height in proportion) before
    // it is sent: ".../api/frame.jpeg?src=<id>&width=<width>&_=<seconds>". go2rtc encodes every
    // frame it serves anyway, so a small one costs it nothing more and spares the receiver the
    // reading and decoding of a full picture. A width of 0 or less asks for the full frame.
    void fetchFrame(const QString &cameraId, std::optional<double> timeout, int width, QObject *context,
                    std::function<void(std::optional<QByteArray> jpeg)> done) const;

    // The HLS playlist URL of the camera, for a media player: .../api/stream.m3u8?src=<id>&mp4=
    QUrl streamHlsURL(const QString &cameraId) const;

private:
    QUrl m_baseURL;
    double m_timeout;
};
