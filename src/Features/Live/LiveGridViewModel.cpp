#include "LiveGridViewModel.h"

#include <algorithm>

#include <QMutex>
#include <QThreadPool>

#include "Common/WorkerThreads.h"
#include "Data/MediaRepository.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/LocalRuntime.h"
#include "Services/ActiveCameraStore.h"
#include "Services/CameraService.h"
#include "Services/ContextCallback.h"
#include "Services/FrameDecoder.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Go2rtcClient.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "Services/WidgetPublisher.h"

namespace {

const QString PlayerOpenedEvent = QStringLiteral("player_opened");
const QString PlayerClosedEvent = QStringLiteral("player_closed");

const LiveGridTile* findTile(const QList<LiveGridTile>& tiles, const QString& id)
{
    const auto it = std::find_if(tiles.cbegin(), tiles.cend(), [&](const LiveGridTile& tile) { return tile.id == id; });
    return it == tiles.cend() ? nullptr : &*it;
}

// One thread: the player events are written in the order they happened, never on the UI thread.
QThreadPool& eventWriter()
{
    static QThreadPool* pool = [] {
        auto* writer = new QThreadPool;
        writer->setMaxThreadCount(1);
        writer->setExpiryTimeout(-1);
        return writer;
    }();
    return *pool;
}

// The widget payload is written on a thread of its own: encoding the thumbnails and the
// synchronous, flushed file writes take tens of milliseconds per pass, which the screen must not
// wait for. One publication at a time, in order; a publication still waiting when a newer one
// arrives is replaced by it (the newer tiles say everything the older ones did).
class WidgetWriter
{
public:
    static WidgetWriter& instance()
    {
        static WidgetWriter* writer = new WidgetWriter;
        return *writer;
    }

    void publish(const QList<LiveGridTile>& tiles)
    {
        QMutexLocker lock(&m_mutex);
        m_pending = tiles;
        if (std::exchange(m_scheduled, true))
            return;
        m_pool.start([this] { drain(); });
    }

    // Blocks until every publication asked for so far is written (tests, shutdown).
    void waitForDone() { m_pool.waitForDone(); }

private:
    WidgetWriter() { m_pool.setMaxThreadCount(1); }

    void drain()
    {
        for (;;) {
            QList<LiveGridTile> tiles;
            {
                QMutexLocker lock(&m_mutex);
                if (!m_pending) {
                    m_scheduled = false;
                    return;
                }
                tiles = std::move(*m_pending);
                m_pending.reset();
            }
            WidgetPublisher::publishFromTiles(tiles);
        }
    }

    QThreadPool m_pool;
    QMutex m_mutex;
    std::optional<QList<LiveGridTile>> m_pending;
    bool m_scheduled = false;
};

}

void LiveGridViewModel::checkServer(
    const Go2rtcClient& client, QObject* networkContext, QObject* context, std::function<void(bool up)> done)
{
    // Bound here, while the caller's context is certainly alive.
    const ContextCallback<bool> answer(context, std::move(done));
    QMetaObject::invokeMethod(
        networkContext,
        [client, networkContext, answer] { client.isUp(networkContext, [answer](bool up) { answer(up); }); },
        Qt::QueuedConnection);
}

void LiveGridViewModel::fetchThroughCoordinator(FrameFetchCoordinator* coordinator, const Go2rtcClient& client,
    const QString& cameraId, double timeout, QSize size, QObject* context, std::function<void(QImage)> done)
{
    FrameFetchCoordinator::Request request;
    request.timeout = timeout;
    request.imageSize = size;
    coordinator->fetchFrame(cameraId, client, request, context,
        [done = std::move(done)](
            std::optional<FrameFetchCoordinator::Frame> frame) { done(frame ? frame->image : QImage()); });
}

void LiveGridViewModel::publishToWidget(const QList<LiveGridTile>& tiles)
{
    WidgetWriter::instance().publish(tiles);
}

void LiveGridViewModel::waitForWidgetPublications()
{
    WidgetWriter::instance().waitForDone();
}

struct LiveGridViewModel::Pass
{
    // (camera id, fail count) of every camera to fetch, in tile order.
    QList<QPair<QString, int>> work;
    qsizetype next = 0;
    int running = 0;
    // In the order the fetches ended.
    QList<FetchResult> results;
    std::function<void()> done;
    bool cancelled = false;
    // Set once the pass has ended; a late call to end it again does nothing.
    bool ended = false;
};

