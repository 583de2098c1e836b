#include "LiveStreamView.h"

#include <QAudioOutput>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>

#include <QLoggingCategory>

#include "Common/HeapTrim.h"
#include "Common/WorkerThreads.h"
#include "Features/Live/HlsFetching.h"
#include "Features/Live/HlsVideoView.h"
#include "Features/Live/PlayerWarnings.h"
#include "Features/Live/RemadeWindowCover.h"
#include "Features/Live/WebEngineLoader.h"
#include "Features/Live/WebEngineSurface.h"
#include "Platform/SoundServer.h"
#include "Services/ContextCallback.h"
#include "Services/Go2rtcClient.h"
#include "Services/Go2rtcServerTrust.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "Services/TcpPortProbe.h"
#include "UI/NotchTheme.h"
#include "UI/SymbolIcons.h"
#include "UI/SystemFont.h"

namespace {

// Debug lines (each failed HLS try with its pause) only when asked for: QT_LOGGING_RULES=
// "ostrel.livestream.debug=true".
Q_LOGGING_CATEGORY(lcLiveStream, "ostrel.livestream", QtInfoMsg)

// A small spinning arc: the HLS player is being made.
class ProgressIndicator final : public QWidget
{
public:
    explicit ProgressIndicator(QWidget* parent)
        : QWidget(parent)
    {
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override { m_timer.start(); }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
        painter.setPen(QPen(SystemColors::withOpacity(Qt::white, 0.25), 2));
        painter.drawEllipse(box);
        painter.setPen(QPen(SystemColors::withOpacity(Qt::white, 0.85), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(box, -m_angle * 16, 90 * 16);
    }

private:
    QTimer m_timer;
    int m_angle = 0;
};

QWidget* makeReconnectingPage(QWidget* parent)
{
    auto* text = new QLabel(LiveStreamView::ReconnectingText, parent);
    text->setObjectName(QStringLiteral("reconnectingText"));
    text->setFont(SystemFont::font(12, QFont::Medium));
    text->setAlignment(Qt::AlignCenter);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, SystemColors::withOpacity(Qt::white, 0.8));
    text->setPalette(palette);
    return text;
}

QWidget* makePausedPage(QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(8);
    layout->addStretch(1);
    const QColor colour = SystemColors::withOpacity(Qt::white, 0.8);
    auto* symbol = new QLabel(page);
    symbol->setObjectName(QStringLiteral("pausedSymbol"));
    symbol->setPixmap(SymbolIcons::pixmap(QStringLiteral("lock.fill"), 18, colour, page->devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(LiveStreamView::PausedText, page);
    text->setObjectName(QStringLiteral("pausedText"));
    text->setFont(SystemFont::font(12, QFont::Medium));
    text->setAlignment(Qt::AlignCenter);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, colour);
    text->setPalette(palette);
    layout->addWidget(symbol);
    layout->addWidget(text);
    layout->addStretch(1);
    return page;
}

} // namespace

LiveStreamView::LiveStreamView(const QString& cameraId, bool isMuted, bool isTalking, QWidget* parent)
    : LiveStreamView(cameraId, isMuted, isTalking, Options(), parent)
{ }

LiveStreamView::LiveStreamView(const QString& cameraId, bool isMuted, bool isTalking, Options options, QWidget* parent)
    : QWidget(parent)
    , m_cameraId(cameraId)
    , m_isMuted(isMuted)
    , m_isTalking(isTalking)
    , m_options(std::move(options))
    , m_policy(m_options.powerPolicy ? m_options.powerPolicy : PowerAwareStreamingPolicy::shared())
{
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_pausedPage = makePausedPage(this);
    m_videoView = new HlsVideoView(this);
    m_progressPage = new ProgressIndicator(this);
    m_reconnectingPage = makeReconnectingPage(this);
    m_webRTCPage = new QWidget(this);
    auto* webRTCLayout = new QVBoxLayout(m_webRTCPage);
    webRTCLayout->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(m_webRTCPage);
    m_stack->addWidget(m_pausedPage);
    m_stack->addWidget(m_videoView);
    m_stack->addWidget(m_progressPage);
    m_stack->addWidget(m_reconnectingPage);

    m_fallback.setSingleShot(true);
    connect(&m_fallback, &QTimer::timeout, this, &LiveStreamView::fallbackDue);
    m_stall.setSingleShot(true);
    m_stall.setInterval(m_options.stallLimitMs);
    connect(&m_stall, &QTimer::timeout, this, &LiveStreamView::webRTCStalled);
    m_windowSwitch.setSingleShot(true);
    connect(&m_windowSwitch, &QTimer::timeout, this, &LiveStreamView::windowSwitchStep);
    m_hlsWatch.setSingleShot(true);
    connect(&m_hlsWatch, &QTimer::timeout, this,
        [this] { hlsLost(QStringLiteral("no picture for %1 s").arg(m_hlsWatch.interval() / 1000)); });
    m_hlsStill.setSingleShot(true);
    connect(&m_hlsStill, &QTimer::timeout, this, &LiveStreamView::hlsPictureStill);
    m_hlsRetry.setSingleShot(true);
    connect(&m_hlsRetry, &QTimer::timeout, this, [this] {
        if (m_mode == Mode::hls && m_onScreen && !isPaused() && !m_hlsPlayer) {
            makeHLSPlayer();
            refreshContent();
        }
    });
    connect(m_videoView, &HlsVideoView::frameShown, this, &LiveStreamView::hlsPictureShown);

    m_wasPaused = isPaused();
    connect(m_policy, &PowerAwareStreamingPolicy::isScreenLockedChanged, this, &LiveStreamView::pausedChanged);
    connect(m_policy, &PowerAwareStreamingPolicy::switchesChanged, this, &LiveStreamView::pausedChanged);
}

LiveStreamView::~LiveStreamView()
{
    stop();
    removeWebRTC();
}

QVideoSink* LiveStreamView::videoSink() const
{
    return m_videoView->videoSink();
}

bool LiveStreamView::isWaitingForWindow() const
{
    return (m_windowSwitchWaited && m_windowSwitch.isActive())
        || (m_placedWait.isValid() && !m_placedWait.hasExpired(WindowDrawnWaitMs));
}

bool LiveStreamView::isPaused() const
{
    return PowerAwareStreamingPolicy::pauseOnLockEnabled() && m_policy->isScreenLocked();
}

void LiveStreamView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous() || m_onScreen)
        return;
    m_onScreen = true;
    start();
    // Back on screen in HLS after a stop(): the player it had was released, so make a new one.
    if (m_mode == Mode::hls && !m_hlsPlayer && !isPaused())
        makeHLSPlayer();
    // Making the web view can hold the UI thread for about a second (the web engine starting): the
    // window is drawn first, with the frame around the view, so it never shows nothing meanwhile.
    if (m_mode == Mode::webrtc && !m_webRTC && !isPaused() && window()->isVisible())
        window()->repaint();
    refreshContent();
}

