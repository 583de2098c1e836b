#include "WebRTCPlayerView.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <utility>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

constexpr int kBlankPageLimitMs = 1000;
constexpr int HeapTrimDelayMs = 10000;

// Up to the opening of the constant holding the camera id.
const QString kPagePiece1 = QStringLiteral(R"OSTREL(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>
html,body{margin:0;padding:0;background:#000;width:100%;height:100%;overflow:hidden}
video{width:100%;height:100%;object-fit:contain;background:#000}
</style></head>
<body><video id="v" autoplay playsinline muted></video>
<script>
const src = )OSTREL");

// From the end of `src` to the assignment of the video element's muted flag.
const QString kPagePiece2 = QStringLiteral(R"OSTREL(;
const api = "http://127.0.0.1:1984/api/webrtc?src=" + encodeURIComponent(src);
let pc = null;
let micStream = null;
let micSender = null;
let talking = false;
let wantTalk = false;
let capturing = false;
let offered = false;
let bridge = null;
const pending = [];
let chain = Promise.resolve();

function notify(payload) {
  try {
    if (bridge) bridge.postMessage(payload); else pending.push(payload);
  } catch (e) {}
}

function errorText(e) {
  return (e && typeof e.message === "string" && e.message.length > 0) ? e.message : String(e);
}

// The browser's microphone errors are English; the user reads ours, with its detail after.
function talkErrorText(e) {
  const name = e && e.name;
  let text = "Falha no microfone";
  if (name === "NotFoundError" || name === "OverconstrainedError") text = "Nenhum microfone encontrado";
  else if (name === "NotAllowedError" || name === "SecurityError") text = "Acesso ao microfone negado";
  else if (name === "NotReadableError" || name === "AbortError") text = "O microfone está em uso ou indisponível";
  else return e && e.message === "Microfone indisponível" ? e.message : text + ": " + errorText(e);
  return text + " (" + errorText(e) + ")";
}

window.setMuted = function (m) {
  const v = document.getElementById("v");
  if (v) v.muted = !!m;
};

function waitIce(peer) {
  return new Promise(function (resolve) {
    if (peer.iceGatheringState === "complete") return resolve();
    const timer = setTimeout(resolve, 1500);
    peer.addEventListener("icegatheringstatechange", function () {
      if (peer.iceGatheringState === "complete") { clearTimeout(timer); resolve(); }
    });
  });
}

async function exchange() {
  if (!pc) return;
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  await waitIce(pc);
  // The first offer starts the application's deadline for the answer and the first track.
  if (!offered) { offered = true; notify({ type: "offering" }); }
  const response = await fetch(api, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ type: "offer", sdp: pc.localDescription.sdp })
  });
  if (!response.ok) throw new Error("HTTP " + response.status);
  await pc.setRemoteDescription(await response.json());
}

// One exchange at a time: a talk change during a running exchange waits for it.
function renegotiate() {
  const run = chain.then(exchange);
  chain = run.catch(function () {});
  return run;
}

function stopTalk() {
  talking = false;
  if (micSender && pc) { try { pc.removeTrack(micSender); } catch (e) {} }
  micSender = null;
  if (micStream) { micStream.getTracks().forEach(function (t) { t.stop(); }); micStream = null; }
  return renegotiate().catch(function () {});
}

window.setTalking = async function (on) {
  on = !!on;
  wantTalk = on;
  if (on === talking) return;
  if (!on) return stopTalk();
  if (!pc) { notify({ type: "talk_error", message: "WebRTC ainda não conectou." }); return; }
  if (capturing) return;
  capturing = true;
  let stream = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    capturing = false;
    if (!wantTalk) { stream.getTracks().forEach(function (t) { t.stop(); }); return; }
    const track = stream.getAudioTracks()[0];
    if (!track) throw new Error("Microfone indisponível");
    micStream = stream;
    micSender = pc.addTrack(track, stream);
    talking = true;
    await renegotiate();
  } catch (e) {
    capturing = false;
    talking = false;
    if (stream) stream.getTracks().forEach(function (t) { t.stop(); });
    micStream = null;
    micSender = null;
    notify({ type: "talk_error", message: talkErrorText(e) });
    return;
  }
  if (!wantTalk && talking) stopTalk();
};

