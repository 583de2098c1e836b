#include "DropAreaModuleView.h"

#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "Common/EventBus.h"
#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "UI/NotchTheme.h"
#include "UI/SystemFont.h"

namespace {

QLabel* makeLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(SystemFont::font(pixelSize, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The dashed "Sem snapshots" box.
class EmptySnapshotsBox final : public QWidget
{
public:
    explicit EmptySnapshotsBox(QWidget* parent)
        : QWidget(parent)
    {
        setMinimumHeight(72);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(72);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(NotchTheme::panelStroke(), 1);
        pen.setDashPattern({ 5, 4 });
        painter.setPen(pen);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.setFont(SystemFont::font(11));
        painter.setPen(NotchTheme::secondaryText());
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Sem snapshots"));
    }
};

}

DraggableSnapshotThumb::DraggableSnapshotThumb(SnapshotRecord snapshot, QString filePath, QImage image, QWidget* parent)
    : QWidget(parent)
    , m_snapshot(std::move(snapshot))
    , m_filePath(std::move(filePath))
    , m_image(std::move(image))
{
    setFixedHeight(thumbHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(QStringLiteral("Arrastar para exportar"));
    setCursor(Qt::OpenHandCursor);
}

QList<QUrl> DraggableSnapshotThumb::dragUrls() const
{
    const QFileInfo file(m_filePath);
    if (!file.isFile() || !file.isReadable())
        return {};
    return { QUrl::fromLocalFile(file.absoluteFilePath()) };
}

void DraggableSnapshotThumb::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    painter.setClipPath(clip);
    if (m_image.isNull()) {
        painter.fillRect(rect(), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.2f));
    } else {
        // Fill the frame keeping the proportions; the overflow is cropped.
        const QSizeF scaled = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
        const QRectF target(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        painter.drawImage(target, m_image);
    }
    const QFont font = SystemFont::font(9, QFont::DemiBold);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const QString text = metrics.elidedText(m_snapshot.cameraId, Qt::ElideRight, std::max(0, width() - 8));
    const QRect textRect(4, height() - 4 - metrics.height(), metrics.horizontalAdvance(text), metrics.height());
    painter.fillRect(textRect.adjusted(-4, -4, 4, 4), QColor::fromRgbF(0, 0, 0, 0.45f));
    painter.setPen(Qt::white);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text);
}

void DraggableSnapshotThumb::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    m_pressPosition = event->position().toPoint();
}

void DraggableSnapshotThumb::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressed
        || (event->position().toPoint() - m_pressPosition).manhattanLength() < QApplication::startDragDistance())
        return;
    m_pressed = false;
    auto* mime = new QMimeData;
    const QList<QUrl> urls = dragUrls();
    if (!urls.isEmpty())
        mime->setUrls(urls);
    // The drag is not the thumbnail's child: nothing that happens to the column while the drag
    // runs can delete it under the drag's own event loop. Qt deletes it when the drag is over.
    auto* drag = new QDrag(qApp);
    drag->setMimeData(mime);
    if (!m_image.isNull())
        drag->setPixmap(QPixmap::fromImage(m_image.scaledToHeight(48, Qt::SmoothTransformation)));
    const QPointer<DraggableSnapshotThumb> self(this);
    emit dragStarted();
    drag->exec(Qt::CopyAction);
    if (self)
        emit dragFinished();
}

