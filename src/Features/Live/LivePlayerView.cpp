#include "LivePlayerView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "Features/Live/PTZControlOverlay.h"
#include "Features/Live/RoundSymbolButton.h"
#include "Runtime/LocalRuntime.h"
#include "Services/ClipService.h"
#include "Services/SnapshotService.h"
#include "UI/NotchTheme.h"
#include "UI/SystemFont.h"

namespace {

constexpr int kVideoRadius = 12;
constexpr int kPlayerRadius = 16;
constexpr int kVideoPadding = 12;
constexpr int kMessageBottom = 16;

QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Names and places come from the camera document, which any program of the user can edit:
    // shown as typed, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// The message capsule: white text on black at 0.7, padded 12 by 8.
class MessageCapsule final : public QLabel
{
public:
    explicit MessageCapsule(QWidget* parent)
        : QLabel(parent)
    {
        // Error texts come from the page, go2rtc and the media player.
        setTextFormat(Qt::PlainText);
        setFont(SystemFont::font(12, QFont::Medium));
        setContentsMargins(12, 8, 12, 8);
        setAlignment(Qt::AlignCenter);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        setPalette(palette);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        const QRectF box(rect());
        capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.fillPath(capsule, QColor(0, 0, 0, qRound(0.7 * 255)));
        painter.end();
        QLabel::paintEvent(event);
    }
};

} // namespace

LivePlayerView::LivePlayerView(const CameraConfig& camera, std::function<void()> onClose, QWidget* parent)
    : LivePlayerView(camera, std::move(onClose), Services(), parent)
{ }

LivePlayerView::LivePlayerView(
    const CameraConfig& camera, std::function<void()> onClose, Services services, QWidget* parent)
    : QWidget(parent)
    , m_camera(camera)
    , m_onClose(std::move(onClose))
    , m_services(std::move(services))
{
    if (!m_services.snapshots && LocalRuntime::shared())
        m_services.snapshots = LocalRuntime::shared()->snapshotService();
    if (!m_services.clips && LocalRuntime::shared())
        m_services.clips = LocalRuntime::shared()->clipService();

    setObjectName(QStringLiteral("livePlayer"));
    setAttribute(Qt::WA_NoMousePropagation);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(this);
    buildHeader(header);
    column->addWidget(header);

    auto* videoPadding = new QWidget(this);
    auto* padding = new QVBoxLayout(videoPadding);
    padding->setContentsMargins(kVideoPadding, 0, kVideoPadding, kVideoPadding);
    m_videoArea = new QWidget(videoPadding);
    m_videoArea->setObjectName(QStringLiteral("videoArea"));
    m_videoArea->setAutoFillBackground(true);
    QPalette black = m_videoArea->palette();
    black.setColor(QPalette::Window, Qt::black);
    m_videoArea->setPalette(black);
    padding->addWidget(m_videoArea);
    m_videoArea->installEventFilter(this);
    column->addWidget(videoPadding, 1);
    buildVideoArea();
}