LiveGridViewModel::Sources LiveGridViewModel::sourcesFor(LocalRuntime* runtime, PowerAwareStreamingPolicy* power,
    FrameFetchCoordinator* coordinator, ActiveCameraStore* activeCamera)
{
    Sources sources;
    // The hub lives for the whole process; the grid is built and discarded within it.
    sources.runtimeCameras = [runtime] { return runtime->cameraService()->runtimeCameras(); };
    sources.refreshSnapshotMs = [runtime] { return runtime->cameraService()->document().settings.refreshSnapshotMs; };
    // The one place the grid reads the health monitor's published statuses.
    sources.cameraStatuses = [runtime] { return runtime->healthMonitor()->cameraStatuses(); };
    sources.healthGo2rtcOnline = [runtime] { return runtime->healthMonitor()->go2rtcOnline(); };
    sources.healthChecked = [runtime] { return runtime->healthMonitor()->hasChecked(); };
    sources.apiReady = [runtime] { return runtime->go2rtcManager()->isApiReady(); };
    sources.watchApiReady = [runtime](QObject* context, std::function<void()> changed) {
        QObject::connect(runtime->go2rtcManager(), &Go2rtcProcessManager::isApiReadyChanged, context,
            [changed = std::move(changed)] { changed(); });
    };
    sources.bootstrapError = [runtime] { return runtime->bootstrapError(); };
    sources.isUp = [runtime, coordinator](QObject* context, std::function<void(bool)> done) {
        checkServer(runtime->go2rtcClient(), coordinator, context, std::move(done));
    };
    sources.fetchFrame = [runtime, coordinator](const QString& cameraId, double timeout, QObject* context,
                             std::function<void(std::optional<QByteArray>)> done) {
        coordinator->fetch(cameraId, runtime->go2rtcClient(), timeout, context, std::move(done));
    };
    sources.fetchImage = [runtime, coordinator](const QString& cameraId, double timeout, QSize size, QObject* context,
                             std::function<void(QImage)> done) {
        fetchThroughCoordinator(
            coordinator, runtime->go2rtcClient(), cameraId, timeout, size, context, std::move(done));
    };
    sources.publishTiles = &LiveGridViewModel::publishToWidget;
    sources.logEvent = [](const QString& type, const QString& cameraId) {
        eventWriter().start([type, cameraId] {
            // Best effort: the player opens and closes all the same.
            (void)MediaRepository().logEvent(type, cameraId);
        });
    };
    sources.power = power;
    sources.activeCamera = activeCamera;
    return sources;
}

LiveGridViewModel::LiveGridViewModel(Sources sources, QObject* parent)
    : QObject(parent)
    , m_sources(std::move(sources))
{
    m_loopTimer.setSingleShot(true);
    connect(&m_loopTimer, &QTimer::timeout, this, [this] { runLoopStep(m_generation); });
    if (m_sources.watchApiReady)
        m_sources.watchApiReady(this, [this] { setGo2rtcOnline(serverVerdict()); });
}

LiveGridViewModel::~LiveGridViewModel()
{
    if (m_currentPass)
        m_currentPass->cancelled = true;
}

int LiveGridViewModel::onlineCount() const
{
    return int(std::count_if(m_tiles.cbegin(), m_tiles.cend(),
        [](const LiveGridTile& tile) { return tile.status == CameraStatus::Online; }));
}

void LiveGridViewModel::start()
{
    rebuildTiles();
    stopRefreshing();
    setLoopRunning(true);
    runLoopStep(m_generation);
}

void LiveGridViewModel::stopRefreshing()
{
    ++m_generation;
    m_loopTimer.stop();
    if (m_currentPass) {
        m_currentPass->cancelled = true;
        m_currentPass.reset();
    }
    setLoopRunning(false);
}

void LiveGridViewModel::runLoopStep(quint64 generation)
{
    if (generation != m_generation || !m_loopRunning)
        return;
    // Nothing is fetched while the screen is locked and the user wants the loops paused then.
    if (PowerAwareStreamingPolicy::pauseOnLockEnabled() && m_sources.power && m_sources.power->isScreenLocked()) {
        scheduleLoopStep(generation, LockedRecheckMs);
        return;
    }
    refresh([this, generation] {
        if (generation == m_generation)
            scheduleLoopStep(generation, currentNextDelay());
    });
}

void LiveGridViewModel::scheduleLoopStep(quint64 generation, qint64 delayMs)
{
    if (generation != m_generation)
        return;
    m_loopTimer.start(int(std::clamp<qint64>(delayMs, 0, MaximumWaitMs)));
}

