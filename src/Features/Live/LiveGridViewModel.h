#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

#include "Config/CameraConfig.h"
#include "Data/CameraStatus.h"
#include "Services/LiveGridTile.h"

class ActiveCameraStore;
class Go2rtcClient;
class FrameFetchCoordinator;
class LocalRuntime;
class PowerAwareStreamingPolicy;

// The state behind the live grid: one tile per camera with its last frame and status, the camera
// whose player is open, whether go2rtc answers, and the refresh loop that keeps the frames fresh
// while the grid is on screen.
//
// The loop: a pass, then a wait, then the next pass. A pass rebuilds the tiles, asks go2rtc
// whether it is up, fetches one frame per camera (at most three at a time, through the frame-fetch
// coordinator, which decodes each frame at the tile's size on its own thread), applies the results
// and hands the tiles to the widget publisher. A camera turns offline on its second failed fetch in a row and online on
// its next success. The wait is the document's refresh period (never under 2000 ms), stretched by
// the battery saver; while the screen is locked and pause-on-lock is on, nothing is fetched and the
// loop looks again every second.
//
// A camera that the Focus filter or a privacy schedule pauses (`enabled` false in the runtime
// list) has a "disabled" tile without a picture: no frame is fetched for it, no thumbnail written.
//
// Main thread only. The loop belongs to the model: destroying the model ends it, and a pass still
// under way then drops its results.
class LiveGridViewModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LiveGridViewModel)
    Q_PROPERTY(QList<LiveGridTile> tiles READ tiles NOTIFY tilesChanged)
    Q_PROPERTY(std::optional<CameraConfig> selectedCamera READ selectedCamera NOTIFY selectedCameraChanged)
    Q_PROPERTY(bool go2rtcOnline READ go2rtcOnline NOTIFY go2rtcOnlineChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY tilesChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)