void LiveStreamView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // The remade window is being drawn: the web view follows in the next turn, once it is shown.
    if (m_windowSwitch.isActive() && m_windowSwitch.interval() == WindowDrawnWaitMs && window()->windowHandle()
        && window()->windowHandle()->isExposed()) {
        m_windowSwitch.start(0);
    }
}

void LiveStreamView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous() || !m_onScreen)
        return;
    m_onScreen = false;
    stop();
    refreshContent();
}

void LiveStreamView::start()
{
    if (isPaused())
        return;
    // Restarts a running one. The page of a surface kept across a camera change loads anew.
    m_waitingForOffer = !(m_webRTC && m_webRTC->isOfferSent());
    m_fallback.start(m_waitingForOffer ? m_options.engineStartLimitMs : m_options.fallbackDelayMs);
}

void LiveStreamView::offerSent()
{
    if (m_mode != Mode::webrtc || !m_fallback.isActive() || !m_waitingForOffer)
        return;
    m_waitingForOffer = false;
    m_fallback.start(m_options.fallbackDelayMs);
}

void LiveStreamView::fallbackDue()
{
    if (m_mode != Mode::webrtc)
        return;
    if (m_waitingForOffer) {
        // Said once per process: on a machine this slow every player would say it again.
        static bool said = false;
        if (!said) {
            said = true;
            qCWarning(lcLiveStream,
                "the web engine has not started the live page within %d s; the live player uses HLS",
                m_options.engineStartLimitMs / 1000);
        }
    } else {
        qCInfo(lcLiveStream, "camera %s: WebRTC has not started %.1f s after its page made its offer; switching to HLS",
            qPrintable(m_cameraId), m_options.fallbackDelayMs / 1000.0);
    }
    switchToHLS();
}