// While playing, the count of decoded video frames goes to the application whenever it changes:
// a picture that stops advancing is noticed there.
function watchFrames() {
  let last = -1;
  setInterval(async function () {
    if (!pc) return;
    try {
      const report = await pc.getStats();
      let frames = 0;
      report.forEach(function (s) {
        if (s.type === "inbound-rtp" && (s.kind === "video" || s.mediaType === "video")) frames += s.framesDecoded || 0;
      });
      if (frames !== last) { last = frames; notify({ type: "frames", count: frames }); }
    } catch (e) {}
  }, 1000);
}

async function start() {
  const v = document.getElementById("v");
  try {
    pc = new RTCPeerConnection({ iceServers: [], sdpSemantics: "unified-plan" });
    v.muted = )OSTREL");

// The rest of start(), the bridge, the call of start() and the closing tags.
const QString kPagePiece3 = QStringLiteral(R"OSTREL(;
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addTransceiver("audio", { direction: "sendrecv" });
    pc.ontrack = function (event) {
      if (v.srcObject) return;
      v.srcObject = (event.streams && event.streams[0]) || new MediaStream([event.track]);
      const playback = v.play();
      if (playback && playback.catch) playback.catch(function () {});
      notify({ type: "playing" });
      watchFrames();
    };
    await renegotiate();
    setTimeout(function () {
      if (!v.srcObject) notify({ type: "error", message: "Timeout WebRTC" });
    }, 2800);
  } catch (e) {
    notify({ type: "error", message: errorText(e) });
  }
}

try {
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.ostrel;
    pending.splice(0).forEach(function (p) { bridge.postMessage(p); });
    bridge.ready();
  });
} catch (e) {}

start();
</script>
</body></html>
)OSTREL");

QString readWebChannelScript()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

// MARK: - Coordinator

WebRTCPlayerCoordinator::WebRTCPlayerCoordinator(QObject* parent)
    : QObject(parent)
{ }

void WebRTCPlayerCoordinator::pageLoaded(const QString& cameraId)
{
    didReport = false;
    loadedCameraId = cameraId;
    isTalking = false;
    pageReady = false;
    didOffer = false;
}

void WebRTCPlayerCoordinator::postMessage(const QVariant& body)
{
    QVariantMap map;
    if (body.typeId() == QMetaType::QVariantMap)
        map = body.toMap();
    else if (body.typeId() == QMetaType::QJsonObject)
        map = body.toJsonObject().toVariantMap();
    else if (body.typeId() == QMetaType::QJsonValue && body.toJsonValue().isObject())
        map = body.toJsonValue().toObject().toVariantMap();
    else
        return;
    const QVariant type = map.value(QStringLiteral("type"));
    if (type.typeId() != QMetaType::QString)
        return;
    const QVariant message = type.toString() == QLatin1String("frames") ? map.value(QStringLiteral("count"))
                                                                          : map.value(QStringLiteral("message"));
    QPointer<WebRTCPlayerCoordinator> self(this);
    QTimer::singleShot(0, this, [self, type = type.toString(), message] {
        if (self)
            self->handle(type, message);
    });
}

void WebRTCPlayerCoordinator::ready()
{
    QTimer::singleShot(0, this, [this] {
        pageReady = true;
        emit scriptReady();
    });
}

void WebRTCPlayerCoordinator::fail(const QString& message)
{
    if (didReport)
        return;
    didReport = true;
    emit failed(message);
}

