#include "PiPWindowController.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QScreen>
#include <QSizeGrip>
#include <QTimer>
#include <QWindow>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>

#include "Features/Live/RoundSymbolButton.h"
#include "OstrelShared/X11Pointer.h"
#include "OstrelShared/X11WindowHints.h"

// The window itself: tells its controller about moves, resizes and the window manager's close.
class PiPWindow final : public QWidget
{
public:
    PiPWindow(PiPWindowController* controller, const CameraConfig& camera, LiveStreamView::Options options)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
        , m_controller(controller)
    {
        setWindowTitle(camera.name);
        setAttribute(Qt::WA_ShowWithoutActivating);
        // Never the active window (it takes no focus), where Qt would otherwise keep tooltips hidden.
        setAttribute(Qt::WA_AlwaysShowToolTips);
        setMinimumSize(PiPWindowController::MinimumSize);
        QPalette black = palette();
        black.setColor(QPalette::Window, Qt::black);
        setPalette(black);
        setAutoFillBackground(true);

        // The picture takes no clicks of its own.
        m_stream = new LiveStreamView(camera.id, true, false, std::move(options), this);
        m_stream->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_stream);

        // The mute and close controls over the picture's top-right corner: 11-point symbols with a
        // 6-point margin on a black circle at 55 %, 6 apart, 8 in from the edges.
        m_controls = new QWidget(this);
        auto* row = new QHBoxLayout(m_controls);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        m_mute = new RoundSymbolButton(QStringLiteral("speaker.slash.fill"), 11, m_controls, 23);
        m_mute->setFillColor(QColor(0, 0, 0, 140));
        m_mute->setToolTip(QStringLiteral("Som"));
        auto* close = new RoundSymbolButton(QStringLiteral("xmark"), 11, m_controls, 23);
        close->setFillColor(QColor(0, 0, 0, 140));
        close->setToolTip(QStringLiteral("Fechar"));
        row->addWidget(m_mute);
        row->addWidget(close);
        m_controls->adjustSize();

