#include "HlsFetching.h"

// GStreamer before Qt: GLib's headers use names Qt defines as macros ("signals").
#include <gst/gst.h>

#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(lcHlsFetching, "ostrel.hls")

bool s_tried = false;
bool s_curl = false;

GstPluginFeature* elementFactory(const char* name)
{
    return gst_registry_find_feature(gst_registry_get(), name, GST_TYPE_ELEMENT_FACTORY);
}

// Lower than both replacements (curlhttpsrc is "secondary", hlsdemux "primary"), yet still
// chosen by automatic plugging when nothing else can take the stream.
constexpr guint AvoidedRank = GST_RANK_MARGINAL;

// Holds curlhttpsrc's shared transfer thread for the life of the process (see the header). It is
// never released: releasing it is the very stop that races with a starting element, and at exit
// the thread only waits on a condition.
bool keepCurlThreadRunning()
{
    GstElement* keeper = gst_element_factory_make("curlhttpsrc", "ostrel-curl-keeper");
    if (!keeper)
        return false;
    gst_object_ref_sink(keeper);
    if (gst_element_set_state(keeper, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(keeper, GST_STATE_NULL);
        gst_object_unref(keeper);
        return false;
    }
    return true;
}

} // namespace

void HlsFetching::avoidLibsoup()
{
    if (s_tried)
        return;
    s_tried = true;
    GError* error = nullptr;
    // The media player initialises GStreamer in the same way; a second call does nothing.
    if (!gst_init_check(nullptr, nullptr, &error)) {
        qCWarning(lcHlsFetching,
            "GStreamer did not start (%s): HLS may use libsoup, which can end the "
            "program when a player closes",
            error ? error->message : "no reason given");
        g_clear_error(&error);
        return;
    }
    GstPluginFeature* curl = elementFactory("curlhttpsrc");
    GstPluginFeature* demuxer = elementFactory("hlsdemux");
    if (curl && demuxer && !keepCurlThreadRunning()) {
        qCWarning(lcHlsFetching,
            "GStreamer's curl source (curlhttpsrc) did not start: HLS is fetched with libsoup, which can end "
            "the program when a player closes");
    } else if (curl && demuxer) {
        for (const char* avoided : { "souphttpsrc", "hlsdemux2" }) {
            if (GstPluginFeature* feature = elementFactory(avoided)) {
                gst_plugin_feature_set_rank(feature, AvoidedRank);
                gst_object_unref(feature);
            }
        }
        s_curl = true;
    } else {
        qCWarning(lcHlsFetching,
            "GStreamer's %s is missing (package gstreamer1.0-plugins-bad): HLS is fetched with libsoup, which "
            "can end the program when a player closes",
            curl ? "hlsdemux" : "curl source (curlhttpsrc)");
    }
    if (curl)
        gst_object_unref(curl);
    if (demuxer)
        gst_object_unref(demuxer);
}

bool HlsFetching::usesCurl()
{
    return s_curl;
}