void WebRTCPlayerCoordinator::handle(const QString& type, const QVariant& message)
{
    const bool hasText = message.typeId() == QMetaType::QString;
    if (type == QLatin1String("playing")) {
        if (didReport)
            return;
        didReport = true;
        emit playing();
    } else if (type == QLatin1String("error")) {
        fail(hasText ? message.toString() : QStringLiteral("Falha WebRTC"));
    } else if (type == QLatin1String("offering")) {
        if (didOffer)
            return;
        didOffer = true;
        emit offerSent();
    } else if (type == QLatin1String("talk_error")) {
        emit talkError(hasText ? message.toString() : QStringLiteral("Falha no microfone"));
    } else if (type == QLatin1String("frames")) {
        bool isNumber = false;
        const double count = message.toDouble(&isNumber);
        if (isNumber && count >= 0)
            emit framesDecoded(qint64(count));
    }
}

// MARK: - View

QString WebRTCPlayerView::scriptStringLiteral(const QString& text)
{
    // A one-element JSON array, without its brackets, is the JSON string literal.
    QString literal = QString::fromUtf8(QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact));
    literal = literal.mid(1, literal.size() - 2);
    literal.replace(QLatin1Char('<'), QStringLiteral("\\u003c"));
    literal.replace(QLatin1Char('>'), QStringLiteral("\\u003e"));
    literal.replace(QLatin1Char('&'), QStringLiteral("\\u0026"));
    literal.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    literal.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return literal;
}

QString WebRTCPlayerView::html(const QString& cameraId, bool muted)
{
    return kPagePiece1 + scriptStringLiteral(cameraId) + kPagePiece2
        + (muted ? QStringLiteral("true") : QStringLiteral("false")) + kPagePiece3;
}

bool WebRTCPlayerView::isPermissionAllowed(const QUrl& securityOrigin, QWebEnginePage::Feature feature)
{
    if (feature != QWebEnginePage::MediaAudioCapture)
        return false;
    return securityOrigin.scheme() == BaseURL.scheme() && securityOrigin.host() == BaseURL.host()
        && securityOrigin.port(80) == BaseURL.port(80);
}

void WebRTCPlayerView::applyPermissionPolicy(QWebEnginePage* page)
{
    QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
        [page](const QUrl& origin, QWebEnginePage::Feature feature) {
            page->setFeaturePermission(origin, feature,
                isPermissionAllowed(origin, feature) ? QWebEnginePage::PermissionGrantedByUser
                                                     : QWebEnginePage::PermissionDeniedByUser);
        });
}

namespace {

// The live pages' profile and how many pages use it.
struct LiveProfile
{
    QPointer<QWebEngineProfile> profile;
    int pages = 0;
    QPointer<QTimer> release;
    // Web views taken out of their players, each waiting for its blank page before it goes.
    QList<QPointer<QWebEngineView>> leaving;
    // The application is quitting: no event loop runs any more.
    bool quitting = false;
};

LiveProfile& liveProfile()
{
    static LiveProfile live;
    return live;
}

// Once the application quits its event loop has ended: a web view waiting for its blank page
// would wait for good, outliving the windows of the players it came from (whose graphics state it
// still uses) and then the web engine, which releases the profile under a page it still has as
// it ends. So these go now, while those windows are there, and web views taken out of their
// players from now on go at once (dismantle()).
void endLivePagesOnQuit()
{
    LiveProfile& live = liveProfile();
    live.quitting = true;
    for (const QPointer<QWebEngineView>& view : std::exchange(live.leaving, {}))
        delete view.data();
}

QWebEngineProfile* acquireProfile()
{
    LiveProfile& live = liveProfile();
    if (live.release)
        live.release->stop();
    if (!live.profile) {
        // No storage name: off the record, nothing written to disk.
        live.profile = new QWebEngineProfile(QCoreApplication::instance());
        // The page's bridge library, in the page's own world before its script runs.
        QWebEngineScript channel;
        channel.setName(QStringLiteral("ostrel-webchannel"));
        channel.setSourceCode(readWebChannelScript());
        channel.setInjectionPoint(QWebEngineScript::DocumentCreation);
        channel.setWorldId(QWebEngineScript::MainWorld);
        channel.setRunsOnSubFrames(false);
        live.profile->scripts()->insert(channel);
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, live.profile,
            &endLivePagesOnQuit);
    }
    ++live.pages;
    return live.profile;
}

