/*
 * Serves each configured stream over RTSP at /<id>, repacketizing the source's H.264 without
 * encoding it again. start registers one media factory per stream and attaches the source URL to
 * it; when a client's request makes the factory build its pipeline, onMediaConfigure hands that
 * URL to rtspsrc. The listening source sits on GLib's default main context, so clients are
 * accepted only while that context is iterated.
 */
#include "RtspRelay.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

namespace {

// Each reader's pipeline; the source's URL comes in through onMediaConfigure.
constexpr char RelayLaunch[] = "( rtspsrc name=src protocols=tcp latency=200"
                               " ! rtph264depay ! h264parse"
                               " ! rtph264pay name=pay0 pt=96 config-interval=1 )";

// The source URL is set on the element, never spliced into the pipeline text, so whatever the
// configuration holds cannot change the pipeline.
void onMediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer)
{
    const auto* location = static_cast<const char*>(g_object_get_data(G_OBJECT(factory), "ostrel-location"));
    // This call and the lookup by name each return a reference of their own, which is why both are
    // released below.
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name(GST_BIN(bin), "src");
    if (source) {
        g_object_set(source, "location", location, nullptr);
        gst_object_unref(source);
    }
    gst_object_unref(bin);
}

} // namespace

RtspRelay::~RtspRelay()
{
    if (m_source) {
        // Destroying detaches the source from the main context; the unref then drops the reference
        // that start kept.
        g_source_destroy(m_source);
        g_source_unref(m_source);
    }
    if (m_server)
        g_object_unref(m_server);
}

bool RtspRelay::canBuild(QString* error)
{
    // Built as gst-rtsp-server builds it: the parser leaves a missing element out and goes on.
    GError* gerror = nullptr;
    GstElement* trial = gst_parse_launch(RelayLaunch, &gerror);
    // A null gerror does not match, so a clean parse passes.
    const bool built = trial && !g_error_matches(gerror, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT);
    if (trial)
        gst_object_unref(trial);
    if (!built && error)
        *error = QString::fromUtf8(gerror ? gerror->message : "cannot build the relay's pipeline");
    g_clear_error(&gerror);
    return built;
}

bool RtspRelay::start(const ListenAddress& address, const QList<std::pair<QString, QString>>& streams, QString* error)
{
    m_server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(m_server, address.host.toUtf8().constData());
    gst_rtsp_server_set_service(m_server, QByteArray::number(address.port).constData());

    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(m_server);
    for (const auto& [id, url] : streams) {
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, RelayLaunch);
        // Clients of one path share a single pipeline, and so one connection to the source.
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        // The factory owns this copy and frees it with itself; the UTF-8 temporary is gone after
        // this statement.
        g_object_set_data_full(G_OBJECT(factory), "ostrel-location", g_strdup(url.toUtf8().constData()), g_free);
        g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigure), nullptr);
        const QByteArray path = '/' + id.toUtf8();
        // The mount points take over the factory's reference, so it is not released here.
        gst_rtsp_mount_points_add_factory(mounts, path.constData(), factory);
    }
    g_object_unref(mounts);

    GError* gerror = nullptr;
    m_source = gst_rtsp_server_create_source(m_server, nullptr, &gerror);
    if (!m_source) {
        if (error)
            *error = QString::fromUtf8(gerror ? gerror->message : "cannot listen");
        g_clear_error(&gerror);
        return false;
    }
    g_source_attach(m_source, nullptr);
    // Read back from the socket, since a requested port of 0 lets the system choose one.
    m_port = quint16(gst_rtsp_server_get_bound_port(m_server));
    return true;
}