void LivePlayerView::buildHeader(QWidget* header)
{
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 10, 14, 10);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* name = textLabel(m_camera.name, SystemFont::font(15, QFont::DemiBold), NotchTheme::primaryText(), header);
    name->setObjectName(QStringLiteral("cameraName"));
    auto* location
        = textLabel(m_camera.location, SystemFont::font(11, QFont::Normal), NotchTheme::secondaryText(), header);
    location->setObjectName(QStringLiteral("cameraLocation"));
    titles->addWidget(name);
    titles->addWidget(location);
    row->addLayout(titles);
    row->addStretch(1);

    const auto control = [header](const QString& objectName, const QString& symbol) {
        auto* button = new RoundSymbolButton(symbol, 13, header);
        button->setObjectName(objectName);
        button->setGlyphColor(NotchTheme::primaryText());
        button->setFillColor(NotchTheme::secondaryFill());
        return button;
    };
    m_mute = control(QStringLiteral("mute"), QStringLiteral("speaker.slash.fill"));
    connect(m_mute, &QAbstractButton::clicked, this, [this] { setMuted(!m_isMuted); });
    m_talk = control(QStringLiteral("talk"), QStringLiteral("mic.slash.fill"));
    m_talk->installEventFilter(this);
    m_talk->setGraphicsEffect(new QGraphicsOpacityEffect(m_talk));
    m_pin = control(QStringLiteral("pin"), QStringLiteral("pin.fill"));
    connect(m_pin, &QAbstractButton::clicked, this, [this] {
        if (m_closed)
            return;
        if (m_services.pin)
            m_services.pin(m_camera);
        close();
    });
    m_snapshot = control(QStringLiteral("snapshot"), QStringLiteral("camera.fill"));
    connect(m_snapshot, &QAbstractButton::clicked, this, &LivePlayerView::takeSnapshot);
    m_clip = control(QStringLiteral("clip"), QStringLiteral("record.circle"));
    connect(m_clip, &QAbstractButton::clicked, this, &LivePlayerView::takeClip);
    m_close = control(QStringLiteral("close"), QStringLiteral("xmark"));
    connect(m_close, &QAbstractButton::clicked, this, &LivePlayerView::close);
    for (RoundSymbolButton* button : { m_mute, m_talk, m_pin, m_snapshot, m_clip, m_close })
        row->addWidget(button);
    refreshTalkButton();
}

void LivePlayerView::buildVideoArea()
{
    m_stream = new LiveStreamView(m_camera.id, m_isMuted, m_isTalking, m_services.stream, m_videoArea);
    connect(m_stream, &LiveStreamView::webRTCAvailabilityChanged, this, &LivePlayerView::setWebRTCAvailable);
    connect(m_stream, &LiveStreamView::talkError, this, [this](const QString& text) {
        setTalking(false);
        flash(text);
    });
    if (m_camera.supportsPTZ) {
        m_ptz = new PTZControlOverlay(
            m_camera, [this](const QString& text) { flash(text); }, m_videoArea, m_services.ptz);
    }
    m_messageLabel = new MessageCapsule(m_videoArea);
    m_messageLabel->setObjectName(QStringLiteral("flashMessage"));
    m_messageLabel->hide();
}

void LivePlayerView::layoutVideoArea()
{
    if (!m_stream || !m_messageLabel)
        return;
    const QRect area = m_videoArea->rect();
    m_stream->setGeometry(area);
    if (m_ptz) {
        const QSize size = m_ptz->size();
        m_ptz->move(area.right() + 1 - kVideoPadding - size.width(), area.bottom() + 1 - kVideoPadding - size.height());
        m_ptz->raise();
    }
    if (m_messageLabel->isVisible()) {
        m_messageLabel->adjustSize();
        const QSize size = m_messageLabel->size();
        m_messageLabel->move((area.width() - size.width()) / 2, area.bottom() + 1 - kMessageBottom - size.height());
        m_messageLabel->raise();
    }
    QPainterPath clip;
    clip.addRoundedRect(QRectF(area), kVideoRadius, kVideoRadius);
    m_videoArea->setMask(QRegion(clip.toFillPolygon().toPolygon()));
}

void LivePlayerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutVideoArea();
}

void LivePlayerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(outer, kPlayerRadius, kPlayerRadius);
    painter.fillPath(shape, NotchTheme::panelFill());
    painter.setPen(QPen(NotchTheme::panelStroke(), 1));
    painter.drawPath(shape);
}

void LivePlayerView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous()) {
        m_talkPressed = false;
        setTalking(false);
    }
}

bool LivePlayerView::eventFilter(QObject* watched, QEvent* event)
{
    // The video area gets its size from the layout: its content, pad, message and clip follow.
    if (watched == m_videoArea && event->type() == QEvent::Resize)
        layoutVideoArea();
    if (watched != m_talk)
        return QWidget::eventFilter(watched, event);
    // Only the mouse events below are mouse events: the cast waits for the type.
    const auto button = [event] { return static_cast<const QMouseEvent*>(event)->button(); };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (button() == Qt::LeftButton) {
            m_talkPressed = true;
            talkGestureChanged();
        }
        return true;
    case QEvent::MouseMove:
        if (m_talkPressed)
            talkGestureChanged();
        return true;
    case QEvent::MouseButtonRelease:
        if (button() == Qt::LeftButton && m_talkPressed) {
            m_talkPressed = false;
            setTalking(false);
        }
        return true;
    default:
        return false;
    }
}

