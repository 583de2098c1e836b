#include "LiveGridView.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QTextDocument>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "Common/EventBus.h"
#include "Common/HeapTrim.h"
#include "Features/Live/AppGridLayout.h"
#include "Features/Live/CameraTileView.h"
#include "Features/Live/LivePlayerView.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/LocalRuntime.h"
#include "Services/ActiveCameraStore.h"
#include "Services/CameraService.h"
#include "UI/NotchTheme.h"
#include "UI/SymbolIcons.h"
#include "UI/SystemFont.h"

namespace {

// A filled circle in the colour of its "dotColor" property.
class Dot final : public QWidget
{
public:
    explicit Dot(int size, QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(property("dotColor").value<QColor>());
        painter.drawEllipse(QRectF(rect()));
    }
};

// The player layer: black at 0.55 over the whole grid; a click on it (outside the player) closes.
class PlayerLayer final : public QWidget
{
public:
    PlayerLayer(std::function<void()> onBackdropClick, QWidget* parent)
        : QWidget(parent)
        , m_onBackdropClick(std::move(onBackdropClick))
    { }

    QPointer<QWidget> player;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.55f));
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        event->accept();
        if (event->button() != Qt::LeftButton)
            return;
        if (player && player->geometry().contains(event->position().toPoint()))
            return;
        if (m_onBackdropClick)
            m_onBackdropClick();
    }

private:
    std::function<void()> m_onBackdropClick;
};

void styleLabel(QLabel* label, const QFont& font, const QColor& color)
{
    // The status line carries start-up errors that name cameras: never markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    styleLabel(label, font, color);
    return label;
}

// One line that takes the room left in its row and cuts its text with "…" when it does not fit;
// the whole text is its tooltip. The status bar's message can be long (what to do when go2rtc is
// missing) and must neither push the panel's columns apart nor stop mid-word without a sign.
class ElidingLabel final : public QLabel
{
public:
    explicit ElidingLabel(QWidget* parent)
        : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

    void setFullText(const QString& text)
    {
        m_fullText = text;
        // A tooltip takes markup when the text looks like it: such a message (it may name cameras)
        // goes escaped inside a paragraph, so it shows as written.
        setToolTip(Qt::mightBeRichText(text)
                ? QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>")
                : text);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    void fit() { setText(fontMetrics().elidedText(m_fullText, Qt::ElideRight, std::max(width(), 0))); }

    QString m_fullText;
};

}

LiveGridView::LiveGridView(
    LocalRuntime* runtime, CameraService* cameraService, Environment environment, QWidget* parent)
    : LiveGridView(Bindings {
                       LiveGridViewModel::sourcesFor(
                           runtime, environment.power, environment.coordinator, environment.activeCamera),
                       [runtime] { return runtime->bootstrapError(); },
                       [runtime] { runtime->requestOnboarding(); },
                       [cameraService] { return cameraService->document().cameras; },
                       environment.bus,
                   },
        parent)
{
    Q_ASSERT(runtime && cameraService && environment.coordinator);
    connect(cameraService, &CameraService::documentChanged, this, &LiveGridView::documentDidChange);
    connect(runtime, &LocalRuntime::bootstrapErrorChanged, this, [this] {
        bootstrapErrorDidChange();
        // The status line too, at once rather than at the next pass.
        m_model->rebuildTiles();
    });
    // The tiles and the status line show a health check's outcome as soon as it is published, not
    // a pass later.
    connect(runtime->healthMonitor(), &HealthMonitor::cameraStatusesChanged, m_model,
        &LiveGridViewModel::rebuildTiles);
}

LiveGridView::LiveGridView(Bindings bindings, QWidget* parent)
    : QWidget(parent)
    , m_bindings(std::move(bindings))
    , m_model(new LiveGridViewModel(m_bindings.model, this))
{
    setObjectName(QStringLiteral("liveGrid"));
    buildStatusBar();
    m_grid = new QWidget(this);
    m_grid->setObjectName(QStringLiteral("tileGrid"));
    buildEmptyState();
    buildPlayerLayer();

    connect(m_model, &LiveGridViewModel::tilesChanged, this, [this] {
        syncTiles();
        syncStatusBar();
    });
    connect(m_model, &LiveGridViewModel::go2rtcOnlineChanged, this, &LiveGridView::syncStatusBar);
    connect(m_model, &LiveGridViewModel::statusMessageChanged, this, &LiveGridView::syncStatusBar);
    connect(m_model, &LiveGridViewModel::selectedCameraChanged, this, &LiveGridView::syncPlayer);
    if (m_bindings.bus)
        connect(m_bindings.bus, &EventBus::posted, this, &LiveGridView::handleEvent);

    syncTiles();
    syncStatusBar();
    bootstrapErrorDidChange();
}

