#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QRect>

#include "Config/CameraConfig.h"
#include "Features/Live/LiveStreamView.h"

class QMediaPlayer;
class QSettings;
class QScreen;
class PiPWindow;

// One camera floating in a small frameless window of its own (named after the camera; moved by
// dragging the picture, and always dropped whole on a screen; resized by the grip in its
// bottom-right corner),
// above other windows, on every virtual desktop (and back on all of them whenever something puts it
// on one), never taking the focus. It shows the camera's
// live stream muted, with a mute and a close control. Its frame is kept per camera under
// "ostrel.pip.frame.<id>" as {x, y, w, h} (Qt's screen coordinates, origin top-left), written on
// every move and resize and when it closes. However it closes (its close control, the window
// manager's close button, the manager), the frame is saved, the stream stopped and `onClose`
// called exactly once.
class PiPWindowController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PiPWindowController)

public:
    static constexpr QSize DefaultSize { 360, 220 };
    static constexpr QSize MinimumSize { 240, 140 };
    static constexpr int EdgeInset = 24;
    static inline const QString FrameKeyPrefix = QStringLiteral("ostrel.pip.frame.");

    // `settings` keeps the frames (not owned); `streamOptions` are handed to the stream view.
    PiPWindowController(const CameraConfig& camera, QSettings* settings, LiveStreamView::Options streamOptions,
        std::function<void(const QString& cameraId)> onClose, QObject* parent = nullptr);
    ~PiPWindowController() override;

    const CameraConfig& camera() const { return m_camera; }
    QWidget* window() const;
    LiveStreamView* streamView() const;
    QMediaPlayer* player() const { return m_player; }
    bool isMuted() const;
    void setMuted(bool muted);

    // Shows the window and brings it forward without taking the focus.
    void present();
    // Hides it and pauses an HLS player; resume() undoes both.
    void pause();
    void resume();
    void close();

    // The stored frame of a camera, when it is a record of four numbers.
    static std::optional<QRect> restoredFrame(QSettings& settings, const QString& cameraId);
    // Where a window opens: the stored frame when a screen shows it (moved onto the main screen's
    // available area otherwise, its size kept), else 360 × 220 in the main screen's bottom-right
    // corner, 24 in from the edges.
    static QRect initialFrame(
        const std::optional<QRect>& stored, const QRect& mainAvailable, const QList<QRect>& screensAvailable);
    // Where a window dropped at `frame` is put: moved, its size kept, to lie whole within the
    // available area of the screen under its centre (else of the screen that shows most of it,
    // else of the main screen).
    static QRect onScreen(const QRect& frame, const QList<QRect>& screensAvailable, const QRect& mainAvailable);

private:
    friend class PiPWindow;
    void persistFrame();
    void windowClosed();
    void stopPlayer();

    CameraConfig m_camera;
    QSettings* m_settings;
    std::function<void(const QString&)> m_onClose;
    QPointer<PiPWindow> m_window;
    QPointer<QMediaPlayer> m_player;
    bool m_closed = false;
};