void LiveStreamView::stop()
{
    m_fallback.stop();
    m_stall.stop();
    m_hlsRetry.stop();
    m_hlsRetries = 0;
    m_hlsToldCauses.clear();
    ++m_hlsAttempt;
    m_hlsProbing = false;
    // A window switch waiting for the window to be drawn or placed starts its waits over once the
    // view is shown again.
    m_windowSwitchWaited = false;
    m_placedWait.invalidate();
    releaseHLSPlayer();
}

void LiveStreamView::releaseHLSPlayer()
{
    m_hlsWatch.stop();
    m_hlsStill.stop();
    if (m_hlsPlayer) {
        QMediaPlayer* player = m_hlsPlayer;
        m_hlsPlayer = nullptr;
        player->disconnect(this);
        player->stop();
        player->setSource(QUrl());
        player->deleteLater();
        // Its pipeline, decoders and buffers are freed over the next moments: the heap follows.
        HeapTrim::soon();
    }
    if (m_audioOutput) {
        m_audioOutput->deleteLater();
        m_audioOutput = nullptr;
    }
}

void LiveStreamView::hlsLost(const QString& reason)
{
    if (m_mode != Mode::hls || !m_onScreen || isPaused() || !m_options.watchHls || m_hlsRetry.isActive())
        return;
    releaseHLSPlayer();
    const int base = std::max(1, m_options.hlsRetryDelayMs);
    const int delay = std::min(base << std::min(m_hlsRetries, 3), 5 * base);
    // Each cause is said once while the tries go on (a picture that stood still has said that it
    // is lost), and once that the picture is back: a server that stays down for an hour would
    // otherwise fill the terminal with a line every few seconds.
    const bool newCause = !m_hlsToldCauses.contains(reason);
    if (newCause)
        m_hlsToldCauses.append(reason);
    if (m_hlsRetries == 0 && !m_reconnecting)
        qCInfo(lcLiveStream, "camera %s: the HLS picture is lost (%s); trying again every few seconds",
            qPrintable(m_cameraId), qPrintable(reason));
    else if (newCause)
        qCInfo(lcLiveStream, "camera %s: HLS try %d failed (%s); trying again every few seconds",
            qPrintable(m_cameraId), m_hlsRetries + 1, qPrintable(reason));
    qCDebug(lcLiveStream, "camera %s: HLS try %d failed (%s); next in %d ms", qPrintable(m_cameraId),
        m_hlsRetries + 1, qPrintable(reason), delay);
    m_reconnecting = true;
    ++m_hlsRetries;
    m_hlsRetry.start(delay);
    refreshContent();
}

void LiveStreamView::hlsPictureShown()
{
    if (!m_hlsPlayer)
        return;
    if (m_options.watchHls) {
        m_hlsWatch.start(m_options.hlsStallLimitMs);
        m_hlsStill.start(m_options.hlsStillPictureLimitMs);
    }
    m_hlsRetries = 0;
    m_hlsToldCauses.clear();
    if (m_reconnecting) {
        m_reconnecting = false;
        qCInfo(lcLiveStream, "camera %s: the HLS picture is back", qPrintable(m_cameraId));
        refreshContent();
    }
}

