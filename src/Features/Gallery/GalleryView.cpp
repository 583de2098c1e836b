#include "GalleryView.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "Common/WorkerThreads.h"
#include "Data/MediaFiles.h"
#include "Data/MediaRepository.h"
#include "Features/Gallery/GalleryModel.h"
#include "Features/Gallery/SnapshotLightbox.h"
#include "Services/ContextCallback.h"
#include "UI/Components/EmptyStateView.h"
#include "UI/Components/FormStyle.h"
#include "UI/Components/MediaFilterBar.h"
#include "UI/Components/SettingsForm.h"
#include "UI/Components/TextStyles.h"

namespace {

// Draws a cell: the snapshot filling a rounded rectangle (or a grey one), the camera id on a dark
// band at the bottom. Asks the model for the thumbnail the first time the cell is drawn.
class GalleryCellDelegate final : public QStyledItemDelegate
{
public:
    GalleryCellDelegate(GalleryModel* model, QObject* parent)
        : QStyledItemDelegate(parent)
        , m_model(model)
    { }

    void setCellWidth(int width) { m_cellWidth = width; }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return { m_cellWidth, GalleryView::CellHeight };
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QRect cell(option.rect.topLeft(), QSize(m_cellWidth, GalleryView::CellHeight));
        const qreal dpr = painter->device()->devicePixelRatioF();
        const QImage thumb = index.data(GalleryModel::ThumbnailRole).value<QImage>();
        if (thumb.isNull())
            m_model->requestThumbnail(index.row(), (QSizeF(cell.size()) * dpr).toSize());

        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(cell), 8, 8);
        painter->setClipPath(clip);
        if (!thumb.isNull()) {
            const QSizeF size = QSizeF(thumb.size()) / dpr;
            const QSizeF fill = size.scaled(QSizeF(cell.size()), Qt::KeepAspectRatioByExpanding);
            const QRectF target(
                QPointF(cell.center().x() + 0.5 - fill.width() / 2, cell.center().y() + 0.5 - fill.height() / 2), fill);
            painter->drawImage(target, thumb);
        } else {
            painter->fillRect(cell, TextStyles::secondary(option.palette, 0.2));
            if (index.data(GalleryModel::MissingRole).toBool()) {
                painter->setFont(TextStyles::caption(option.font));
                painter->setPen(TextStyles::secondary(option.palette));
                painter->drawText(cell.adjusted(0, 0, 0, -24), Qt::AlignCenter, GalleryView::MissingFileText);
            }
        }
        const QFont font = TextStyles::caption2(option.font, QFont::DemiBold);
        const int band = QFontMetrics(font).height() + 12;
        const QRect bottom(cell.left(), cell.bottom() + 1 - band, cell.width(), band);
        painter->fillRect(bottom, QColor(0, 0, 0, 115));
        painter->setFont(font);
        painter->setPen(Qt::white);
        const QRect text = bottom.adjusted(6, 6, -6, -6);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
        if (option.state & QStyle::State_HasFocus) {
            painter->setPen(QPen(option.palette.color(QPalette::Highlight), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(cell).adjusted(1, 1, -1, -1), 8, 8);
        }
        painter->restore();
    }

private:
    GalleryModel* m_model;
    int m_cellWidth = GalleryView::MinimumColumnWidth;
};

}

GalleryView::GalleryView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , m_dependencies(std::move(dependencies))
    , m_filters(new MediaFilterBar(this))
    , m_error_label(SettingsForm::errorText(this))
    , m_grid(new QListView(this))
    , m_model(new GalleryModel(m_dependencies.applicationSupport, this))
    , m_empty(new EmptyStateView(QStringLiteral("photo"), QStringLiteral("Nenhum snapshot"),
          QStringLiteral("Capture pelo player ao vivo."), this))
{
    // The settings tabs' margins; the media rows sit closer than a form's blocks.
    QVBoxLayout* layout = FormStyle::column(this);
    layout->setSpacing(12);

    auto* title = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("Galeria"), this);
    heading->setFont(TextStyles::headline(font()));
    title->addWidget(heading);
    title->addStretch(1);
    auto* retention = new QLabel(QStringLiteral("Retenção: 30 dias"), this);
    retention->setFont(TextStyles::caption(font()));
    QPalette secondary = retention->palette();
    secondary.setColor(QPalette::WindowText, TextStyles::secondary(palette()));
    retention->setPalette(secondary);
    title->addWidget(retention);
    layout->addLayout(title);

    layout->addWidget(m_filters);

    layout->addWidget(m_error_label);

    m_grid->setModel(m_model);
    auto* delegate = new GalleryCellDelegate(m_model, m_grid);
    m_grid->setItemDelegate(delegate);
    m_grid->setViewMode(QListView::IconMode);
    m_grid->setMovement(QListView::Static);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setUniformItemSizes(true);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setDragEnabled(true);
    m_grid->setDragDropMode(QAbstractItemView::DragOnly);
    m_grid->setDefaultDropAction(Qt::CopyAction);
    m_grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid->setFrameShape(QFrame::NoFrame);
    m_grid->viewport()->installEventFilter(this);
    layout->addWidget(m_grid, 1);
    layout->addWidget(m_empty, 1);
    syncEmptyState();

    connect(m_grid, &QListView::clicked, this, [this](const QModelIndex& index) { openSnapshot(index.row()); });
    connect(m_filters, &MediaFilterBar::selectedCameraChanged, this, &GalleryView::reload);
    connect(m_filters, &MediaFilterBar::selectedDateChanged, this, &GalleryView::reload);
    connect(m_filters, &MediaFilterBar::refreshRequested, this, &GalleryView::reload);
    layoutGrid();
}