// A page of the profile is gone. The profile goes a little after the last one, not at once: a
// player that closes as another opens (a pin to a picture-in-picture window, a reopened camera)
// keeps it, while the engine's renderer processes end once nothing is shown.
void releaseProfile()
{
    LiveProfile& live = liveProfile();
    if (--live.pages > 0 || !live.profile)
        return;
    if (!live.release) {
        live.release = new QTimer(live.profile);
        live.release->setSingleShot(true);
        live.release->setInterval(WebRTCPlayerView::ProfileIdleMs);
        QObject::connect(live.release, &QTimer::timeout, live.profile, [] {
            LiveProfile& current = liveProfile();
            if (current.pages != 0 || !current.profile)
                return;
            delete current.profile.data();
#ifdef __GLIBC__
            // The engine frees what the profile and its pages held over the next seconds; the C
            // library keeps freed memory for later use unless asked to return it.
            QTimer::singleShot(HeapTrimDelayMs, QCoreApplication::instance(), [] { ::malloc_trim(0); });
#endif
        });
    }
    live.release->start();
}

} // namespace

QWebEnginePage* WebRTCPlayerView::newPage(QObject* parent)
{
    auto* page = new QWebEnginePage(acquireProfile(), parent);
    // Counted out once the page itself is gone (its destructor has run): the profile may then go.
    QObject::connect(page, &QObject::destroyed, [] { releaseProfile(); });
    applyPermissionPolicy(page);
    return page;
}

bool WebRTCPlayerView::hasProfile()
{
    return !liveProfile().profile.isNull();
}

WebRTCPlayerView::WebRTCPlayerView(const QString& cameraId, bool isMuted, bool isTalking, QWidget* parent)
    : QWidget(parent)
    , m_cameraId(cameraId)
    , m_isMuted(isMuted)
    , m_isTalking(isTalking)
{
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    m_webView = new QWebEngineView(this);
    QWebEnginePage* page = newPage(m_webView);
    page->setBackgroundColor(Qt::black);
    page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    m_webView->setPage(page);
    m_webView->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_webView);

    m_coordinator = new Coordinator(m_webView);
    m_channel = new QWebChannel(m_webView);
    m_channel->registerObject(QStringLiteral("ostrel"), m_coordinator);
    page->setWebChannel(m_channel);
    connect(m_coordinator, &Coordinator::playing, this, &WebRTCPlayerView::playing);
    connect(m_coordinator, &Coordinator::failed, this, &WebRTCPlayerView::failed);
    connect(m_coordinator, &Coordinator::talkError, this, &WebRTCPlayerView::talkError);
    connect(m_coordinator, &Coordinator::framesDecoded, this, [this](qint64 count) {
        m_framesDecoded = count;
        emit framesDecoded(count);
    });
    connect(m_coordinator, &Coordinator::scriptReady, this, &WebRTCPlayerView::applyReadyState);
    connect(m_coordinator, &Coordinator::offerSent, this, &WebRTCPlayerView::offerSent);
    // A renderer that crashed or was killed leaves the page blank for good: said at once, so the
    // player turns to HLS now rather than at its deadline.
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
        [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            if (status != QWebEnginePage::NormalTerminationStatus)
                m_coordinator->fail(QStringLiteral("the page's renderer ended, status %1, exit code %2")
                                        .arg(int(status))
                                        .arg(exitCode));
        });

    m_coordinator->pageLoaded(m_cameraId);
    load();
    applyState();
}

