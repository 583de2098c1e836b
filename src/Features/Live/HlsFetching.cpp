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
    if (curl && demuxer) {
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
