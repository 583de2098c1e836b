#pragma once

#include <QString>
#include <QWidget>

// What the live stream view needs of its WebRTC surface: the camera, the mute and talk wishes,
// removal, and the page's reports. WebRTCPlayerView is the real one; tests use a scripted one.
class WebRTCSurface : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebRTCSurface)

public:
    using QWidget::QWidget;
    ~WebRTCSurface() override = default;

    virtual void setCameraId(const QString& cameraId) = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void setTalking(bool talking) = 0;
    // Stops talk-back and ends the page before the surface is deleted.
    virtual void dismantle() = 0;
    // Whether the page has sent its offer (see offerSent()). A surface without a page to load
    // counts as having sent it at once.
    virtual bool isOfferSent() const { return true; }

signals:
    // The page has loaded and sent its offer: from now on WebRTC is given its own deadline. Once
    // per loaded page; a camera change loads a new page, which sends its own.
    void offerSent();
    // The page started playing (reported at most once per page, like failed()).
    void playing();
    // The page failed before playing.
    void failed(const QString& message);
    // A talk-back attempt failed.
    void talkError(const QString& message);
    // While playing: the page has decoded more video frames (its count so far).
    void videoAdvanced(qint64 framesDecoded);
};
