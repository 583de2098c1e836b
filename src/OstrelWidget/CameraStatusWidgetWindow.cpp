#include "CameraStatusWidgetWindow.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWindow>

#include "CameraStatusProvider.h"
#include "CameraStatusWidgetView.h"
#include "OstrelShared/X11WindowHints.h"

Q_LOGGING_CATEGORY(lcWidget, "ostrel.widget", QtWarningMsg)

namespace {

const QString PositionKey = QStringLiteral("widget/position");
const QString FamilyKey = QStringLiteral("widget/family");
constexpr int CornerRadius = 20;

}

CameraStatusWidgetWindow::CameraStatusWidgetWindow(QSettings* settings, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint | Qt::WindowDoesNotAcceptFocus)
    , m_settings(settings)
    , m_view(new CameraStatusWidgetView(this))
{
    setWindowTitle(CameraStatusProvider::DisplayName);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_view->installEventFilter(this);
    connect(m_view, &CameraStatusWidgetView::linkActivated, this,
        [](const QUrl& link) { QDesktopServices::openUrl(link); });

    if (const auto family = familyFromName(m_settings->value(FamilyKey).toString()))
        m_family = *family;
    setFixedSize(sizeFor(m_family));

    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &CameraStatusWidgetWindow::checkPayload);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &CameraStatusWidgetWindow::checkPayload);
    m_poll.setInterval(PollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &CameraStatusWidgetWindow::checkPayload);
    m_poll.start();
    m_refresh.setSingleShot(true);
    connect(&m_refresh, &QTimer::timeout, this, &CameraStatusWidgetWindow::reload);
    m_savePosition.setSingleShot(true);
    m_savePosition.setInterval(500);
    connect(&m_savePosition, &QTimer::timeout, this, [this] { m_settings->setValue(PositionKey, pos()); });

    reload();
}

QSize CameraStatusWidgetWindow::sizeFor(Family family)
{
    return family == Family::Small ? SmallSize : MediumSize;
}

QString CameraStatusWidgetWindow::familyName(Family family)
{
    return family == Family::Small ? QStringLiteral("small") : QStringLiteral("medium");
}

std::optional<CameraStatusWidgetWindow::Family> CameraStatusWidgetWindow::familyFromName(const QString& name)
{
    if (name == QLatin1String("small"))
        return Family::Small;
    if (name == QLatin1String("medium"))
        return Family::Medium;
    return std::nullopt;
}

void CameraStatusWidgetWindow::setFamily(Family family)
{
    m_family = family;
    m_settings->setValue(FamilyKey, familyName(family));
    setFixedSize(sizeFor(family));
    // Growing at the screen's edge must not push the widget off it.
    if (const QScreen* current = screen(); current && isVisible()) {
        const QRect available = current->availableGeometry();
        QPoint position = pos();
        position.setX(
            std::clamp(position.x(), available.left(), std::max(available.left(), available.right() + 1 - width())));
        position.setY(
            std::clamp(position.y(), available.top(), std::max(available.top(), available.bottom() + 1 - height())));
        move(position);
    }
}

void CameraStatusWidgetWindow::setTimelineSource(std::function<CameraStatusTimeline()> source)
{
    m_timelineSource = std::move(source);
}