void LivePlayerView::talkGestureChanged()
{
    if (talkEnabled()) {
        if (!m_isTalking)
            setTalking(true);
    } else {
        flash(TalkNeedsWebRTCText);
    }
}

void LivePlayerView::setMuted(bool muted)
{
    m_isMuted = muted;
    m_mute->setSymbol(muted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill"));
    m_stream->setMuted(muted);
}

void LivePlayerView::setTalking(bool talking)
{
    if (talking == m_isTalking)
        return;
    m_isTalking = talking;
    refreshTalkButton();
    if (m_stream)
        m_stream->setTalking(talking);
}

void LivePlayerView::setWebRTCAvailable(bool available)
{
    m_webRTCAvailable = available;
    if (!available)
        setTalking(false);
    refreshTalkButton();
}

void LivePlayerView::refreshTalkButton()
{
    m_talk->setSymbol(m_isTalking ? QStringLiteral("mic.fill") : QStringLiteral("mic.slash.fill"));
    m_talk->setGlyphColor(m_isTalking ? SystemColors::red()
            : talkEnabled()           ? NotchTheme::primaryText()
                                      : NotchTheme::secondaryText());
    m_talk->setFillColor(
        m_isTalking ? SystemColors::withOpacity(SystemColors::red(), 0.25) : NotchTheme::secondaryFill());
    static_cast<QGraphicsOpacityEffect*>(m_talk->graphicsEffect())
        ->setOpacity(talkEnabled() || m_isTalking ? 1.0 : 0.55);
    m_talk->setToolTip(talkEnabled() ? TalkAvailableTip : TalkUnavailableTip);
}

void LivePlayerView::setBusy(bool busy)
{
    m_isBusy = busy;
    for (RoundSymbolButton* button : { m_snapshot, m_clip }) {
        button->setEnabled(!busy);
        button->setGlyphColor(busy ? NotchTheme::secondaryText() : NotchTheme::primaryText());
    }
}

void LivePlayerView::flash(const QString& text)
{
    if (m_closed)
        return;
    m_message = text;
    m_messageLabel->setText(text);
    m_messageLabel->show();
    layoutVideoArea();
    QTimer::singleShot(m_services.flashMs, this, [this, text] {
        if (m_message != text)
            return;
        m_message.reset();
        m_messageLabel->hide();
    });
}

void LivePlayerView::takeSnapshot()
{
    if (m_isBusy || m_closed || !m_services.snapshots)
        return;
    setBusy(true);
    m_services.snapshots->capture(m_camera.id, this, [this](const Result<SnapshotRecord, RuntimeError>& outcome) {
        flash(outcome.ok() ? SnapshotSavedText : outcome.error().message());
        setBusy(false);
    });
}

void LivePlayerView::takeClip()
{
    if (m_isBusy || m_closed || !m_services.clips)
        return;
    setBusy(true);
    flash(ClipStartedText);
    m_services.clips->capture(m_camera.id, ClipSeconds, this, [this](const Result<ClipRecord, RuntimeError>& outcome) {
        flash(outcome.ok() ? ClipSavedText : outcome.error().message());
        setBusy(false);
    });
}

void LivePlayerView::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_talkPressed = false;
    setTalking(false);
    m_message.reset();
    m_messageLabel->hide();
    if (m_onClose)
        m_onClose();
}

RoundSymbolButton* LivePlayerView::button(const QString& name) const
{
    for (RoundSymbolButton* button : { m_mute, m_talk, m_pin, m_snapshot, m_clip, m_close }) {
        if (button->objectName() == name)
            return button;
    }
    return nullptr;
}