DropAreaModuleView::DropAreaModuleView(
    MediaRepository media, EventBus* bus, QWidget* parent, QString applicationSupport)
    : QWidget(parent)
    , m_media(std::move(media))
    , m_applicationSupport(applicationSupport.isEmpty() ? OstrelPaths::applicationSupport() : applicationSupport)
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(makeLabel(QStringLiteral("Arrastar"), 12, QFont::DemiBold, NotchTheme::primaryText(), this));
    QLabel* hint = makeLabel(QStringLiteral("Arraste um snapshot para o gerenciador de arquivos ou e\u2011mail."), 10,
        QFont::Normal, NotchTheme::secondaryText(), this);
    hint->setWordWrap(true);
    column->addWidget(hint);

    auto* listHolder = new QWidget(this);
    m_stack = new QStackedLayout(listHolder);
    m_emptyBox = new EmptySnapshotsBox(listHolder);
    auto* emptyHolder = new QWidget(listHolder);
    auto* emptyLayout = new QVBoxLayout(emptyHolder);
    emptyLayout->setContentsMargins(0, 0, 0, 0);
    emptyLayout->addWidget(m_emptyBox);
    emptyLayout->addStretch(1);
    m_stack->addWidget(emptyHolder);

    m_scroll = new QScrollArea(listHolder);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    // A thin light indicator that suits the dark panel.
    m_scroll->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 60); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    auto* content = new QWidget(m_scroll);
    m_list = new QVBoxLayout(content);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(8);
    m_list->addStretch(1);
    m_scroll->setWidget(content);
    // QScrollArea::setWidget turns the content's background filling on: off again, so the light
    // window colour of the desktop's palette never shows as a block inside the dark panel.
    content->setAutoFillBackground(false);
    m_stack->addWidget(m_scroll);
    column->addWidget(listHolder, 1);

    m_timer = new QTimer(this);
    m_timer->setInterval(std::chrono::seconds(reloadSeconds));
    connect(m_timer, &QTimer::timeout, this, &DropAreaModuleView::reload);
    if (bus) {
        connect(bus, &EventBus::posted, this, [this](const QString& name, const QVariantMap&) {
            if (name == EventNames::OpenCamera)
                reload();
        });
    }
}

bool DropAreaModuleView::showsEmptyBox() const
{
    return m_stack->currentIndex() == 0;
}

QList<DraggableSnapshotThumb*> DropAreaModuleView::thumbs() const
{
    return m_thumbs;
}

void DropAreaModuleView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    reload();
    m_timer->start();
}

void DropAreaModuleView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void DropAreaModuleView::reload()
{
    // The list is never replaced while a thumbnail is being dragged: the reload waits for the drop.
    if (m_dragging) {
        m_reloadAfterDrag = true;
        return;
    }
    // The query and the thumbnails' decoding run off the UI thread; the newest reload wins.
    const int generation = ++m_generation;
    QPointer<DropAreaModuleView> self(this);
    const MediaRepository media = m_media;
    const QString root = m_applicationSupport;
    WorkerThreads::database().start([self, generation, media, root] {
        QList<Entry> entries;
        const auto listed = media.listSnapshots(std::nullopt, std::nullopt, maxSnapshots);
        if (listed) {
            for (const SnapshotRecord& record : listed.value()) {
                const QString path = root + QLatin1Char('/') + record.path;
                QImageReader reader(path);
                QImage image;
                const QSize full = reader.size();
                if (full.isValid()) {
                    // Enough pixels to fill a 168 x 64 frame at twice the resolution.
                    reader.setScaledSize(full.scaled(QSize(336, 128), Qt::KeepAspectRatioByExpanding).boundedTo(full));
                }
                image = reader.read();
                entries.append({ record, path, image });
            }
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, entries] {
                if (self && self->m_generation == generation)
                    self->apply(entries);
            },
            Qt::QueuedConnection);
    });
}

void DropAreaModuleView::setDragging(bool dragging)
{
    m_dragging = dragging;
    if (!dragging && m_reloadAfterDrag) {
        m_reloadAfterDrag = false;
        reload();
    }
}

void DropAreaModuleView::apply(const QList<Entry>& entries)
{
    if (m_dragging) {
        // Started before the drag: its answer waits too, as a fresh reload after the drop.
        m_reloadAfterDrag = true;
        return;
    }
    QWidget* content = m_scroll->widget();
    while (m_list->count() > 1) {
        QLayoutItem* item = m_list->takeAt(0);
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    m_snapshots.clear();
    m_thumbs.clear();
    for (const Entry& entry : entries) {
        m_snapshots.append(entry.record);
        auto* thumb = new DraggableSnapshotThumb(entry.record, entry.filePath, entry.image, content);
        connect(thumb, &DraggableSnapshotThumb::dragStarted, this, [this] { setDragging(true); });
        connect(thumb, &DraggableSnapshotThumb::dragFinished, this, [this] { setDragging(false); });
        m_thumbs.append(thumb);
        m_list->insertWidget(m_list->count() - 1, thumb);
    }
    m_stack->setCurrentIndex(m_snapshots.isEmpty() ? 0 : 1);
    emit reloaded();
}
