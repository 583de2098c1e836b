#pragma once

#include "Features/Live/LiveStreamView.h"
#include "Features/Live/WebRTCSurface.h"

// A WebRTC surface that never plays: picture-in-picture tests need windows, not a web engine.
class SilentSurface final : public WebRTCSurface
{
public:
    using WebRTCSurface::WebRTCSurface;
    void setCameraId(const QString&) override { }
    void setMuted(bool) override { }
    void setTalking(bool) override { }
    void dismantle() override { }
};

// Stream views with silent surfaces and no HLS fall-back during a test.
inline LiveStreamView::Options silentStreams(PowerAwareStreamingPolicy* policy)
{
    LiveStreamView::Options options;
    options.powerPolicy = policy;
    options.fallbackDelayMs = 3'600'000;
    options.makeWebRTC = [](const QString&, bool, bool) { return new SilentSurface; };
    return options;
}
