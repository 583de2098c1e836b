#include "WebRtcSessions.h"

#include <atomic>
#include <cstdio>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUrl>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace {

constexpr int kGatherLimitMs = 3000;
constexpr int kUnconnectedLimitMs = 30000;

// The payload type of the offer's H.264 format that suits a browser best: packetization mode 1,
// constrained baseline first. -1 when the offer has no H.264.
int chooseH264Payload(const QByteArray& offer)
{
    const QList<QByteArray> lines = offer.split('\n');
    bool inVideo = false;
    QList<int> h264;
    QHash<int, QByteArray> fmtp;
    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+) H264/90000"));
    static const QRegularExpression fmtpLine(QStringLiteral("^a=fmtp:(\\d+) (.*)$"));
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.startsWith("m="))
            inVideo = line.startsWith("m=video");
        if (!inVideo)
            continue;
        const QString text = QString::fromLatin1(line);
        if (const auto m = rtpmap.match(text); m.hasMatch())
            h264.append(m.captured(1).toInt());
        if (const auto m = fmtpLine.match(text); m.hasMatch())
            fmtp.insert(m.captured(1).toInt(), m.captured(2).toLatin1());
    }
    int fallback = -1;
    for (int pt : std::as_const(h264)) {
        const QByteArray parameters = fmtp.value(pt);
        if (!parameters.contains("packetization-mode=1"))
            continue;
        if (parameters.contains("profile-level-id=42e01f"))
            return pt;
        if (fallback < 0)
            fallback = pt;
    }
    return fallback >= 0 ? fallback : (h264.isEmpty() ? -1 : h264.first());
}

QByteArray iceUfrag(const QByteArray& sdp)
{
    for (const QByteArray& line : sdp.split('\n')) {
        if (line.startsWith("a=ice-ufrag:"))
            return line.mid(12).trimmed();
    }
    return {};
}

// Whether `error` says that an element of a pipeline's description is missing from GStreamer's
// registry. The parser then leaves that element out and goes on (an error it recovers from), and
// the session would fail later for no reason anyone could see.
bool isMissingElement(const GError* error)
{
    return g_error_matches(error, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT);
}

// A session that cannot have its pipeline (an element missing from GStreamer's registry, named in
// `why`) says so on standard error: its browser sees only a failed answer or missing media.
void saySessionFailed(const char* what, const char* why)
{
    std::fprintf(stderr, "go2rtc stand-in: WebRTC %s: %s\n", what, why);
}

// Blocks until webrtcbin (which works on its own thread) has answered a promise.
GstPromiseResult waitFor(GstPromise* promise)
{
    return gst_promise_wait(promise);
}

} // namespace

struct WebRtcSessions::Session
{
    QString id;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    QString recordDir;
    std::shared_ptr<std::atomic<int>> talkCounter;
    QDeadlineTimer unconnectedDeadline { kUnconnectedLimitMs };
    QMutex mutex;
    QList<QByteArray> candidates; // "candidate:..." as gathered

    ~Session()
    {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        if (webrtc)
            gst_object_unref(webrtc);
    }
};