LiveGridView::~LiveGridView()
{
    // Leaving the screen ends the loop; the player stays "open" for the next grid.
    m_model->stopRefreshing();
    // The tiles' frames and the player go with the grid.
    HeapTrim::soon();
}

void LiveGridView::buildStatusBar()
{
    m_statusBar = new QWidget(this);
    m_statusBar->setObjectName(QStringLiteral("statusBar"));
    auto* row = new QHBoxLayout(m_statusBar);
    // 2 points of padding, plus what keeps the dot clear of the module's rounded corner (radius 16).
    row->setContentsMargins(StatusBarInset, 0, StatusBarInset, 0);
    row->setSpacing(Spacing);
    const QFont font = SystemFont::font(11, QFont::Medium);
    m_statusDot = new Dot(7, m_statusBar);
    m_statusDot->setObjectName(QStringLiteral("statusDot"));
    m_serverLabel = makeLabel(QString(), font, NotchTheme::secondaryText(), m_statusBar);
    m_serverLabel->setObjectName(QStringLiteral("serverLabel"));
    auto* separator = makeLabel(QStringLiteral("·"), font, NotchTheme::secondaryText(), m_statusBar);
    m_countLabel = makeLabel(QString(), font, NotchTheme::secondaryText(), m_statusBar);
    m_countLabel->setObjectName(QStringLiteral("countLabel"));
    m_messageSeparator = makeLabel(QStringLiteral("·"), font, NotchTheme::secondaryText(), m_statusBar);
    auto* message = new ElidingLabel(m_statusBar);
    styleLabel(message, font, SystemColors::orange());
    m_messageLabel = message;
    m_messageLabel->setObjectName(QStringLiteral("messageLabel"));
    m_messageLabel->setWordWrap(false);
    row->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    row->addWidget(m_serverLabel, 0, Qt::AlignVCenter);
    row->addWidget(separator, 0, Qt::AlignVCenter);
    row->addWidget(m_countLabel, 0, Qt::AlignVCenter);
    row->addWidget(m_messageSeparator, 0, Qt::AlignVCenter);
    row->addWidget(m_messageLabel, 1, Qt::AlignVCenter);
    // Keeps the row at its left while the message is hidden.
    row->addStretch(0);
}

void LiveGridView::buildEmptyState()
{
    m_emptyState = new QWidget(this);
    m_emptyState->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(m_emptyState);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(1);

    auto* symbol = new QLabel(m_emptyState);
    symbol->setPixmap(
        SymbolIcons::pixmap(QStringLiteral("video.slash"), 28, NotchTheme::secondaryText(), devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);

    auto* title = makeLabel(QStringLiteral("Nenhuma câmera cadastrada"), SystemFont::font(14, QFont::DemiBold),
        NotchTheme::primaryText(), m_emptyState);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto* subtitle = makeLabel(QStringLiteral("Adicione a URL RTSP da câmera para começar."), SystemFont::font(12),
        NotchTheme::secondaryText(), m_emptyState);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);

    m_setupButton = new QPushButton(QStringLiteral("Configurar câmera"), m_emptyState);
    m_setupButton->setObjectName(QStringLiteral("setupButton"));
    m_setupButton->setCursor(Qt::PointingHandCursor);
    m_setupButton->setFont(SystemFont::font(13, QFont::Medium));
    // A prominent button tinted with the accent; the dark label keeps it readable on the mint.
    m_setupButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px; padding: 5px 14px; }"
                       "QPushButton:pressed { background: %3; }")
            .arg(
                NotchTheme::accent().name(), QColor(0x0A, 0x0D, 0x0F).name(), NotchTheme::accent().darker(115).name()));
    connect(m_setupButton, &QPushButton::clicked, this, [this] {
        if (m_bindings.requestOnboarding)
            m_bindings.requestOnboarding();
    });
    column->addWidget(m_setupButton, 0, Qt::AlignHCenter);

    m_emptyError = makeLabel(QString(), SystemFont::font(11), SystemColors::orange(), m_emptyState);
    m_emptyError->setObjectName(QStringLiteral("emptyError"));
    m_emptyError->setAlignment(Qt::AlignCenter);
    m_emptyError->setWordWrap(true);
    column->addWidget(m_emptyError);
    column->addStretch(1);
}