qint64 LiveGridViewModel::nextDelayMs(
    qint64 refreshSnapshotMs, bool batterySaverEnabled, bool onBattery, bool lowPowerMode)
{
    const qint64 base = std::clamp<qint64>(refreshSnapshotMs, MinimumPeriodMs, MaximumWaitMs);
    const qint64 factor = PowerAwareStreamingPolicy::periodMultiplier(batterySaverEnabled, onBattery, lowPowerMode);
    return std::min(base * factor, MaximumWaitMs);
}

qint64 LiveGridViewModel::currentNextDelay() const
{
    const qint64 period = m_sources.refreshSnapshotMs ? m_sources.refreshSnapshotMs() : 8000;
    const bool onBattery = m_sources.power && m_sources.power->isOnBattery();
    const bool lowPower = m_sources.power && m_sources.power->isLowPowerMode();
    return nextDelayMs(period, PowerAwareStreamingPolicy::batterySaverEnabled(), onBattery, lowPower);
}

LiveGridViewModel::FetchResult LiveGridViewModel::fetchOutcome(const QString& id, int failCount, const QImage& decoded)
{
    if (!decoded.isNull())
        return { id, decoded, CameraStatus::Online, 0 };
    const int failures = failCount + 1;
    return { id, QImage(), failures >= 2 ? std::optional(CameraStatus::Offline) : std::nullopt, failures };
}

void LiveGridViewModel::refresh(std::function<void()> done)
{
    auto pass = std::make_shared<Pass>();
    pass->done = std::move(done);
    m_currentPass = pass;

    rebuildTiles();
    for (const LiveGridTile& tile : std::as_const(m_tiles)) {
        if (tile.camera.enabled)
            pass->work.append({ tile.id, tile.failCount });
    }

    m_sources.isUp(this, [this, pass](bool up) {
        if (pass->cancelled) {
            endPass(pass);
            return;
        }
        if (!up) {
            // The tiles stay as the rebuild left them; the widget is not told anything. One
            // question of the grid's that failed (an ordinary restart) is no outage: the header
            // keeps the verdict the tray and the widget follow too.
            setGo2rtcOnline(serverVerdict());
            endPass(pass);
            return;
        }
        if (pass->work.isEmpty())
            applyPass(pass);
        else
            fetchNext(pass);
    });
}

void LiveGridViewModel::fetchNext(const std::shared_ptr<Pass>& pass)
{
    while (!pass->cancelled && pass->running < MaxConcurrentFetches && pass->next < pass->work.size()) {
        const auto [id, failCount] = pass->work.at(pass->next++);
        ++pass->running;
        const QSize target = m_frameSize;
        if (m_sources.fetchImage) {
            m_sources.fetchImage(id, FrameTimeout, target, this,
                [this, pass, id, failCount](QImage image) { finishFetch(pass, fetchOutcome(id, failCount, image)); });
            continue;
        }
        // Bound now, while the model is certainly alive; runs on the UI thread, or not at all
        // once the model is gone.
        const ContextCallback<QImage> decoded(
            this, [this, pass, id, failCount](QImage image) { finishFetch(pass, fetchOutcome(id, failCount, image)); });
        QObject* context = m_sources.frameContext ? m_sources.frameContext : this;
        m_sources.fetchFrame(id, FrameTimeout, context, [decoded, target](std::optional<QByteArray> jpeg) {
            if (!jpeg) {
                decoded(QImage());
                return;
            }
            // Decoding stays off the UI thread and off the network thread.
            WorkerThreads::files().start(
                [bytes = std::move(*jpeg), target, decoded] { decoded(FrameDecoder::decode(bytes, target)); });
        });
    }
}

void LiveGridViewModel::finishFetch(const std::shared_ptr<Pass>& pass, FetchResult result)
{
    --pass->running;
    if (pass->cancelled) {
        if (pass->running == 0)
            endPass(pass);
        return;
    }
    pass->results.append(std::move(result));
    fetchNext(pass);
    if (pass->running == 0 && pass->next >= pass->work.size())
        applyPass(pass);
}

void LiveGridViewModel::applyPass(const std::shared_ptr<Pass>& pass)
{
    if (pass->ended)
        return;
    // The pass's own answers may show a camera offline before the health monitor does, never
    // online against it; the server is the verdict the rows and the tray show.
    setGo2rtcOnline(serverVerdict());
    const QHash<QString, CameraStatus> health
        = m_sources.cameraStatuses ? m_sources.cameraStatuses() : QHash<QString, CameraStatus>();
    QList<LiveGridTile> tiles = m_tiles;
    for (FetchResult& result : pass->results) {
        auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const LiveGridTile& t) { return t.id == result.id; });
        // Gone from the list during the pass, or paused since: the result is dropped.
        if (tile == tiles.end() || !tile->camera.enabled)
            continue;
        if (!result.image.isNull())
            tile->image = std::move(result.image);
        if (result.status
            && !(result.status == CameraStatus::Online && health.value(result.id) == CameraStatus::Offline))
            tile->status = *result.status;
        tile->failCount = result.failCount;
    }
    setTiles(std::move(tiles));
    if (m_sources.publishTiles)
        m_sources.publishTiles(m_tiles);
    endPass(pass);
}

