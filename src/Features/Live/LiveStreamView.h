#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QMediaPlayer>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "Features/Live/WebRTCSurface.h"

class PowerAwareStreamingPolicy;
class QAudioOutput;
class QLabel;

class QStackedLayout;
class HlsVideoView;
class QVideoSink;

// One camera's live picture. It starts with the WebRTC page (low latency, camera audio,
// talk-back) and falls back to go2rtc's HLS playlist in a media player when WebRTC has not
// started playing 4.5 s after its page sent its offer, at its first failure, when its video has
// not advanced for 5 s while playing, or at once when the web engine cannot run in this process.
// The web engine's own start (the window made an OpenGL one, the engine loaded, the page loaded and
// its offer made) is not counted in those 4.5 s: a machine that is busy or starts the engine cold
// gives it up to 20 s of its own before HLS is used. While the screen is locked and the pause-on-lock
// switch is on it shows a lock message instead and plays nothing.
//
// HLS is watched: a player that fails, ends, or shows no new picture for a while is released and a
// new one made after a pause of seconds (1 s, growing to 5 s), for as long as the view is shown, so
// the picture comes back when the camera does. Once a picture was lost the area says
// "Reconectando…" until one is back; a picture that stands still for 5 s counts as lost for the
// person at once (as a stalled WebRTC one does), while its player is given until the stall limit
// to go on by itself.
//
// It tells its owner whether WebRTC is available (talk-back needs it), hands out the HLS player
// when it makes one, and passes on talk-back failures. Main thread only.
class LiveStreamView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LiveStreamView)

public:
    enum class Mode { webrtc, hls };

    // From the page's offer to its first track: the answer and the connection.
    static constexpr int FallbackDelayMs = 4500;
    // From the view's start to the page's offer: the web engine's cold start and the page's own
    // (its offer and candidates), which on a busy machine alone can take longer than 4.5 s.
    static constexpr int EngineStartLimitMs = 20000;
    // A playing WebRTC picture whose decoded frames have not grown for this long has failed.
    static constexpr int StallLimitMs = 5000;
    // An HLS player's first picture, and a new picture after that, must come within these.
    static constexpr int HlsFirstPictureLimitMs = 30000;
    static constexpr int HlsStallLimitMs = 10000;
    // An HLS picture that no new one follows within this stands still: the area says
    // "Reconectando…" (the player is kept until HlsStallLimitMs).
    static constexpr int HlsStillPictureLimitMs = StallLimitMs;
    // The first pause before a new HLS player; each further one doubles, up to 5 times this.
    static constexpr int HlsRetryDelayMs = 1000;
    static inline const QString PausedText = QStringLiteral("Pausado (tela bloqueada)");
    static inline const QString ReconnectingText = QStringLiteral("Reconectando…");
    // The first web view of a window that is not yet an OpenGL one waits this long at most for the
    // window to be drawn, before and after it is remade, and for the X server to have it at the
    // size Qt gave it (the panel grows in the turn it opens, the window manager carries that out
    // when it gets to it), asking every PlacedPollMs.
    static constexpr int WindowDrawnWaitMs = 1000;
    static constexpr int PlacedPollMs = 20;
    // Said once per process, at the first HLS player made without sound.
    static constexpr const char* NoSoundMessage
        = "no sound server (PulseAudio or PipeWire) and no sound card here: live video plays without sound";

    using WebRTCFactory = std::function<WebRTCSurface*(const QString& cameraId, bool isMuted, bool isTalking)>;

    struct Options
    {
        // The lock state comes from here; none: PowerAwareStreamingPolicy::shared().
        PowerAwareStreamingPolicy* powerPolicy = nullptr;
        int fallbackDelayMs = FallbackDelayMs;
        int engineStartLimitMs = EngineStartLimitMs;
        int stallLimitMs = StallLimitMs;
        int hlsFirstPictureLimitMs = HlsFirstPictureLimitMs;
        int hlsStallLimitMs = HlsStallLimitMs;
        int hlsStillPictureLimitMs = HlsStillPictureLimitMs;
        int hlsRetryDelayMs = HlsRetryDelayMs;
        // Whether HLS failures are watched and retried (tests of the WebRTC/HLS choice without a
        // server turn it off, so the player they look at stays).
        bool watchHls = true;
        // Makes the WebRTC surface (returning none means WebRTC is unavailable); none: the web
        // engine's page (WebEngineSurface).
        WebRTCFactory makeWebRTC;
        // Whether an HLS player gets a sound output, asked at each player; none:
        // SoundServer::canPlaySound().
        std::function<bool()> canPlaySound;
    };

    LiveStreamView(const QString& cameraId, bool isMuted, bool isTalking, QWidget* parent = nullptr);
    LiveStreamView(const QString& cameraId, bool isMuted, bool isTalking, Options options, QWidget* parent = nullptr);
    ~LiveStreamView() override;

    QString cameraId() const { return m_cameraId; }
    bool isMuted() const { return m_isMuted; }
    bool isTalking() const { return m_isTalking; }
    Mode mode() const { return m_mode; }
    bool isPaused() const;
    QMediaPlayer* hlsPlayer() const { return m_hlsPlayer; }
    WebRTCSurface* webRTCSurface() const { return m_webRTC; }
    bool isFallbackPending() const { return m_fallback.isActive(); }
    // Whether the pending fall-back is the bound on the web engine's start (no offer sent yet).
    bool isWaitingForOffer() const { return m_fallback.isActive() && m_waitingForOffer; }
    bool isStallWatchRunning() const { return m_stall.isActive(); }
    // The window is to be remade for the first web view, and the view waits for it to be drawn, or
    // for the X server to have it at its new size, first.
    bool isWaitingForWindow() const;
    // A picture was lost and none is back yet ("Reconectando…" shows).
    bool isReconnecting() const { return m_reconnecting; }
    // A new HLS player is due after a pause.
    bool isHlsRetryPending() const { return m_hlsRetry.isActive() || m_hlsProbing; }
    // Where the HLS player's frames go.
    QVideoSink* videoSink() const;

    // A camera change tries WebRTC again.
    void setCameraId(const QString& cameraId);
    void setMuted(bool muted);
    void setTalking(bool talking);