void LiveStreamView::hlsPictureStill()
{
    if (m_mode != Mode::hls || !m_onScreen || isPaused() || !m_hlsPlayer || m_reconnecting)
        return;
    // A frozen picture passed off as live is what the person must not see: they are told now, as a
    // stalled WebRTC picture tells them. The player goes on (a late segment may still come) until
    // the stall limit releases it.
    qCInfo(lcLiveStream, "camera %s: the HLS picture has stood still for %d s; reconnecting", qPrintable(m_cameraId),
        m_options.hlsStillPictureLimitMs / 1000);
    m_reconnecting = true;
    refreshContent();
}

void LiveStreamView::switchToHLS()
{
    if (m_mode == Mode::hls)
        return;
    m_fallback.stop();
    m_stall.stop();
    m_mode = Mode::hls;
    emit webRTCAvailabilityChanged(false);
    makeHLSPlayer();
    refreshContent();
}

void LiveStreamView::makeHLSPlayer()
{
    const Go2rtcClient client(Go2rtcClient::DefaultBaseURL, 4.0);
    const QUrl source = client.streamHlsURL(m_cameraId);
    const quint64 attempt = ++m_hlsAttempt;
    m_hlsProbing = false;
    if (!Go2rtcServerTrust::allows(source)) {
        // The program's go2rtc is not vouched for (being restarted, failing to start, or its port
        // held by another program): tried again later. Whether anything accepts a connection on
        // the port (nothing is sent) tells the person which.
        m_hlsProbing = true;
        const quint16 port = quint16(source.port());
        const ContextCallback<bool> probed(this, [this, attempt](bool listening) {
            if (attempt != m_hlsAttempt)
                return;
            m_hlsProbing = false;
            hlsLost(listening ? QStringLiteral("another program holds the streaming server's port")
                              : QStringLiteral("the streaming server is not running"));
        });
        WorkerThreads::probes().start([port, probed] { probed(TcpPortProbe::isListening(port)); });
        return;
    }
    // Fetched by our own source, never libsoup or curl: stopping a player while one of their
    // requests runs can end the whole program (see HlsFetching).
    HlsFetching::prepare();
    auto* player = new QMediaPlayer(this);
    PlayerWarnings::playerMade(player);
    if (m_options.canPlaySound ? m_options.canPlaySound() : SoundServer::canPlaySound()) {
        m_audioOutput = new QAudioOutput(player);
        m_audioOutput->setMuted(m_isMuted);
        player->setAudioOutput(m_audioOutput);
    } else {
        // Without a sound server or card, a sound output plays nothing and only fills the terminal
        // with the sound libraries' errors at every player (and can hold the picture back): the
        // picture plays alone, and that is said once.
        static bool said = false;
        if (!said) {
            said = true;
            qCInfo(lcLiveStream, "%s", NoSoundMessage);
        }
    }
    m_videoView->clear();
    player->setVideoSink(m_videoView->videoSink());
    player->setSource(client.streamHlsURL(m_cameraId));
    m_hlsPlayer = player;
    if (m_options.watchHls) {
        // Queued: the player is released after its own signal has returned.
        connect(
            player, &QMediaPlayer::errorOccurred, this,
            [this, player](QMediaPlayer::Error, const QString& message) {
                if (player == m_hlsPlayer)
                    hlsLost(message.isEmpty() ? QStringLiteral("player error") : message);
            },
            Qt::QueuedConnection);
        connect(
            player, &QMediaPlayer::mediaStatusChanged, this,
            [this, player](QMediaPlayer::MediaStatus status) {
                if (player == m_hlsPlayer
                    && (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia))
                    hlsLost(QStringLiteral("the stream ended"));
            },
            Qt::QueuedConnection);
        m_hlsWatch.start(m_options.hlsFirstPictureLimitMs);
    }
    emit hlsPlayerReady(player);
    if (m_hlsPlayer == player)
        player->play();
}