void CameraStatusWidgetWindow::reload()
{
    // The identity first: a payload written while this one is read then differs from it, and the
    // next comparison reads that one too. Taken after the read, it would be taken as seen.
    m_payloadIdentity = payloadIdentity();
    const CameraStatusTimeline timeline
        = m_timelineSource ? m_timelineSource() : CameraStatusProvider::timeline();
    m_view->setEntry(timeline.entry);
    m_nextRefresh = timeline.nextRefresh;
    m_refresh.start(int(std::clamp<qint64>(QDateTime::currentDateTime().msecsTo(m_nextRefresh), 1000, 900'000)));
    watchPayload();
    qCDebug(lcWidget, "payload read: %lld cameras", qlonglong(timeline.entry.cameras.size()));
    emit reloaded();
}

QString CameraStatusWidgetWindow::payloadIdentity() const
{
    const auto url = WidgetSnapshotStore::payloadURL();
    if (!url)
        return {};
    // The application replaces the file atomically: a new inode, size or time marks a new payload.
    const QFileInfo info(url->toLocalFile());
    if (!info.exists())
        return QStringLiteral("-");
    return QString::number(info.size()) + QLatin1Char(':') + QString::number(info.lastModified().toMSecsSinceEpoch())
        + QLatin1Char(':') + QString::number(info.metadataChangeTime().toMSecsSinceEpoch()) + QLatin1Char(':')
        + QString::number(info.fileTime(QFileDevice::FileBirthTime).toMSecsSinceEpoch());
}

void CameraStatusWidgetWindow::watchPayload()
{
    const auto url = WidgetSnapshotStore::payloadURL();
    if (!url)
        return;
    const QString file = url->toLocalFile();
    const QString folder = QFileInfo(file).path();
    if (!m_watcher.directories().contains(folder) && QFileInfo(folder).isDir())
        m_watcher.addPath(folder);
    // A replaced file is a new one: watch it again.
    if (!m_watcher.files().isEmpty())
        m_watcher.removePaths(m_watcher.files());
    if (QFileInfo::exists(file))
        m_watcher.addPath(file);
}

void CameraStatusWidgetWindow::checkPayload()
{
    if (payloadIdentity() != m_payloadIdentity)
        reload();
}

void CameraStatusWidgetWindow::restorePosition()
{
    const QVariant stored = m_settings->value(PositionKey);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    QPoint position = available.topRight() + QPoint(-width() - 24, 24);
    if (stored.canConvert<QPoint>() && stored.metaType().id() == QMetaType::QPoint) {
        const QPoint saved = stored.toPoint();
        // A place no screen shows any more is not used.
        for (const QScreen* candidate : QGuiApplication::screens()) {
            if (candidate->availableGeometry().intersects(QRect(saved, size()))) {
                position = saved;
                break;
            }
        }
    }
    move(position);
}

void CameraStatusWidgetWindow::applyDesktopHints()
{
    if (m_hintsApplied)
        return;
    m_hintsApplied = true;
    X11WindowHints::keepBelowOnAllDesktops(winId());
}

void CameraStatusWidgetWindow::showEvent(QShowEvent* event)
{
    // Placed once its size is known (the command line may have changed it).
    if (!m_hintsApplied)
        restorePosition();
    applyDesktopHints();
    QWidget::showEvent(event);
}

void CameraStatusWidgetWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRoundedRect(QRectF(rect()), CornerRadius, CornerRadius);
}

void CameraStatusWidgetWindow::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* small = menu.addAction(QStringLiteral("Pequeno"));
    small->setCheckable(true);
    small->setChecked(m_family == Family::Small);
    QAction* medium = menu.addAction(QStringLiteral("Médio"));
    medium->setCheckable(true);
    medium->setChecked(m_family == Family::Medium);
    menu.addSeparator();
    QAction* close = menu.addAction(QStringLiteral("Fechar widget"));
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == small)
        setFamily(Family::Small);
    else if (chosen == medium)
        setFamily(Family::Medium);
    else if (chosen == close)
        QCoreApplication::quit();
}

void CameraStatusWidgetWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (isVisible())
        m_savePosition.start();
}

bool CameraStatusWidgetWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A frameless window has no title bar: dragging anywhere moves it, and a drag is not a click.
    if (watched == m_view) {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                m_pressed = true;
                m_pressPosition = mouse->globalPosition().toPoint();
            }
        } else if (event->type() == QEvent::MouseMove && m_pressed) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if ((mouse->globalPosition().toPoint() - m_pressPosition).manhattanLength() > 6) {
                m_pressed = false;
                if (windowHandle())
                    windowHandle()->startSystemMove();
                return true;
            }
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const bool click = m_pressed;
            m_pressed = false;
            if (!click)
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