void LiveGridView::buildPlayerLayer()
{
    m_playerLayer = new PlayerLayer([this] { m_model->closePlayer(); }, this);
    m_playerLayer->setObjectName(QStringLiteral("playerLayer"));
    m_playerLayer->hide();
}

QWidget* LiveGridView::makePlayer(const CameraConfig& camera)
{
    LivePlayerView::Services services;
    // "Fixar (PiP)": the picture-in-picture manager's handler, read when the button is pressed.
    services.pin = [this](const CameraConfig& pinned) {
        if (m_pin)
            m_pin(pinned);
    };
    return new LivePlayerView(
        camera, [this] { m_model->closePlayer(); }, std::move(services), m_playerLayer);
}

void LiveGridView::setPinHandler(std::function<void(const CameraConfig&)> pin)
{
    m_pin = std::move(pin);
    syncTiles();
}

void LiveGridView::syncTiles()
{
    const QList<LiveGridTile>& tiles = m_model->tiles();
    while (m_tileViews.size() > tiles.size())
        delete m_tileViews.takeLast();
    while (m_tileViews.size() < tiles.size()) {
        auto* view = new CameraTileView(LiveGridTile(), {}, {}, m_grid);
        view->show();
        m_tileViews.append(view);
    }
    for (qsizetype i = 0; i < tiles.size(); ++i) {
        const CameraConfig camera = tiles[i].camera;
        std::function<void()> pin;
        if (m_pin)
            pin = [this, camera] { m_pin(camera); };
        m_tileViews[i]->setActions([this, camera] { m_model->openPlayer(camera); }, std::move(pin));
        m_tileViews[i]->setTile(tiles[i]);
    }
    layoutContent();
}

void LiveGridView::syncStatusBar()
{
    const int online = m_model->onlineCount();
    QColor dot;
    QString label;
    if (!m_model->go2rtcOnline()) {
        dot = SystemColors::withOpacity(SystemColors::red(), 0.85);
        label = QStringLiteral("Streaming offline");
    } else if (online > 0) {
        dot = NotchTheme::accent();
        label = QStringLiteral("Streaming");
    } else {
        dot = SystemColors::withOpacity(SystemColors::orange(), 0.9);
        label = QStringLiteral("Servidor OK · câmera offline");
    }
    m_statusDot->setProperty("dotColor", dot);
    m_statusDot->update();
    m_serverLabel->setText(label);
    m_countLabel->setText(QStringLiteral("%1/%2 online").arg(online).arg(m_model->tiles().size()));
    const QString message = m_model->statusMessage();
    m_messageSeparator->setVisible(!message.isEmpty());
    m_messageLabel->setVisible(!message.isEmpty());
    static_cast<ElidingLabel*>(m_messageLabel)->setFullText(message);
}

void LiveGridView::syncPlayer()
{
    const std::optional<CameraConfig>& selected = m_model->selectedCamera();
    if (!selected) {
        m_playerLayer->hide();
        if (m_player) {
            // Possibly inside the player's own close handler: delete once it has returned.
            m_player->hide();
            m_player->deleteLater();
        }
        m_player = nullptr;
        m_playerCameraId.clear();
        return;
    }
    if (!m_player || m_playerCameraId != selected->id) {
        if (m_player) {
            m_player->hide();
            m_player->deleteLater();
        }
        m_player = makePlayer(*selected);
        m_playerCameraId = selected->id;
        static_cast<PlayerLayer*>(m_playerLayer)->player = m_player;
    }
    layoutContent();
    m_player->show();
    m_playerLayer->show();
    m_playerLayer->raise();
}

