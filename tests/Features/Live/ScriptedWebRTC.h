#pragma once

#include <QList>
#include <QPointer>
#include <QString>

#include "Features/Live/LiveStreamView.h"
#include "Features/Live/WebRTCSurface.h"

// A WebRTC surface the test drives: it records what the stream view asks of it, and the test
// makes it report (emit playing(), failed(...), talkError(...)). Its offer counts as sent at once
// unless the test says otherwise (`offerLater`, then `reportOffer()`).
class ScriptedWebRTC final : public WebRTCSurface
{
public:
    ScriptedWebRTC(const QString& cameraId, bool muted, bool talking)
        : cameraId(cameraId)
        , muted(muted)
        , talking(talking)
    { }

    void setCameraId(const QString& id) override { cameraId = id; }
    void setMuted(bool value) override { muted = value; }
    void setTalking(bool value) override
    {
        talking = value;
        talkRequests.append(value);
    }
    void dismantle() override { dismantled = true; }
    bool isOfferSent() const override { return offered; }
    void reportOffer()
    {
        offered = true;
        emit offerSent();
    }

    QString cameraId;
    bool muted;
    bool talking;
    bool dismantled = false;
    bool offered = true;
    QList<bool> talkRequests;
};

// Every surface made through it, newest last.
struct ScriptedWebRTCFactory
{
    QList<QPointer<ScriptedWebRTC>> made;
    // Surfaces made from now on send their offer only when the test reports it.
    bool offerLater = false;

    LiveStreamView::WebRTCFactory factory()
    {
        return [this](const QString& id, bool muted, bool talking) {
            auto* surface = new ScriptedWebRTC(id, muted, talking);
            surface->offered = !offerLater;
            made.append(surface);
            return surface;
        };
    }
    ScriptedWebRTC* current() const { return made.isEmpty() ? nullptr : made.last().data(); }
};