void LiveStreamView::setCameraId(const QString& cameraId)
{
    if (cameraId == m_cameraId)
        return;
    m_cameraId = cameraId;
    stop();
    m_reconnecting = false;
    m_mode = Mode::webrtc;
    emit webRTCAvailabilityChanged(true);
    if (m_webRTC)
        m_webRTC->setCameraId(cameraId); // the same page view loads the new camera
    if (m_onScreen)
        start();
    refreshContent();
}

void LiveStreamView::setMuted(bool muted)
{
    m_isMuted = muted;
    if (m_audioOutput)
        m_audioOutput->setMuted(muted);
    if (m_webRTC)
        m_webRTC->setMuted(muted);
}

void LiveStreamView::setTalking(bool talking)
{
    m_isTalking = talking;
    if (m_webRTC)
        m_webRTC->setTalking(talking);
}

void LiveStreamView::pausedChanged()
{
    const bool paused = isPaused();
    if (paused == m_wasPaused)
        return;
    m_wasPaused = paused;
    if (paused) {
        if (m_hlsPlayer)
            m_hlsPlayer->pause();
        m_fallback.stop();
        m_stall.stop();
        m_hlsWatch.stop();
        m_hlsStill.stop();
        m_hlsRetry.stop();
    } else if (m_onScreen) {
        start();
        if (m_hlsPlayer) {
            m_hlsPlayer->play();
            if (m_options.watchHls) {
                m_hlsWatch.start(m_options.hlsFirstPictureLimitMs);
                // The picture on show is from before the pause: it must be followed by a new one.
                if (!m_videoView->currentImage().isNull())
                    m_hlsStill.start(m_options.hlsStillPictureLimitMs);
            }
        } else if (m_mode == Mode::hls) {
            makeHLSPlayer();
        }
    }
    refreshContent();
}

void LiveStreamView::removeWebRTC()
{
    if (!m_webRTC)
        return;
    WebRTCSurface* surface = m_webRTC;
    m_webRTC = nullptr;
    m_stall.stop();
    surface->disconnect(this);
    surface->dismantle();
    surface->hide();
    surface->deleteLater();
}

void LiveStreamView::refreshContent()
{
    const bool showWebRTC = m_onScreen && !isPaused() && m_mode == Mode::webrtc;
    if (!showWebRTC)
        removeWebRTC();

    if (isPaused()) {
        m_stack->setCurrentWidget(m_pausedPage);
    } else if (m_mode == Mode::hls) {
        if (m_reconnecting)
            m_stack->setCurrentWidget(m_reconnectingPage); // the player's frames still reach the sink
        else
            m_stack->setCurrentWidget(m_hlsPlayer ? static_cast<QWidget*>(m_videoView) : m_progressPage);
    } else {
        // The page talks to the API port itself: not to a server the supervisor does not vouch for.
        if (showWebRTC && !m_webRTC && !Go2rtcServerTrust::allows(Go2rtcClient::DefaultBaseURL)) {
            // No page loads meanwhile: only the WebRTC deadline runs, not the engine's.
            if (isWaitingForOffer()) {
                m_waitingForOffer = false;
                m_fallback.start(m_options.fallbackDelayMs);
            }
            m_stack->setCurrentWidget(m_progressPage);
            return;
        }
        if (showWebRTC && !m_webRTC && !m_windowSwitch.isActive()) {
            // The first web view of a window: the window becomes an OpenGL one first (next turn) and
            // is drawn again, and only then does the web engine start (windowSwitchStep()). The
            // person sees the grid and the player's frame meanwhile, not a window left undrawn while
            // the engine starts.
            if (!m_options.makeWebRTC && WebEngineLoader::needsOpenGLWindow(window())) {
                m_windowSwitch.start(0);
            } else {
                makeWebRTC();
                if (m_mode != Mode::webrtc)
                    return;
            }
        }
        m_stack->setCurrentWidget(m_webRTCPage);
    }
}