signals:
    // After the HLS player is made and before it plays.
    void hlsPlayerReady(QMediaPlayer* player);
    // True when WebRTC plays or is tried again; false when the view falls back to HLS.
    void webRTCAvailabilityChanged(bool available);
    void talkError(const QString& message);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void start();
    void stop();
    void switchToHLS();
    void makeHLSPlayer();
    void pausedChanged();
    // Shows what the state asks for: lock message, HLS video, progress, or the WebRTC page.
    void refreshContent();
    void makeWebRTC();
    void windowSwitchStep();
    void removeWebRTC();
    void webRTCStalled();
    void offerSent();
    void fallbackDue();
    // The HLS picture is lost (`reason` for the log): the player goes, a new one comes later.
    void hlsLost(const QString& reason);
    void releaseHLSPlayer();
    void hlsPictureShown();
    // The HLS picture has stood still for hlsStillPictureLimitMs: the person is told.
    void hlsPictureStill();

    QString m_cameraId;
    bool m_isMuted;
    bool m_isTalking;
    Options m_options;
    PowerAwareStreamingPolicy* m_policy;
    Mode m_mode = Mode::webrtc;
    bool m_onScreen = false;
    bool m_wasPaused = false;

    // The WebRTC deadline: first the bound on the engine's start up to the page's offer
    // (m_waitingForOffer), then the deadline for its first track.
    QTimer m_fallback;
    bool m_waitingForOffer = false;
    QTimer m_stall;
    // The first web view of a window that is not yet an OpenGL one comes in steps, each in its own
    // turn of the event loop: the window is drawn, then remade, the new window is drawn, then the
    // web view is made. The timer runs between the steps; while it
    // waits for the new window's drawing its interval is WindowDrawnWaitMs.
    QTimer m_windowSwitch;
    bool m_windowSwitchWaited = false; // waited for a just-shown window to be drawn
    QElapsedTimer m_placedWait;
    QPointer<QMediaPlayer> m_hlsPlayer;
    // Runs while an HLS player is waiting for its next picture.
    QTimer m_hlsWatch;
    // Runs while a shown HLS picture waits for the next one.
    QTimer m_hlsStill;
    QTimer m_hlsRetry;
    int m_hlsRetries = 0; // failed players since the last picture
    // The causes said since the last picture (each once while the tries go on).
    QStringList m_hlsToldCauses;
    // Counts the HLS attempts: a port probe's answer for an older one is dropped.
    quint64 m_hlsAttempt = 0;
    // A probe of go2rtc's port is under way; its answer decides what the failed try says.
    bool m_hlsProbing = false;
    bool m_reconnecting = false;
    QAudioOutput* m_audioOutput = nullptr;
    QPointer<WebRTCSurface> m_webRTC;

    QStackedLayout* m_stack = nullptr;
    QWidget* m_pausedPage = nullptr;
    HlsVideoView* m_videoView = nullptr;
    QWidget* m_progressPage = nullptr;
    QWidget* m_reconnectingPage = nullptr;
    QWidget* m_webRTCPage = nullptr;
};
