#include "PTZControlOverlay.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Features/Live/RoundSymbolButton.h"
#include "UI/NotchTheme.h"

namespace {

constexpr double kIdleFill = 0.15;
constexpr double kActiveFill = 0.35;

QColor whiteAt(double opacity)
{
    return SystemColors::withOpacity(Qt::white, opacity);
}

} // namespace

QList<PTZControlOverlay::Control> PTZControlOverlay::holdControls()
{
    using V = OnvifPTZService::Velocity;
    return {
        { QStringLiteral("up"), QStringLiteral("chevron.up"), V { 0, Speed, 0 } },
        { QStringLiteral("left"), QStringLiteral("chevron.left"), V { -Speed, 0, 0 } },
        { QStringLiteral("right"), QStringLiteral("chevron.right"), V { Speed, 0, 0 } },
        { QStringLiteral("down"), QStringLiteral("chevron.down"), V { 0, -Speed, 0 } },
        { QStringLiteral("zoomin"), QStringLiteral("plus.magnifyingglass"), V { 0, 0, Speed } },
        { QStringLiteral("zoomout"), QStringLiteral("minus.magnifyingglass"), V { 0, 0, -Speed } },
    };
}

PTZControlOverlay::PTZControlOverlay(
    const CameraConfig& camera, std::function<void(const QString&)> onError, QWidget* parent, OnvifPTZService* service)
    : QWidget(parent)
    , m_camera(camera)
    , m_onError(std::move(onError))
    , m_service(service ? service : OnvifPTZService::shared())
{
    setAttribute(Qt::WA_NoMousePropagation);
    QHash<QString, RoundSymbolButton*> byId;
    for (const Control& control : holdControls()) {
        auto* button = new RoundSymbolButton(control.symbol, 12, this);
        button->setObjectName(control.id);
        button->setGlyphColor(Qt::white);
        button->setFillColor(whiteAt(kIdleFill));
        button->installEventFilter(this);
        m_holdButtons.append({ button, control });
        byId.insert(control.id, button);
    }
    auto* stop = new RoundSymbolButton(QStringLiteral("stop.fill"), 11, this);
    stop->setObjectName(QStringLiteral("stop"));
    stop->setGlyphColor(Qt::white);
    stop->setFillColor(whiteAt(kIdleFill));
    connect(stop, &QAbstractButton::clicked, this, &PTZControlOverlay::sendStop);
    m_stopButton = stop;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);
    const auto row = [](std::initializer_list<QWidget*> widgets) {
        auto* layout = new QHBoxLayout;
        layout->setSpacing(6);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        for (QWidget* widget : widgets)
            layout->addWidget(widget, 0, Qt::AlignVCenter);
        layout->addStretch(1);
        return layout;
    };
    column->addWidget(byId.value(QStringLiteral("up")), 0, Qt::AlignHCenter);
    column->addLayout(row({ byId.value(QStringLiteral("left")), stop, byId.value(QStringLiteral("right")) }));
    column->addWidget(byId.value(QStringLiteral("down")), 0, Qt::AlignHCenter);
    column->addLayout(row({ byId.value(QStringLiteral("zoomin")), byId.value(QStringLiteral("zoomout")) }));
    column->setAlignment(Qt::AlignHCenter);
    setFixedSize(sizeHint());
}

QAbstractButton* PTZControlOverlay::button(const QString& id) const
{
    if (id == QLatin1String("stop"))
        return m_stopButton;
    for (const auto& [button, control] : m_holdButtons) {
        if (control.id == id)
            return button;
    }
    return nullptr;
}

void PTZControlOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(shape, QColor(0, 0, 0, qRound(0.45 * 255)));
}

bool PTZControlOverlay::eventFilter(QObject* watched, QEvent* event)
{
    for (const auto& [button, control] : std::as_const(m_holdButtons)) {
        if (button != watched)
            continue;
        // Only the mouse events below are mouse events: the cast waits for the type.
        const auto mouseButton = [event] { return static_cast<const QMouseEvent*>(event)->button(); };
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (mouseButton() != Qt::LeftButton)
                return true;
            m_pressed = button;
            changed(control);
            return true;
        case QEvent::MouseMove:
            if (m_pressed == button)
                changed(control);
            return true;
        case QEvent::MouseButtonRelease:
            if (mouseButton() == Qt::LeftButton && m_pressed == button) {
                m_pressed = nullptr;
                released();
            }
            return true;
        default:
            return false;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PTZControlOverlay::hideEvent(QHideEvent* event)
{
    // A press whose release can no longer arrive still ends with a stop.
    if (m_pressed) {
        m_pressed = nullptr;
        released();
    }
    QWidget::hideEvent(event);
}

void PTZControlOverlay::changed(const Control& control)
{
    if (m_activeDirection == control.id)
        return;
    setActiveDirection(control.id);
    sendMove(control.velocity);
}

void PTZControlOverlay::released()
{
    setActiveDirection(std::nullopt);
    sendStop();
}

void PTZControlOverlay::sendMove(const OnvifPTZService::Velocity& velocity)
{
    if (!m_service)
        return;
    // The service sends a camera's commands one after another, so the stop of a short press
    // never overtakes its move.
    m_service->continuousMove(m_camera, velocity, this, [this](const OnvifPTZService::CommandResult& result) {
        if (result.ok())
            return;
        setActiveDirection(std::nullopt);
        if (m_onError)
            m_onError(result.error().message());
    });
}

void PTZControlOverlay::sendStop()
{
    if (m_service)
        m_service->stop(m_camera, this, [](const OnvifPTZService::CommandResult&) {});
}

void PTZControlOverlay::setActiveDirection(const std::optional<QString>& id)
{
    m_activeDirection = id;
    for (const auto& [button, control] : std::as_const(m_holdButtons))
        static_cast<RoundSymbolButton*>(button)->setFillColor(
            whiteAt(m_activeDirection == control.id ? kActiveFill : kIdleFill));
}
