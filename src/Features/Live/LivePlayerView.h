#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "Config/CameraConfig.h"
#include "Features/Live/LiveStreamView.h"

class ClipService;
class OnvifPTZService;
class PTZControlOverlay;
class QLabel;
class RoundSymbolButton;
class SnapshotService;

// The single-camera player shown over the grid: the camera's name and location, a row of round
// buttons (mute, hold-to-talk, pin to a floating window, snapshot, 15-second clip, close), the
// live picture with the PTZ pad for PTZ cameras, and short messages that clear themselves after
// 2.5 s. Snapshots and clips are made by the runtime's media services.
//
// Once closed (close or pin), nothing more is written into the view: a snapshot or clip still
// running finishes and is stored, but its message is dropped.
class LivePlayerView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LivePlayerView)

public:
    static constexpr int ClipSeconds = 15;
    static constexpr int FlashMs = 2500;

    static inline const QString SnapshotSavedText = QStringLiteral("Snapshot salvo");
    static inline const QString ClipStartedText = QStringLiteral("Gravando 15s…");
    static inline const QString ClipSavedText = QStringLiteral("Clipe salvo");
    static inline const QString TalkNeedsWebRTCText = QStringLiteral("Talk-back exige WebRTC (HLS ativo).");
    static inline const QString TalkAvailableTip = QStringLiteral("Segure para falar");
    static inline const QString TalkUnavailableTip = QStringLiteral("Talk-back indisponível");

    struct Services
    {
        // None: the runtime hub's (LocalRuntime::shared()).
        SnapshotService* snapshots = nullptr;
        ClipService* clips = nullptr;
        // None: OnvifPTZService::shared().
        OnvifPTZService* ptz = nullptr;
        LiveStreamView::Options stream;
        // Moves the camera to a floating window (the picture-in-picture manager fills this in).
        std::function<void(const CameraConfig&)> pin;
        int flashMs = FlashMs;
    };

    LivePlayerView(const CameraConfig& camera, std::function<void()> onClose, QWidget* parent = nullptr);
    LivePlayerView(
        const CameraConfig& camera, std::function<void()> onClose, Services services, QWidget* parent = nullptr);

    CameraConfig camera() const { return m_camera; }
    bool isBusy() const { return m_isBusy; }
    std::optional<QString> message() const { return m_message; }
    bool isMuted() const { return m_isMuted; }
    bool isTalking() const { return m_isTalking; }
    bool webRTCAvailable() const { return m_webRTCAvailable; }
    bool talkEnabled() const { return m_webRTCAvailable; }

    // "mute", "talk", "pin", "snapshot", "clip", "close".
    RoundSymbolButton* button(const QString& name) const;
    LiveStreamView* streamView() const { return m_stream; }
    PTZControlOverlay* ptzOverlay() const { return m_ptz; }
    QLabel* messageLabel() const { return m_messageLabel; }

    void flash(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildHeader(QWidget* header);
    void buildVideoArea();
    void layoutVideoArea();
    void setMuted(bool muted);
    void setTalking(bool talking);
    void setBusy(bool busy);
    void setWebRTCAvailable(bool available);
    void talkGestureChanged();
    void refreshTalkButton();
    void takeSnapshot();
    void takeClip();
    void close();

    CameraConfig m_camera;
    std::function<void()> m_onClose;
    Services m_services;
    bool m_isBusy = false;
    std::optional<QString> m_message;
    bool m_isMuted = true;
    bool m_isTalking = false;
    bool m_webRTCAvailable = true;
    bool m_closed = false;
    bool m_talkPressed = false;

    RoundSymbolButton* m_mute = nullptr;
    RoundSymbolButton* m_talk = nullptr;
    RoundSymbolButton* m_pin = nullptr;
    RoundSymbolButton* m_snapshot = nullptr;
    RoundSymbolButton* m_clip = nullptr;
    RoundSymbolButton* m_close = nullptr;
    QWidget* m_videoArea = nullptr;
    LiveStreamView* m_stream = nullptr;
    PTZControlOverlay* m_ptz = nullptr;
    QLabel* m_messageLabel = nullptr;
};