        // No frame of the window manager's: the picture is dragged to move the window, and the
        // grip in the bottom-right corner resizes it.
        m_grip = new QSizeGrip(this);
        m_grip->setObjectName(QStringLiteral("resizeGrip"));
        m_grip->resize(m_grip->sizeHint());
        // Light marks on the dark picture.
        QPalette gripPalette = m_grip->palette();
        for (const auto role : { QPalette::Light, QPalette::Midlight, QPalette::Mid, QPalette::Dark, QPalette::Shadow })
            gripPalette.setColor(role, QColor(255, 255, 255, 170));
        m_grip->setPalette(gripPalette);
        setCursor(Qt::OpenHandCursor);
        // The window manager's move ends when the button is let go, which only the X server sees.
        m_moveWatch.setInterval(MoveWatchMs);
        QObject::connect(&m_moveWatch, &QTimer::timeout, this, [this] {
            if (X11Pointer::buttonHeld().value_or(false) && isVisible())
                return;
            m_moveWatch.stop();
            // Where the window manager dropped it may reach us only after the button is let go.
            m_droppedAt.start();
            keepOnScreen();
        });
        QObject::connect(m_mute, &QAbstractButton::clicked, this, [this] { setMuted(!m_stream->isMuted()); });
        QObject::connect(close, &QAbstractButton::clicked, this, [this] {
            if (m_controller)
                m_controller->close();
        });
    }

    LiveStreamView* stream() const { return m_stream; }
    void setMuted(bool muted)
    {
        m_stream->setMuted(muted);
        m_mute->setSymbol(muted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill"));
    }
    void detach() { m_controller = nullptr; }

protected:
    bool event(QEvent* event) override
    {
        // On every desktop: set before each mapping (the Show event comes first) and on every new
        // native window, since Qt makes one anew when the first live picture turns the window into
        // an OpenGL one, and the new one would otherwise stay on the desktop it appeared on.
        if ((event->type() == QEvent::Show || event->type() == QEvent::WinIdChange) && internalWinId())
            X11WindowHints::showOnAllDesktops(internalWinId());
        return QWidget::event(event);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return QWidget::mousePressEvent(event);
        // The window manager moves the window (it knows the screens' edges and snapping); where it
        // cannot, the window follows the pointer itself. Either way it ends on the screen whole:
        // window managers let a window be dropped half past the edge, where a floating picture
        // is lost.
        m_dragOffset.reset();
        m_droppedAt.invalidate();
        if (QWindow* handle = windowHandle(); handle && handle->startSystemMove()) {
            m_moveWatch.start();
            return;
        }
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (m_dragOffset && (event->buttons() & Qt::LeftButton))
            move(event->globalPosition().toPoint() - *m_dragOffset);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (std::exchange(m_dragOffset, std::nullopt))
            keepOnScreen();
        QWidget::mouseReleaseEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        m_controls->move(width() - 8 - m_controls->width(), 8);
        m_controls->raise();
        m_grip->move(width() - m_grip->width(), height() - m_grip->height());
        m_grip->raise();
        if (m_controller && isVisible())
            m_controller->persistFrame();
    }
    void moveEvent(QMoveEvent* event) override
    {
        QWidget::moveEvent(event);
        if (m_droppedAt.isValid() && m_droppedAt.elapsed() < DropSettleMs)
            keepOnScreen();
        if (m_controller && isVisible())
            m_controller->persistFrame();
    }
    void closeEvent(QCloseEvent* event) override
    {
        QWidget::closeEvent(event);
        if (m_controller && event->isAccepted())
            m_controller->windowClosed();
    }

private:
    static constexpr int MoveWatchMs = 100;
    static constexpr int DropSettleMs = 2000;

    void keepOnScreen()
    {
        QList<QRect> screens;
        for (const QScreen* screen : QGuiApplication::screens())
            screens.append(screen->availableGeometry());
        const QScreen* main = QGuiApplication::primaryScreen();
        const QRect target
            = PiPWindowController::onScreen(geometry(), screens, main ? main->availableGeometry() : QRect());
        if (target.topLeft() != geometry().topLeft())
            move(target.topLeft());
    }

    QPointer<PiPWindowController> m_controller;
    LiveStreamView* m_stream;
    QWidget* m_controls;
    RoundSymbolButton* m_mute;
    QSizeGrip* m_grip;
    std::optional<QPoint> m_dragOffset;
    QTimer m_moveWatch;
    QElapsedTimer m_droppedAt;
    // Whatever takes it off every desktop (openbox's desktop flip when it is dragged against the
    // screen's edge takes it along to the next desktop), it comes back onto all of them.
    X11WindowHints::AllDesktopsKeeper m_allDesktops { [this] { return internalWinId(); } };
};

PiPWindowController::PiPWindowController(const CameraConfig& camera, QSettings* settings,
    LiveStreamView::Options streamOptions, std::function<void(const QString&)> onClose, QObject* parent)
    : QObject(parent)
    , m_camera(camera)
    , m_settings(settings)
    , m_onClose(std::move(onClose))
{
    m_window = new PiPWindow(this, camera, std::move(streamOptions));
    connect(
        m_window->stream(), &LiveStreamView::hlsPlayerReady, this, [this](QMediaPlayer* player) { m_player = player; });

    const QScreen* main = QGuiApplication::primaryScreen();
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    m_window->setGeometry(initialFrame(
        restoredFrame(*m_settings, camera.id), main ? main->availableGeometry() : QRect(0, 0, 1280, 800), screens));
}

PiPWindowController::~PiPWindowController()
{
    if (m_window) {
        m_window->detach();
        delete m_window.data();
    }
}

QWidget* PiPWindowController::window() const
{
    return m_window;
}

LiveStreamView* PiPWindowController::streamView() const
{
    return m_window ? m_window->stream() : nullptr;
}

bool PiPWindowController::isMuted() const
{
    return m_window && m_window->stream()->isMuted();
}

void PiPWindowController::setMuted(bool muted)
{
    if (m_window)
        m_window->setMuted(muted);
}

