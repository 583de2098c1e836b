#pragma once

#include <QPointer>

#include "Features/Live/WebRTCSurface.h"

class WebRTCPage;

// The live player's WebRTC surface on the web engine: it holds the page made by the library that
// WebEngineLoader loads, and turns the page's reports into the surface's signals.
class WebEngineSurface final : public WebRTCSurface
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebEngineSurface)

public:
    // A surface for the camera, or none when the web engine cannot run in this process (the
    // reason is logged once; the stream view then plays HLS).
    static WebEngineSurface* create(const QString& cameraId, bool isMuted, bool isTalking);
    ~WebEngineSurface() override;

    void setCameraId(const QString& cameraId) override;
    void setMuted(bool muted) override;
    void setTalking(bool talking) override;
    void dismantle() override;
    bool isOfferSent() const override { return m_offerSent; }

private:
    WebEngineSurface() = default;

    WebRTCPage* m_page = nullptr;
    QPointer<QWidget> m_pageWidget;
    bool m_offerSent = false;
};