void LiveGridView::layoutContent()
{
    const QRect area = rect();
    m_playerLayer->setGeometry(area);
    if (m_player)
        m_player->setGeometry(m_playerLayer->rect().adjusted(PlayerInset, PlayerInset, -PlayerInset, -PlayerInset));

    const QList<LiveGridTile>& tiles = m_model->tiles();
    const bool empty = tiles.isEmpty();
    m_emptyState->setVisible(empty);
    m_statusBar->setVisible(!empty);
    m_grid->setVisible(!empty);
    if (empty) {
        m_emptyState->setGeometry(area);
        return;
    }

    const int barHeight = m_statusBar->sizeHint().height();
    m_statusBar->setGeometry(0, 0, area.width(), barHeight);
    const int gridTop = barHeight + Spacing;
    m_grid->setGeometry(0, gridTop, area.width(), std::max(0, area.height() - gridTop));

    // The rule sees the whole area, status bar included.
    const int count = int(std::max<qsizetype>(1, tiles.size()));
    const auto [cols, rows] = AppGridLayout::compute(count, area.width(), area.height());
    const double columnWidth = std::max(10.0, (area.width() - Spacing * (cols - 1)) / double(cols));
    // Each tile keeps 1.6 : 1 fitted into its cell: the column's width and the row's share of the
    // grid's height, so that every row the rule chose is on screen (a tile as wide as its column
    // would push the second of two stacked cameras out of the panel). At least 90 high.
    const double rowHeight = (m_grid->height() - Spacing * (rows - 1)) / double(std::max(1, rows));
    double tileWidth = std::min(columnWidth, rowHeight * TileAspect);
    double tileHeight = tileWidth / TileAspect;
    if (tileHeight < MinimumTileHeight) {
        tileHeight = MinimumTileHeight;
        tileWidth = std::min(columnWidth, tileHeight * TileAspect);
    }
    // The tiles are centred as a block.
    const double used = cols * tileWidth + Spacing * (cols - 1);
    const double left = std::max(0.0, (area.width() - used) / 2.0);
    for (qsizetype i = 0; i < m_tileViews.size(); ++i) {
        const int row = int(i / cols);
        const int col = int(i % cols);
        const double x = left + col * (tileWidth + Spacing);
        const double y = row * (tileHeight + Spacing);
        m_tileViews[i]->setGeometry(QRect(QPoint(int(std::lround(x)), int(std::lround(y))),
            QPoint(int(std::lround(x + tileWidth)) - 1, int(std::lround(y + tileHeight)) - 1)));
    }
    const qreal ratio = devicePixelRatioF();
    m_model->setFrameSize(QSize(int(std::ceil(tileWidth * ratio)), int(std::ceil(tileHeight * ratio))));
}

void LiveGridView::openCamera(const QString& cameraId)
{
    for (const LiveGridTile& tile : m_model->tiles()) {
        if (tile.id == cameraId) {
            m_model->openPlayer(tile.camera);
            return;
        }
    }
    const QList<CameraConfig> cameras
        = m_bindings.documentCameras ? m_bindings.documentCameras() : QList<CameraConfig>();
    for (const CameraConfig& camera : cameras) {
        if (camera.id == cameraId) {
            m_model->openPlayer(camera);
            return;
        }
    }
}

void LiveGridView::documentDidChange()
{
    m_model->rebuildTiles();
}

void LiveGridView::bootstrapErrorDidChange()
{
    const QString error = m_bindings.bootstrapError ? m_bindings.bootstrapError() : QString();
    m_emptyError->setText(error);
    m_emptyError->setVisible(!error.isEmpty());
}

void LiveGridView::handleEvent(const QString& name, const QVariantMap& userInfo)
{
    if (name == EventNames::PrivacyPolicyDidChange) {
        m_model->rebuildTiles();
    } else if (name == EventNames::OpenCamera) {
        const QVariant id = userInfo.value(QStringLiteral("cameraId"));
        if (id.typeId() == QMetaType::QString)
            openCamera(id.toString());
    }
}

void LiveGridView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    m_model->start();
    ActiveCameraStore* active = m_bindings.model.activeCamera;
    if (active && active->cameraId())
        openCamera(*active->cameraId());
}

void LiveGridView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    m_model->stopRefreshing();
}

void LiveGridView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutContent();
}
