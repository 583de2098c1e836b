#pragma once

#include <functional>

#include <QList>
#include <QPointer>
#include <QWidget>

#include "Config/CameraConfig.h"
#include "Features/Live/LiveGridViewModel.h"

class ActiveCameraStore;
class CameraService;
class CameraTileView;
class EventBus;
class FrameFetchCoordinator;
class LocalRuntime;
class PowerAwareStreamingPolicy;
class QLabel;
class QPushButton;

// The camera grid of the panel's first module: a status bar (server state, "N/M online", the
// start-up error), the tiles in as many columns as AppGridLayout picks (no scrolling: rows that do
// not fit are cut off), or, without cameras, an invitation to set one up. A click on a tile opens
// that camera's player in a layer above the grid (a dimmed backdrop; a click on it closes the
// player). The screen owns its view model: it starts the refresh loop when it is shown and ends it
// when it is hidden, rebuilds the tiles when the camera document changes or the privacy policy
// changes ("ostrelPrivacyPolicyDidChange"), and opens a camera's player on "ostrelOpenCamera".
//
// Build a new one each time the panel expands and destroy it when the panel collapses: a collapse
// does not close the player, so the next grid opens the active camera's player again.
class LiveGridView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LiveGridView)

public:
    static constexpr int Spacing = 8;
    // Left and right padding of the status bar: the dot (7 high, at the top) stays inside the
    // module's corner of radius 16.
    static constexpr int StatusBarInset = 10;
    static constexpr int MinimumTileHeight = 90;
    static constexpr double TileAspect = 1.6;
    static constexpr int PlayerInset = 20;

    // The application's objects the grid uses beside the runtime hub and its camera service.
    struct Environment
    {
        // "ostrelPrivacyPolicyDidChange" and "ostrelOpenCamera" arrive here.
        EventBus* bus = nullptr;
        // Lock, battery and Low Power state for the refresh loop; none = mains, unlocked.
        PowerAwareStreamingPolicy* power = nullptr;
        // Required: the process's frame-fetch coordinator.
        FrameFetchCoordinator* coordinator = nullptr;
        // The camera whose player is open; read when the grid is shown.
        ActiveCameraStore* activeCamera = nullptr;
    };

    // What the screen reads and calls, as functions (the constructor above builds them); for
    // tests and for hosts that have no runtime hub.
    struct Bindings
    {
        LiveGridViewModel::Sources model;
        std::function<QString()> bootstrapError;
        std::function<void()> requestOnboarding;
        // The document's cameras (all, stored values), for the open-camera rule.
        std::function<QList<CameraConfig>()> documentCameras;
        EventBus* bus = nullptr;
    };

    // The application's grid. `runtime` and `cameraService` (the hub's) are required and must
    // outlive the view.
    LiveGridView(
        LocalRuntime* runtime, CameraService* cameraService, Environment environment, QWidget* parent = nullptr);
    explicit LiveGridView(Bindings bindings, QWidget* parent = nullptr);
    ~LiveGridView() override;

    LiveGridViewModel* viewModel() const { return m_model; }

    // What "Fixar (PiP)" does with a tile's camera (the picture-in-picture manager). Without one
    // the tiles' menus do not offer it.
    void setPinHandler(std::function<void(const CameraConfig&)> pin);

    // The open-camera rule: the first tile with that id (its runtime copy), else the first
    // document camera with it, else nothing.
    void openCamera(const QString& cameraId);

    // Reactions the application constructor wires to the hub's signals.
    void documentDidChange();
    void bootstrapErrorDidChange();
    void handleEvent(const QString& name, const QVariantMap& userInfo);

    // The player shown for the selected camera, or none.
    QWidget* playerWidget() const { return m_player; }
    QList<CameraTileView*> tileViews() const { return m_tileViews; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildStatusBar();
    void buildEmptyState();
    void buildPlayerLayer();
    // The one place the player screen is made; `onClose` is wired to the view model here.
    QWidget* makePlayer(const CameraConfig& camera);

    void syncTiles();
    void syncStatusBar();
    void syncPlayer();
    void layoutContent();

    Bindings m_bindings;
    LiveGridViewModel* m_model = nullptr;
    std::function<void(const CameraConfig&)> m_pin;

    QWidget* m_statusBar = nullptr;
    QWidget* m_statusDot = nullptr;
    QLabel* m_serverLabel = nullptr;
    QLabel* m_countLabel = nullptr;
    QLabel* m_messageSeparator = nullptr;
    QLabel* m_messageLabel = nullptr;

    QWidget* m_grid = nullptr;
    QList<CameraTileView*> m_tileViews;

    QWidget* m_emptyState = nullptr;
    QPushButton* m_setupButton = nullptr;
    QLabel* m_emptyError = nullptr;

    QWidget* m_playerLayer = nullptr;
    QPointer<QWidget> m_player;
    QString m_playerCameraId;
};