std::optional<QRect> PiPWindowController::restoredFrame(QSettings& settings, const QString& cameraId)
{
    const QVariant stored = settings.value(FrameKeyPrefix + cameraId);
    if (stored.metaType().id() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap record = stored.toMap();
    for (const QVariant& value : record) {
        const int type = value.metaType().id();
        if (type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::LongLong
            && type != QMetaType::Float && type != QMetaType::UInt && type != QMetaType::ULongLong)
            return std::nullopt;
    }
    for (const char* key : { "x", "y", "w", "h" }) {
        if (!record.contains(QLatin1String(key)))
            return std::nullopt;
    }
    return QRectF(record.value(QStringLiteral("x")).toDouble(), record.value(QStringLiteral("y")).toDouble(),
        record.value(QStringLiteral("w")).toDouble(), record.value(QStringLiteral("h")).toDouble())
        .toRect();
}

QRect PiPWindowController::initialFrame(
    const std::optional<QRect>& stored, const QRect& mainAvailable, const QList<QRect>& screensAvailable)
{
    if (!stored) {
        return QRect(mainAvailable.right() + 1 - DefaultSize.width() - EdgeInset,
            mainAvailable.bottom() + 1 - DefaultSize.height() - EdgeInset, DefaultSize.width(), DefaultSize.height());
    }
    QRect frame(stored->topLeft(), stored->size().expandedTo(MinimumSize));
    for (const QRect& screen : screensAvailable) {
        if (screen.intersects(frame))
            return frame;
    }
    // No attached screen shows it: onto the main screen's available area, size kept.
    frame.setSize(frame.size().boundedTo(mainAvailable.size()).expandedTo(MinimumSize));
    frame.moveTopLeft(QPoint(std::clamp(frame.x(), mainAvailable.left(),
                                 std::max(mainAvailable.left(), mainAvailable.right() + 1 - frame.width())),
        std::clamp(frame.y(), mainAvailable.top(),
            std::max(mainAvailable.top(), mainAvailable.bottom() + 1 - frame.height()))));
    return frame;
}

QRect PiPWindowController::onScreen(
    const QRect& frame, const QList<QRect>& screensAvailable, const QRect& mainAvailable)
{
    // The screen under the window's centre, else the one that shows most of it, else the main one.
    QRect area;
    qint64 shown = 0;
    for (const QRect& screen : screensAvailable) {
        if (screen.contains(frame.center())) {
            area = screen;
            break;
        }
        const QRect common = screen.intersected(frame);
        if (qint64(common.width()) * common.height() > shown) {
            shown = qint64(common.width()) * common.height();
            area = screen;
        }
    }
    if (area.isEmpty())
        area = mainAvailable;
    if (area.isEmpty())
        return frame;
    // Size kept; one larger than the screen keeps its top-left corner on it.
    return QRect(QPoint(std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())),
                     std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()))),
        frame.size());
}

void PiPWindowController::present()
{
    if (!m_window || m_closed)
        return;
    m_window->show();
    m_window->raise();
}

void PiPWindowController::pause()
{
    if (m_player)
        m_player->pause();
    if (m_window)
        m_window->hide();
}

void PiPWindowController::resume()
{
    if (m_player)
        m_player->play();
    present();
}

void PiPWindowController::persistFrame()
{
    if (!m_window)
        return;
    const QRect frame = m_window->geometry();
    m_settings->setValue(FrameKeyPrefix + m_camera.id,
        QVariantMap { { QStringLiteral("x"), double(frame.x()) }, { QStringLiteral("y"), double(frame.y()) },
            { QStringLiteral("w"), double(frame.width()) }, { QStringLiteral("h"), double(frame.height()) } });
}

void PiPWindowController::stopPlayer()
{
    if (m_player) {
        m_player->pause();
        m_player->setSource(QUrl());
    }
    m_player = nullptr;
}

void PiPWindowController::close()
{
    if (m_closed)
        return;
    m_closed = true;
    persistFrame();
    stopPlayer();
    if (m_window)
        m_window->hide();
    if (auto onClose = std::exchange(m_onClose, nullptr))
        onClose(m_camera.id);
}

void PiPWindowController::windowClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    persistFrame();
    stopPlayer();
    if (auto onClose = std::exchange(m_onClose, nullptr))
        onClose(m_camera.id);
}
