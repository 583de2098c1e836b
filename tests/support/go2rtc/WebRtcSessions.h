#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

// go2rtc's WebRTC answers, made with GStreamer's webrtcbin: the stream's RTSP source (H.264) is
// sent to the browser without re-encoding, and audio the browser sends (talk-back) is received,
// decoded and written to a file.
//
// One session per peer connection. A later offer of the same peer connection (same ICE user
// fragment) is a renegotiation and is applied to its session, as a browser expects: go2rtc keeps
// the connection, so adding a microphone track does not start over.
//
// Host candidates: 127.0.0.1 is given to the ICE agent as a local address (libnice leaves out
// loopback interfaces by itself), so a browser started with --allow-loopback-in-peer-connection
// connects over loopback alone.
class WebRtcSessions final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebRtcSessions)

public:
    // `recordDir` (may be empty): every offer and its answer are saved there as offer-<n>.sdp and
    // answer-<n>.sdp, and every audio
    // track received as talkback-<n>.raw (signed 16-bit little-endian, mono, 48 kHz).
    // With `noMedia` the answers are real but carry no video (the browser gets no track). With
    // `stopAfterMs` > 0 a session stops sending video that long after its first frame went out
    // (the connection stays up): a source that stalls.
    explicit WebRtcSessions(QString recordDir, bool noMedia = false, int stopAfterMs = 0, QObject* parent = nullptr);
    ~WebRtcSessions() override;

    // Answers `offer` (SDP text) for the stream `id` read from `source`. `done` gets the answer
    // SDP, or an empty one and the reason.
    void answer(const QString& id, const QString& source, const QByteArray& offer,
        std::function<void(const QByteArray& sdp, const QByteArray& failure)> done);

    struct Session;

private:
    void reap();
    void record(const QString& name, const QByteArray& contents) const;

    QString m_recordDir;
    bool m_noMedia = false;
    int m_stopAfterMs = 0;
    QHash<QByteArray, std::shared_ptr<Session>> m_sessions; // by the offer's ICE user fragment
    QTimer m_reaper;
    int m_offers = 0;
};
