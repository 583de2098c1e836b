#pragma once

#include <functional>

#include <QString>
#include <QtGlobal>

class QWidget;

// The web engine's part of the live player's WebRTC surface. It lives in a library of its own
// (libostrel-webrtc.so, built from Features/Live/WebEngine) that the player loads when its first
// WebRTC view opens (WebEngineLoader), so that the web engine and the OpenGL stack stay out of
// the process until a picture needs them. Only plain C++ crosses between the program and that
// library: none of our own meta-objects is compiled into both.
class WebRTCPage
{
public:
    // The page's reports (see WebRTCSurface's signals); each runs on the main thread.
    struct Events
    {
        // The page has loaded and sent its offer. Once per loaded page (a camera change loads a new one).
        std::function<void()> offerSent;
        std::function<void()> playing;
        std::function<void(const QString&)> failed;
        std::function<void(const QString&)> talkError;
        // The count of video frames the page has decoded so far, sent while it plays each time it
        // changes (about once a second).
        std::function<void(qint64)> framesDecoded;
    };

    virtual ~WebRTCPage() = default;

    // The page's widget; deleting it deletes the page.
    virtual QWidget* widget() = 0;
    virtual void setCameraId(const QString& cameraId) = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void setTalking(bool talking) = 0;
    virtual void dismantle() = 0;
};

// The library's entry point: a new page for a camera with the owner's wishes and report handlers.
using CreateWebRTCPageFunction = WebRTCPage* (*)(const QString& cameraId, bool isMuted, bool isTalking,
    WebRTCPage::Events events);
inline constexpr const char* CreateWebRTCPageSymbol = "ostrelCreateWebRTCPage";