void LiveGridViewModel::endPass(const std::shared_ptr<Pass>& pass)
{
    if (std::exchange(pass->ended, true))
        return;
    const bool cancelled = pass->cancelled;
    if (m_currentPass == pass)
        m_currentPass.reset();
    if (auto done = std::exchange(pass->done, {}))
        done();
    if (!cancelled)
        emit passFinished();
}

void LiveGridViewModel::rebuildTiles()
{
    const QList<CameraConfig> cameras = m_sources.runtimeCameras ? m_sources.runtimeCameras() : QList<CameraConfig>();
    const QHash<QString, CameraStatus> statuses
        = m_sources.cameraStatuses ? m_sources.cameraStatuses() : QHash<QString, CameraStatus>();

    QList<LiveGridTile> tiles;
    tiles.reserve(cameras.size());
    for (const CameraConfig& camera : cameras) {
        LiveGridTile tile;
        tile.id = camera.id;
        tile.camera = camera;
        if (!camera.enabled) {
            // Paused: no picture on screen and nothing fetched until the pause ends.
            tile.status = CameraStatus::Disabled;
        } else {
            tile.status = statuses.value(camera.id, CameraStatus::Offline);
            if (const LiveGridTile* previous = findTile(m_tiles, camera.id)) {
                tile.image = previous->image;
                tile.failCount = previous->failCount;
            }
        }
        tiles.append(std::move(tile));
    }
    setTiles(std::move(tiles));

    setGo2rtcOnline(serverVerdict());
    setStatusMessage(m_sources.bootstrapError ? m_sources.bootstrapError() : QString());
}

void LiveGridViewModel::openPlayer(const CameraConfig& camera)
{
    m_selectedCamera = camera;
    emit selectedCameraChanged();
    if (m_sources.activeCamera)
        m_sources.activeCamera->setCameraId(camera.id);
    if (m_sources.logEvent)
        m_sources.logEvent(PlayerOpenedEvent, camera.id);
}

void LiveGridViewModel::closePlayer()
{
    if (m_selectedCamera) {
        const QString id = m_selectedCamera->id;
        if (m_sources.logEvent)
            m_sources.logEvent(PlayerClosedEvent, id);
        m_selectedCamera.reset();
        emit selectedCameraChanged();
    }
    if (m_sources.activeCamera)
        m_sources.activeCamera->setCameraId(std::nullopt);
}

void LiveGridViewModel::setTiles(QList<LiveGridTile> tiles)
{
    // Every pass starts with a rebuild that mostly changes nothing: no announcement (and no
    // repaint of the grid) then.
    const auto same = [](const LiveGridTile& a, const LiveGridTile& b) {
        return a.id == b.id && a.camera == b.camera && a.status == b.status && a.failCount == b.failCount
            && a.image.cacheKey() == b.image.cacheKey();
    };
    if (std::equal(tiles.cbegin(), tiles.cend(), m_tiles.cbegin(), m_tiles.cend(), same))
        return;
    m_tiles = std::move(tiles);
    emit tilesChanged();
}

bool LiveGridViewModel::healthDecides() const
{
    return m_sources.healthChecked && m_sources.healthGo2rtcOnline && m_sources.healthChecked();
}

bool LiveGridViewModel::serverVerdict() const
{
    // LocalRuntime::streamingOnline's rule (the tray, the strip's dot), over this model's
    // sources: the health monitor's verdict once it has checked, before that whether the
    // supervisor's server has answered.
    if (healthDecides())
        return m_sources.healthGo2rtcOnline();
    return m_sources.apiReady && m_sources.apiReady();
}

void LiveGridViewModel::setGo2rtcOnline(bool online)
{
    if (m_go2rtcOnline == online)
        return;
    m_go2rtcOnline = online;
    emit go2rtcOnlineChanged(online);
}

void LiveGridViewModel::setStatusMessage(const QString& message)
{
    if (m_statusMessage == message)
        return;
    m_statusMessage = message;
    emit statusMessageChanged(message);
}

void LiveGridViewModel::setLoopRunning(bool running)
{
    if (m_loopRunning == running)
        return;
    m_loopRunning = running;
    emit isRefreshingChanged(running);
}