// The library's entry point (see WebRTCPage.h).
extern "C" Q_DECL_EXPORT WebRTCPage* ostrelCreateWebRTCPage(
    const QString& cameraId, bool isMuted, bool isTalking, WebRTCPage::Events events)
{
    auto* view = new WebRTCPlayerView(cameraId, isMuted, isTalking);
    QObject::connect(view, &WebRTCPlayerView::offerSent, view, [handler = events.offerSent] {
        if (handler)
            handler();
    });
    QObject::connect(view, &WebRTCPlayerView::playing, view, [handler = events.playing] {
        if (handler)
            handler();
    });
    QObject::connect(view, &WebRTCPlayerView::failed, view, [handler = events.failed](const QString& message) {
        if (handler)
            handler(message);
    });
    QObject::connect(view, &WebRTCPlayerView::talkError, view, [handler = events.talkError](const QString& message) {
        if (handler)
            handler(message);
    });
    QObject::connect(view, &WebRTCPlayerView::framesDecoded, view, [handler = events.framesDecoded](qint64 count) {
        if (handler)
            handler(count);
    });
    return view;
}

WebRTCPlayerView::~WebRTCPlayerView()
{
    dismantle();
}

void WebRTCPlayerView::load()
{
    if (m_webView)
        m_webView->setHtml(html(m_cameraId, m_isMuted), BaseURL);
}

void WebRTCPlayerView::setCameraId(const QString& cameraId)
{
    if (m_cameraId == cameraId)
        return;
    m_cameraId = cameraId;
    applyState();
}

void WebRTCPlayerView::setMuted(bool muted)
{
    m_isMuted = muted;
    applyState();
}

void WebRTCPlayerView::setTalking(bool talking)
{
    m_isTalking = talking;
    applyState();
}

void WebRTCPlayerView::runScript(const QString& script)
{
    if (m_webView)
        m_webView->page()->runJavaScript(script);
}

void WebRTCPlayerView::applyState()
{
    if (!m_webView)
        return;
    if (m_coordinator->loadedCameraId != m_cameraId) {
        m_framesDecoded = 0;
        m_coordinator->pageLoaded(m_cameraId);
        load();
    }
    const QString flag = m_isMuted ? QStringLiteral("true") : QStringLiteral("false");
    runScript(QStringLiteral("window.setMuted && window.setMuted(") + flag + QStringLiteral(");"));
    // Before the page's script is ready the wish is kept and sent when it is (applyReadyState).
    if (m_coordinator->pageReady && m_coordinator->isTalking != m_isTalking) {
        m_coordinator->isTalking = m_isTalking;
        runScript(QStringLiteral("window.setTalking && window.setTalking(")
            + (m_isTalking ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(");"));
    }
}

void WebRTCPlayerView::applyReadyState()
{
    // A mute or talk state set while the page was loading is applied now.
    applyState();
}

void WebRTCPlayerView::dismantle()
{
    if (!m_webView)
        return;
    QWebEngineView* view = m_webView;
    m_webView = nullptr;
    view->page()->runJavaScript(QStringLiteral("window.setTalking && window.setTalking(false);"));
    m_channel->deregisterObject(m_coordinator);
    m_coordinator->disconnect(this);
    view->page()->disconnect(this);
    if (liveProfile().quitting) {
        delete view;
        return;
    }

    // The view leaves this widget but lives until the blank page has replaced the live one, so
    // the page's teardown (microphone, peer connection) runs in order.
    view->hide();
    view->setParent(nullptr);
    QList<QPointer<QWebEngineView>>& leaving = liveProfile().leaving;
    leaving.removeIf([](const QPointer<QWebEngineView>& gone) { return gone.isNull(); });
    leaving.append(view);
    QObject::connect(view, &QWebEngineView::loadFinished, view, &QObject::deleteLater);
    QTimer::singleShot(kBlankPageLimitMs, view, &QObject::deleteLater);
    view->setHtml(QString());
}
