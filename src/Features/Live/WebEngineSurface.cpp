/*
 * Makes the web engine's page through the loader, lets its widget fill this surface, and passes
 * wishes down and reports up. Calls reach the page only while m_pageWidget is non-null: deleting
 * that widget deletes the page, and m_page would then point at nothing. Reports come back through
 * closures that hold a guarded pointer, so one that arrives after the surface has gone is dropped.
 */
#include "WebEngineSurface.h"

#include <QVBoxLayout>

#include "Features/Live/WebEngineLoader.h"
#include "Features/Live/WebRTCPage.h"

WebEngineSurface* WebEngineSurface::create(const QString& cameraId, bool isMuted, bool isTalking)
{
    const CreateWebRTCPageFunction makePage = WebEngineLoader::entry();
    if (!makePage)
        return nullptr;
    auto* surface = new WebEngineSurface;
    QPointer<WebEngineSurface> guard(surface);
    WebRTCPage::Events events;
    events.offerSent = [guard] {
        if (!guard)
            return;
        // Set before the signal goes out, so a slot that asks isOfferSent() already gets true.
        guard->m_offerSent = true;
        emit guard->offerSent();
    };
    events.playing = [guard] {
        if (guard)
            emit guard->playing();
    };
    events.failed = [guard](const QString& message) {
        if (guard)
            emit guard->failed(message);
    };
    events.talkError = [guard](const QString& message) {
        if (guard)
            emit guard->talkError(message);
    };
    events.framesDecoded = [guard](qint64 count) {
        if (guard)
            emit guard->videoAdvanced(count);
    };
    surface->m_page = makePage(cameraId, isMuted, isTalking, std::move(events));
    surface->m_pageWidget = surface->m_page->widget();
    auto* layout = new QVBoxLayout(surface);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface->m_pageWidget);
    return surface;
}

WebEngineSurface::~WebEngineSurface()
{
    // The page widget is a child and goes with this widget; the page leaves first.
    dismantle();
}

void WebEngineSurface::setCameraId(const QString& cameraId)
{
    if (!m_pageWidget)
        return;
    m_offerSent = false; // the new camera's page loads and makes its own
    m_page->setCameraId(cameraId);
}

void WebEngineSurface::setMuted(bool muted)
{
    if (m_pageWidget)
        m_page->setMuted(muted);
}

void WebEngineSurface::setTalking(bool talking)
{
    if (m_pageWidget)
        m_page->setTalking(talking);
}

void WebEngineSurface::dismantle()
{
    // Can run twice, from the owner and again from the destructor, as long as the page widget
    // still exists.
    if (m_pageWidget)
        m_page->dismantle();
}