GalleryView::~GalleryView() = default;

const QList<SnapshotRecord>& GalleryView::snapshots() const
{
    return m_model->snapshots();
}

void GalleryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    if (m_dependencies.cameras)
        m_filters->setCameras(m_dependencies.cameras());
    reload();
}

void GalleryView::reload()
{
    const std::optional<QString> camera = m_filters->selectedCameraId().isEmpty()
        ? std::nullopt
        : std::optional<QString>(m_filters->selectedCameraId());
    // Noon of the chosen day: the repository takes the local calendar day around it.
    const QDateTime day(m_filters->selectedDate(), QTime(12, 0));
    const quint64 generation = ++m_generation;
    ++m_reloadsStarted;
    ++m_reloadsRunning;
    ContextCallback<Result<Listed>> done(this, [this, generation](Result<Listed> result) {
        --m_reloadsRunning;
        // Only the newest reload's answer counts.
        if (generation == m_generation)
            applyResult(std::move(result));
        if (m_reloadsRunning == 0)
            emit reloaded();
    });
    WorkerThreads::database().start([open = m_dependencies.openDatabase, camera, day, done] {
        auto queue = open ? open() : Result<std::shared_ptr<DatabaseQueue>>(Error(QStringLiteral("no database")));
        if (!queue.ok()) {
            done(Result<Listed>(queue.error()));
            return;
        }
        auto listed = MediaRepository(queue.value()).listSnapshots(camera, day, Limit);
        if (!listed.ok()) {
            done(Result<Listed>(listed.error()));
            return;
        }
        // Which files may be opened is settled here, off the UI thread: every link resolved.
        Listed rows { listed.value(), {} };
        for (const SnapshotRecord& snapshot : rows.snapshots)
            rows.openable.append(MediaFiles::isInsideMediaFolders(snapshot.path));
        done(Result<Listed>(std::move(rows)));
    });
}

void GalleryView::applyResult(Result<Listed> result)
{
    if (!result.ok()) {
        // The grid keeps what it showed.
        setError(result.error().message());
        return;
    }
    m_model->setSnapshots(result.value().snapshots, result.value().openable);
    setError(std::nullopt);
}

void GalleryView::syncEmptyState()
{
    // The empty state takes the grid's place: no blank list above it.
    const bool empty = m_model->rowCount() == 0;
    m_empty->setVisible(empty);
    m_grid->setVisible(!empty);
}

void GalleryView::setError(const std::optional<QString>& error)
{
    m_error = error;
    m_error_label->setText(error.value_or(QString()));
    m_error_label->setVisible(error.has_value());
    syncEmptyState();
}

void GalleryView::openSnapshot(int row)
{
    if (row < 0 || row >= snapshots().size())
        return;
    if (m_lightbox)
        m_lightbox->deleteLater();
    const SnapshotRecord& snapshot = snapshots().at(row);
    // A row whose file is not inside the media folders opens without its picture.
    m_lightbox
        = new SnapshotLightbox(snapshot, m_model->isOpenable(row) ? m_model->filePath(snapshot) : QString(), this);
    m_lightbox->setAttribute(Qt::WA_DeleteOnClose);
    m_lightbox->open();
}

bool GalleryView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_grid->viewport() && event->type() == QEvent::Resize)
        layoutGrid();
    return QWidget::eventFilter(watched, event);
}

void GalleryView::layoutGrid()
{
    // Adaptive columns: as many of at least 140 as fit, sharing the width, 10 apart. The list's
    // flow needs every grid cell (cell plus spacing) inside the viewport, with a pixel to spare.
    const int available = m_grid->viewport()->width() - 2;
    const int columns = std::max(1, available / (MinimumColumnWidth + Spacing));
    const int cellWidth = std::max(MinimumColumnWidth, available / columns - Spacing);
    static_cast<GalleryCellDelegate*>(m_grid->itemDelegate())->setCellWidth(cellWidth);
    m_grid->setGridSize(QSize(cellWidth + Spacing, CellHeight + Spacing));
    m_grid->doItemsLayout();
}
