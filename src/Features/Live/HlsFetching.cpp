#include "HlsFetching.h"

// GStreamer before Qt: GLib's headers use names Qt defines as macros ("signals").
#include <gst/gst.h>

#include <QLoggingCategory>

#include "Features/Live/LoopbackHttpSource.h"

namespace {

Q_LOGGING_CATEGORY(lcHlsFetching, "ostrel.hls")

bool s_tried = false;
bool s_fetchesItself = false;

GstPluginFeature* elementFactory(const char* name)
{
    return gst_registry_find_feature(gst_registry_get(), name, GST_TYPE_ELEMENT_FACTORY);
}

// Lower than the demuxer that replaces hlsdemux2 (hlsdemux is "primary"), yet still chosen by
// automatic plugging when nothing else can take the stream.
constexpr guint AvoidedRank = GST_RANK_MARGINAL;

} // namespace

void HlsFetching::prepare()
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
    GstPluginFeature* demuxer = elementFactory("hlsdemux");
    if (!demuxer) {
        qCWarning(lcHlsFetching,
            "GStreamer's hlsdemux is missing (package gstreamer1.0-plugins-bad): HLS is fetched with libsoup, "
            "which can end the program when a player closes");
        return;
    }
    gst_object_unref(demuxer);
    if (!LoopbackHttpSource::registerElement()) {
        qCWarning(lcHlsFetching,
            "the HLS source could not be registered with GStreamer: HLS is fetched with libsoup, which can "
            "end the program when a player closes");
        return;
    }
    for (const char* avoided : { "souphttpsrc", "hlsdemux2" }) {
        if (GstPluginFeature* feature = elementFactory(avoided)) {
            gst_plugin_feature_set_rank(feature, AvoidedRank);
            gst_object_unref(feature);
        }
    }
    s_fetchesItself = true;
}

bool HlsFetching::fetchesItself()
{
    return s_fetchesItself;
}