namespace {

void onIceCandidate(GstElement*, guint, gchar* candidate, gpointer data)
{
    auto* session = static_cast<WebRtcSessions::Session*>(data);
    QMutexLocker lock(&session->mutex);
    session->candidates.append(QByteArray(candidate));
}

// Audio from the browser (talk-back) is decoded and written to a file; anything else is dropped.
void onIncomingPad(GstElement*, GstPad* pad, gpointer data)
{
    auto* session = static_cast<WebRtcSessions::Session*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const gchar* media = gst_structure_get_string(structure, "media");
    const gchar* encoding = gst_structure_get_string(structure, "encoding-name");
    const bool opus = media && encoding && g_str_equal(media, "audio") && g_ascii_strcasecmp(encoding, "OPUS") == 0;
    gst_caps_unref(caps);

    GstElement* sink = nullptr;
    if (opus && !session->recordDir.isEmpty()) {
        const int n = ++*session->talkCounter;
        GError* error = nullptr;
        sink = gst_parse_bin_from_description(
            "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample"
            " ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! filesink name=file sync=false",
            TRUE, &error);
        if (!sink || isMissingElement(error)) {
            saySessionFailed("talk-back recording", error ? error->message : "cannot build its pipeline");
            g_clear_error(&error);
            if (sink)
                gst_object_unref(sink);
            return;
        }
        g_clear_error(&error);
        GstElement* file = gst_bin_get_by_name(GST_BIN(sink), "file");
        const QByteArray path
            = QDir(session->recordDir).filePath(QStringLiteral("talkback-%1.raw").arg(n)).toLocal8Bit();
        g_object_set(file, "location", path.constData(), nullptr);
        gst_object_unref(file);
    } else {
        sink = gst_element_factory_make("fakesink", nullptr);
        if (!sink) {
            saySessionFailed("incoming media", "cannot make element \"fakesink\"");
            return;
        }
        g_object_set(sink, "sync", FALSE, nullptr);
    }
    gst_bin_add(GST_BIN(session->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

// From `limitMs` after its first packet that can reach the browser on (once the peer connection
// of `webrtc` is connected: webrtcbin drops what comes before), the payloader's packets are
// dropped: the browser's connection stays up, but no video arrives any more. Counted from the
// first packet the pipeline makes, a connection slow to set up (a busy machine) would get no
// video at all.
void stopForwardingAfter(GstElement* pay, GstElement* webrtc, int limitMs)
{
    struct Clock
    {
        GstElement* webrtc = nullptr; // the pipeline's, as long as the payloader's
        gint64 firstUs = 0;
        gint64 limitUs = 0;
    };
    auto* clock = new Clock { webrtc, 0, gint64(limitMs) * 1000 };
    GstPad* src = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(
        src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            auto* state = static_cast<Clock*>(data);
            const gint64 now = g_get_monotonic_time();
            if (state->firstUs == 0) {
                GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                g_object_get(state->webrtc, "connection-state", &connection, nullptr);
                if (connection != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
                    return GST_PAD_PROBE_OK;
                state->firstUs = now;
            }
            return now - state->firstUs >= state->limitUs ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        clock, [](gpointer data) { delete static_cast<Clock*>(data); });
    gst_object_unref(src);
}

// The text of the local description with the gathered candidates in every media section
// (webrtcbin leaves them out of the description it hands back).
QByteArray answerWithCandidates(WebRtcSessions::Session& session)
{
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(session.webrtc, "local-description", &local, nullptr);
    if (!local)
        return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    QByteArray sdp(text);
    g_free(text);
    gst_webrtc_session_description_free(local);
    // Candidates webrtcbin already put into the description are not repeated.
    if (sdp.contains("a=candidate:"))
        return sdp;

    QList<QByteArray> candidates;
    {
        QMutexLocker lock(&session.mutex);
        candidates = session.candidates;
    }
    QByteArray lines;
    for (const QByteArray& candidate : std::as_const(candidates))
        lines += "a=" + candidate + "\r\n";
    lines += "a=end-of-candidates\r\n";
    QList<QByteArray> sections = sdp.split('\n');
    QByteArray out;
    bool inMedia = false;
    for (const QByteArray& line : std::as_const(sections)) {
        if (line.startsWith("m=")) {
            if (inMedia)
                out += lines;
            inMedia = true;
        }
        if (!line.isEmpty())
            out += line + '\n';
    }
    if (inMedia)
        out += lines;
    return out;
}

} // namespace

WebRtcSessions::WebRtcSessions(QString recordDir, bool noMedia, int stopAfterMs, QObject* parent)
    : QObject(parent)
    , m_recordDir(std::move(recordDir))
    , m_noMedia(noMedia)
    , m_stopAfterMs(stopAfterMs)
{
    m_reaper.setInterval(1000);
    connect(&m_reaper, &QTimer::timeout, this, &WebRtcSessions::reap);
    m_reaper.start();
}

WebRtcSessions::~WebRtcSessions() = default;

void WebRtcSessions::record(const QString& name, const QByteArray& contents) const
{
    if (m_recordDir.isEmpty())
        return;
    QFile file(QDir(m_recordDir).filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
}

void WebRtcSessions::reap()
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get((*it)->webrtc, "connection-state", &state, nullptr);
        const bool ended = state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED
            || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED
            || state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED
            || ((state == GST_WEBRTC_PEER_CONNECTION_STATE_NEW || state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING)
                && (*it)->unconnectedDeadline.hasExpired());
        if (ended)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

void WebRtcSessions::answer(const QString& id, const QString& source, const QByteArray& offer,
    std::function<void(const QByteArray&, const QByteArray&)> done)
{
    record(QStringLiteral("offer-%1.sdp").arg(++m_offers), offer);

    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer.constData(), &sdp) != GST_SDP_OK || !sdp)
        return done({}, "unreadable offer");
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);

    const QByteArray ufrag = iceUfrag(offer);
    std::shared_ptr<Session> session = m_sessions.value(ufrag);
    if (!session || session->id != id) {
        const int payload = chooseH264Payload(offer);
        if (payload < 0) {
            gst_webrtc_session_description_free(description);
            return done({}, "the offer has no H.264");
        }
        session = std::make_shared<Session>();
        session->id = id;
        session->recordDir = m_recordDir;
        static auto talkCounter = std::make_shared<std::atomic<int>>(0);
        session->talkCounter = talkCounter;
        GError* error = nullptr;
        // As go2rtc forwards H.264: the parameter sets once in front of every key frame (h264parse
        // puts them there), never between the slices of one picture. A payloader that repeats them
        // itself puts them before every IDR slice, and with a sliced encoder that splits each key
        // frame into several pictures that a browser cannot decode: its video stops after the first
        // second while packets keep arriving.
        session->pipeline = gst_parse_launch("webrtcbin name=wb bundle-policy=max-bundle latency=0"
                                             " rtspsrc name=src protocols=tcp latency=0 ! rtph264depay"
                                             " ! h264parse config-interval=-1 ! rtph264pay name=pay"
                                             " config-interval=0 aggregate-mode=zero-latency ! queue"
                                             " ! capsfilter name=caps ! wb.",
            &error);
        if (!session->pipeline || isMissingElement(error)) {
            const QByteArray why = error ? QByteArray(error->message) : QByteArray("no pipeline");
            saySessionFailed("answer", why.constData());
            g_clear_error(&error);
            gst_webrtc_session_description_free(description);
            return done({}, why);
        }
        g_clear_error(&error);
        session->webrtc = gst_bin_get_by_name(GST_BIN(session->pipeline), "wb");
        {
            GstElement* src = gst_bin_get_by_name(GST_BIN(session->pipeline), "src");
            g_object_set(src, "location", source.toUtf8().constData(), nullptr);
            gst_object_unref(src);
            GstElement* pay = gst_bin_get_by_name(GST_BIN(session->pipeline), "pay");
            g_object_set(pay, "pt", guint(payload), nullptr);
            if (m_stopAfterMs > 0)
                stopForwardingAfter(pay, session->webrtc, m_stopAfterMs);
            gst_object_unref(pay);
            GstElement* filter = gst_bin_get_by_name(GST_BIN(session->pipeline), "caps");
            GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, payload, nullptr);
            g_object_set(filter, "caps", caps, nullptr);
            gst_caps_unref(caps);
            gst_object_unref(filter);
        }

        // libnice leaves loopback out; a test browser on loopback alone needs it.
        GstObject* ice = nullptr;
        g_object_get(session->webrtc, "ice-agent", &ice, nullptr);
        if (ice) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
            gst_object_unref(ice);
        }
        g_signal_connect(session->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), session.get());
        g_signal_connect(session->webrtc, "pad-added", G_CALLBACK(onIncomingPad), session.get());
        gst_element_set_state(session->pipeline, GST_STATE_PLAYING);
        m_sessions.insert(ufrag, session);
    }

    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(session->webrtc, "set-remote-description", description, promise);
    waitFor(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);

    promise = gst_promise_new();
    g_signal_emit_by_name(session->webrtc, "create-answer", nullptr, promise);
    GstWebRTCSessionDescription* answer = nullptr;
    if (waitFor(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply)
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }
    gst_promise_unref(promise);
    if (!answer) {
        m_sessions.remove(ufrag);
        return done({}, "webrtcbin made no answer");
    }
    promise = gst_promise_new();
    g_signal_emit_by_name(session->webrtc, "set-local-description", answer, promise);
    waitFor(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);

    // The answer goes out with its candidates (no trickle), once gathering is complete.
    auto* poll = new QTimer(this);
    const QDeadlineTimer deadline(kGatherLimitMs);
    const int number = m_offers;
    connect(poll, &QTimer::timeout, this, [this, poll, deadline, session, done, number, noMedia = m_noMedia] {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(session->webrtc, "ice-gathering-state", &state, nullptr);
        // Like go2rtc, which knows its addresses, the answer need not wait for gathering to end
        // once the loopback candidate is there.
        bool loopback = false;
        {
            QMutexLocker lock(&session->mutex);
            for (const QByteArray& candidate : std::as_const(session->candidates))
                loopback = loopback || candidate.contains(" 127.0.0.1 ");
        }
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !loopback && !deadline.hasExpired())
            return;
        poll->deleteLater();
        QByteArray sdp = answerWithCandidates(*session);
        if (noMedia) {
            // Every media section inactive: a connection, but no track for the browser.
            static const QRegularExpression direction(QStringLiteral("a=(sendrecv|sendonly|recvonly)"));
            sdp = QString::fromUtf8(sdp).replace(direction, QStringLiteral("a=inactive")).toUtf8();
        }
        if (sdp.isEmpty())
            return done({}, "no local description");
        record(QStringLiteral("answer-%1.sdp").arg(number), sdp);
        done(sdp, {});
    });
    poll->start(20);
}