public:
    using Tile = LiveGridTile;

    static constexpr double FrameTimeout = 5.0;
    static constexpr int MaxConcurrentFetches = 3;
    static constexpr int MinimumPeriodMs = 2000;
    static constexpr int LockedRecheckMs = 1000;
    // Periods above a day are cut to a day.
    static constexpr qint64 MaximumWaitMs = 24LL * 60 * 60 * 1000;

    // Everything the model reads and calls, so that tests can hand it fakes. sourcesFor() builds
    // the application's from the runtime hub.
    struct Sources
    {
        // The runtime camera list (document order; paused cameras have `enabled` false).
        std::function<QList<CameraConfig>()> runtimeCameras;
        // The document's refreshSnapshotMs.
        std::function<qint64()> refreshSnapshotMs;
        // The health monitor's last statuses and its server flag. Nothing else makes a tile or the
        // server show online while the health monitor says offline; once it has checked, nothing
        // else shows the server offline either (a pass may still mark a tile offline).
        std::function<QHash<QString, CameraStatus>()> cameraStatuses;
        std::function<bool()> healthGo2rtcOnline;
        // Whether the health monitor has published a check; until then its server flag says
        // nothing, and the supervisor's readiness or a pass's answer may show the server online.
        // None: never.
        std::function<bool()> healthChecked;
        // The go2rtc supervisor's API-ready flag, and where the model hears that it changed
        // (`changed` runs on `context`'s thread): until the health monitor has checked, the header
        // follows it at once, not at the next pass. None: at the next pass.
        std::function<bool()> apiReady;
        std::function<void(QObject* context, std::function<void()> changed)> watchApiReady;
        // The runtime hub's start-up error text (empty: none).
        std::function<QString()> bootstrapError;
        // go2rtc's "is it up" check; `done` runs once on `context`'s thread.
        std::function<void(QObject* context, std::function<void(bool up)> done)> isUp;
        // One JPEG frame of a camera, or nothing; `done` runs once on `context`'s thread.
        std::function<void(const QString& cameraId, double timeout, QObject* context,
            std::function<void(std::optional<QByteArray> jpeg)> done)>
            fetchFrame;
        // Where fetchFrame may deliver its answers: the frame then goes to a decoder from there,
        // and only the decoded image reaches the UI thread. None: answers come to the model.
        QObject* frameContext = nullptr;
        // One frame of a camera already decoded to cover `size` (a null image when none came);
        // `done` runs once on `context`'s thread. When set it is used instead of fetchFrame: the
        // application's goes through the frame-fetch coordinator, which fetches and decodes on
        // its own thread.
        std::function<void(const QString& cameraId, double timeout, QSize size, QObject* context,
            std::function<void(QImage image)> done)>
            fetchImage;
        // The widget publisher's publishFromTiles.
        std::function<void(const QList<LiveGridTile>& tiles)> publishTiles;
        // Records a "player_opened"/"player_closed" event; failures are the callee's to swallow.
        std::function<void(const QString& type, const QString& cameraId)> logEvent;
        // Lock, battery and Low Power state; none = mains power, unlocked.
        PowerAwareStreamingPolicy* power = nullptr;
        // Where the open player's camera is recorded; may be none.
        ActiveCameraStore* activeCamera = nullptr;
    };

    // The application's sources: the hub's camera service, health monitor, supervisor, client and
    // start-up error; the given coordinator, power policy and active-camera store; the shared
    // media database for the player events and the widget publisher, both written off the UI
    // thread, in order.
    static Sources sourcesFor(LocalRuntime* runtime, PowerAwareStreamingPolicy* power,
        FrameFetchCoordinator* coordinator, ActiveCameraStore* activeCamera);

    explicit LiveGridViewModel(Sources sources, QObject* parent = nullptr);

    // The application's isUp: go2rtc's server check made from `networkContext`'s thread (the
    // frame-fetch coordinator's), so that its HTTP exchange stays off the UI thread; `done` runs
    // once on `context`'s thread.
    static void checkServer(
        const Go2rtcClient& client, QObject* networkContext, QObject* context, std::function<void(bool up)> done);

    // The application's fetchImage: one frame through the coordinator, decoded there to cover
    // `size`; `done` runs once on `context`'s thread with the image (null when none came).
    static void fetchThroughCoordinator(FrameFetchCoordinator* coordinator, const Go2rtcClient& client,
        const QString& cameraId, double timeout, QSize size, QObject* context, std::function<void(QImage)> done);

    // The application's publishTiles: WidgetPublisher::publishFromTiles on a writer thread of its
    // own (one at a time, in order, a waiting one replaced by a newer one); and the wait for it.
    static void publishToWidget(const QList<LiveGridTile>& tiles);
    static void waitForWidgetPublications();
    ~LiveGridViewModel() override;

    const QList<LiveGridTile>& tiles() const { return m_tiles; }
    const std::optional<CameraConfig>& selectedCamera() const { return m_selectedCamera; }
    bool go2rtcOnline() const { return m_go2rtcOnline; }
    QString statusMessage() const { return m_statusMessage; }
    int onlineCount() const;

    // The size in device pixels a tile shows its frame at; frames are decoded to cover it.
    void setFrameSize(QSize deviceSize) { m_frameSize = deviceSize; }
    QSize frameSize() const { return m_frameSize; }

    // Rebuilds the tiles and (re)starts the refresh loop; the first pass begins at once.
    void start();
    // Ends the loop (the screen left); a pass under way drops its results.
    void stopRefreshing();
    bool isRefreshing() const { return m_loopRunning; }

    // One pass; `done` runs when it has ended (also when it was cut short by stopRefreshing()).
    void refresh(std::function<void()> done = {});

    // Tiles from the runtime camera list and the health statuses, keeping the images and fail
    // counts of cameras that stay; also refreshes go2rtcOnline and statusMessage.
    void rebuildTiles();

    void openPlayer(const CameraConfig& camera);
    void closePlayer();

    // The wait after a pass: the period raised to 2000 ms, times the battery-saver factor.
    static qint64 nextDelayMs(qint64 refreshSnapshotMs, bool batterySaverEnabled, bool onBattery, bool lowPowerMode);

    // What one fetch means for its tile (the offline rule): a decoded image makes it online with
    // a count of 0; otherwise the count grows by one and the tile turns offline from 2 on (below
    // that its status is left alone).
    struct FetchResult
    {
        QString id;
        QImage image;
        std::optional<CameraStatus> status;
        int failCount = 0;
    };
    static FetchResult fetchOutcome(const QString& id, int failCount, const QImage& decoded);

signals:
    void tilesChanged();
    void selectedCameraChanged();
    void go2rtcOnlineChanged(bool online);
    void statusMessageChanged(const QString& message);
    void isRefreshingChanged(bool refreshing);
    // A pass has ended (after publishing, or after finding go2rtc down).
    void passFinished();

private:
    struct Pass;

    void runLoopStep(quint64 generation);
    void scheduleLoopStep(quint64 generation, qint64 delayMs);
    qint64 currentNextDelay() const;
    void fetchNext(const std::shared_ptr<Pass>& pass);
    void finishFetch(const std::shared_ptr<Pass>& pass, FetchResult result);
    void applyPass(const std::shared_ptr<Pass>& pass);
    void endPass(const std::shared_ptr<Pass>& pass);
    void setTiles(QList<LiveGridTile> tiles);
    void setGo2rtcOnline(bool online);
    // Whether the health monitor's server flag decides if the server shows online.
    bool healthDecides() const;
    // Whether the header shows the server online: the health monitor's flag once it decides, the
    // supervisor's readiness before that; the tray reads the same.
    bool serverVerdict() const;
    void setStatusMessage(const QString& message);
    void setLoopRunning(bool running);

    Sources m_sources;
    QList<LiveGridTile> m_tiles;
    std::optional<CameraConfig> m_selectedCamera;
    bool m_go2rtcOnline = false;
    QString m_statusMessage;
    QSize m_frameSize { 640, 400 };

    bool m_loopRunning = false;
    // Bumped by start() and stopRefreshing(): a loop step of an older generation does not go on.
    quint64 m_generation = 0;
    QTimer m_loopTimer;
    std::shared_ptr<Pass> m_currentPass;
};
