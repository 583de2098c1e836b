#include "RemadeWindowCover.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

#include "OstrelShared/X11ScreenCover.h"

RemadeWindowCover::RemadeWindowCover(QWidget* window)
    : QObject(nullptr)
    , m_window(window)
{
    // Placed by the X server's own idea of where the window is: Qt's coordinates are scaled per
    // screen and have their origin on the primary one.
    if (window && window->isVisible() && window->internalWinId())
        m_cover = X11ScreenCover::cover(window->internalWinId());
    m_limit.setSingleShot(true);
    m_limit.setInterval(LimitMs);
    connect(&m_limit, &QTimer::timeout, this, &RemadeWindowCover::remove);
}

bool RemadeWindowCover::isWindowPlaced(const QWidget* window)
{
    if (!window || !window->internalWinId())
        return true;
    const QSize size = window->size() * window->devicePixelRatioF();
    return X11ScreenCover::isPlaced(window->internalWinId(), size.width(), size.height());
}

RemadeWindowCover::~RemadeWindowCover()
{
    X11ScreenCover::uncover(m_cover);
}

void RemadeWindowCover::removeOnceDrawn()
{
    if (!m_cover || !m_window || !m_window->isVisible() || !m_window->windowHandle()) {
        remove();
        return;
    }
    // The new native window draws itself while its first exposure is handled (Qt paints and flushes
    // an exposed region at once): the cover may go on the next turn after that.
    m_watched = m_window->windowHandle();
    m_watched->installEventFilter(this);
    m_window->installEventFilter(this);
    connect(m_window, &QObject::destroyed, this, &RemadeWindowCover::remove);
    connect(m_watched, &QObject::destroyed, this, &RemadeWindowCover::remove);
    m_limit.start();
}

bool RemadeWindowCover::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_watched && event->type() == QEvent::Expose && m_watched->isExposed())
        QTimer::singleShot(0, this, &RemadeWindowCover::remove);
    else if (watched == m_window && event->type() == QEvent::Hide)
        remove();
    return QObject::eventFilter(watched, event);
}

void RemadeWindowCover::remove()
{
    if (m_watched)
        m_watched->removeEventFilter(this);
    if (m_window)
        m_window->removeEventFilter(this);
    m_limit.stop();
    X11ScreenCover::uncover(m_cover);
    m_cover = 0;
    deleteLater();
}