void LiveStreamView::windowSwitchStep()
{
    QWidget* top = window();
    if (m_onScreen && m_mode == Mode::webrtc && !m_webRTC && WebEngineLoader::needsOpenGLWindow(top)) {
        // A window just shown is remade only once it is on screen and drawn (a window remade before
        // the window manager has taken it in can be left unshown for seconds).
        const QWindow* handle = top->windowHandle();
        if (handle && !handle->isExposed() && !m_windowSwitchWaited) {
            m_windowSwitchWaited = true;
            m_windowSwitch.start(WindowDrawnWaitMs); // paintEvent() cuts the wait short
            return;
        }
        m_windowSwitchWaited = false;
        // The cover copies the screen where the X server has the window: before the window manager
        // has carried out a resize (the panel grows in the turn it opens, with this view in it)
        // that is the strip, and the grown panel would stand uncovered, black, while it is remade.
        if (!RemadeWindowCover::isWindowPlaced(top)) {
            if (!m_placedWait.isValid())
                m_placedWait.start();
            if (!m_placedWait.hasExpired(WindowDrawnWaitMs)) {
                m_windowSwitch.start(PlacedPollMs);
                return;
            }
        }
        m_placedWait.invalidate();
        // The X server may have grown the window while this thread was busy, its new part not yet
        // drawn (its exposure still queued): the cover would copy that. Drawn now, at the size the
        // server has.
        top->repaint();
        const WId before = top->internalWinId();
        WebEngineLoader::switchToOpenGL(top);
        if (before && top->isVisible() && top->internalWinId() != before) {
            m_windowSwitch.start(WindowDrawnWaitMs); // paintEvent() cuts the wait short
            return;
        }
    }
    // Off the switch's path (hidden, paused, fallen back to HLS, or done): the waits begun on it
    // are over, and a switch started later (the panel opened again) waits afresh.
    m_windowSwitchWaited = false;
    m_placedWait.invalidate();
    refreshContent();
}

void LiveStreamView::makeWebRTC()
{
    WebRTCSurface* surface = m_options.makeWebRTC ? m_options.makeWebRTC(m_cameraId, m_isMuted, m_isTalking)
                                                  : WebEngineSurface::create(m_cameraId, m_isMuted, m_isTalking);
    if (!surface) {
        // No web engine in this process (the reason was logged once): HLS at once.
        switchToHLS();
        return;
    }
    surface->setParent(m_webRTCPage);
    m_webRTCPage->layout()->addWidget(surface);
    connect(surface, &WebRTCSurface::offerSent, this, &LiveStreamView::offerSent);
    connect(surface, &WebRTCSurface::playing, this, [this] {
        m_fallback.stop();
        m_stall.start();
        emit webRTCAvailabilityChanged(true);
    });
    connect(surface, &WebRTCSurface::videoAdvanced, this, [this] {
        if (m_mode == Mode::webrtc && m_stall.isActive())
            m_stall.start(); // restarts the watch
    });
    connect(surface, &WebRTCSurface::failed, this, [this](const QString& message) {
        qCInfo(lcLiveStream, "camera %s: WebRTC failed (%s); switching to HLS", qPrintable(m_cameraId),
            qPrintable(message));
        switchToHLS();
    });
    connect(surface, &WebRTCSurface::talkError, this, &LiveStreamView::talkError);
    m_webRTC = surface;
    surface->show();
    if (surface->isOfferSent())
        offerSent();
}

void LiveStreamView::webRTCStalled()
{
    if (m_mode != Mode::webrtc || !m_webRTC)
        return;
    qCInfo(lcLiveStream, "camera %s: the WebRTC picture has not advanced for %d s; switching to HLS",
        qPrintable(m_cameraId), m_options.stallLimitMs / 1000);
    m_reconnecting = true; // the picture was there and is gone
    switchToHLS();
}
