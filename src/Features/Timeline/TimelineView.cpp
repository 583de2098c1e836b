#include "TimelineView.h"

#include <QAbstractListModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QSlider>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Features/Timeline/CoverageBar.h"
#include "Features/Timeline/MediaPreviewCache.h"
#include "Features/Timeline/MediaSegmentPlayer.h"
#include "Features/Timeline/TimelineScrub.h"
#include "Services/ContextCallback.h"
#include "UI/Components/FormStyle.h"
#include "UI/Components/MediaFilterBar.h"
#include "UI/Components/MediaTimeFormat.h"
#include "UI/Components/SettingsForm.h"
#include "UI/Components/TextStyles.h"

namespace {

constexpr QSize PreviewSize { 140, 84 };
constexpr int RowPadding = 4;
constexpr int RowSpacing = 12;

QString kindText(MediaRepository::TimelineKind kind)
{
    switch (kind) {
    case MediaRepository::TimelineKind::Snapshot:
        return QStringLiteral("Snapshot");
    case MediaRepository::TimelineKind::Clip:
        return QStringLiteral("Clipe");
    case MediaRepository::TimelineKind::Recording:
        return QStringLiteral("Gravação contínua");
    }
    return {};
}

// The file of an item, relative to the application-support folder; empty without a record.
QString itemPath(const MediaRepository::TimelineItem& item)
{
    if (item.snapshot)
        return item.snapshot->path;
    if (item.clip)
        return item.clip->path;
    if (item.recording)
        return item.recording->path;
    return {};
}

}

// The rows of the list: the items and what the delegate needs to draw them.
class TimelineRowModel final : public QAbstractListModel
{
public:
    TimelineRowModel(TimelineView* view, MediaPreviewCache* previews)
        : QAbstractListModel(view)
        , m_view(view)
        , m_previews(previews)
    {
        connect(previews, &MediaPreviewCache::previewReady, this, [this](const QString& path) {
            for (int i = 0; i < m_items.size(); ++i) {
                if (itemPath(m_items.at(i)) == path)
                    emit dataChanged(index(i), index(i));
            }
        });
    }

    // `missing`: per item, whether its file is missing or lies outside the media folders, found
    // with the rows off the UI thread.
    void setItems(const QList<MediaRepository::TimelineItem>& items, const QList<bool>& missing)
    {
        beginResetModel();
        m_items = items;
        m_missing = missing;
        endResetModel();
    }

    const MediaRepository::TimelineItem& item(int row) const { return m_items.at(row); }
    bool isMissing(int row) const { return m_missing.value(row); }
    QString cameraName(const QString& id) const { return m_view->cameraName(id); }
    MediaPreviewCache* previews() const { return m_previews; }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_items.size()); }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || role != Qt::DisplayRole)
            return {};
        return kindText(m_items.at(index.row()).kind);
    }

private:
    TimelineView* m_view;
    MediaPreviewCache* m_previews;
    QList<MediaRepository::TimelineItem> m_items;
    QList<bool> m_missing;
};

namespace {

class TimelineRowDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return { PreviewSize.width() + RowSpacing + 200, PreviewSize.height() + 2 * RowPadding };
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* model = static_cast<const TimelineRowModel*>(index.model());
        const MediaRepository::TimelineItem& item = model->item(index.row());
        const bool missing = model->isMissing(index.row());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (option.state & QStyle::State_MouseOver)
            painter->fillRect(option.rect, TextStyles::secondary(option.palette, 0.06));

        const QRect preview(option.rect.topLeft() + QPoint(0, RowPadding), PreviewSize);
        paintPreview(painter, option, model, item, preview, missing);

        int x = preview.right() + 1 + RowSpacing;
        int y = preview.top();
        const int width = std::max(0, option.rect.right() - x);
        const auto line = [&](const QString& text, const QFont& font, const QColor& color) {
            const QFontMetrics metrics(font);
            painter->setFont(font);
            painter->setPen(color);
            painter->drawText(QRect(x, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                metrics.elidedText(text, Qt::ElideRight, width));
            y += metrics.height() + 4;
        };
        const QColor text = option.palette.color(QPalette::WindowText);
        const QColor secondary = TextStyles::secondary(option.palette);
        line(kindText(item.kind), TextStyles::subheadline(option.font, QFont::DemiBold), text);
        line(model->cameraName(item.cameraId), TextStyles::caption(option.font), secondary);
        line(MediaTimeFormat::time(item.createdAt), TextStyles::caption2(option.font), secondary);
        if (item.clip)
            line(QString::number(item.clip->durationSeconds) + QStringLiteral("s"), TextStyles::caption2(option.font),
                text);
        if (item.recording)
            line(QString::number(item.recording->durationSeconds) + QStringLiteral("s · ")
                    + QLocale().formattedDataSize(item.recording->byteSize),
                TextStyles::caption2(option.font), text);
        painter->restore();
    }

private:
    static void paintPreview(QPainter* painter, const QStyleOptionViewItem& option, const TimelineRowModel* model,
        const MediaRepository::TimelineItem& item, const QRect& frame, bool missing)
    {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(frame), 8, 8);
        painter->save();
        painter->setClipPath(clip);
        const qreal dpr = painter->device()->devicePixelRatioF();
        const QSize pixels = (QSizeF(frame.size()) * dpr).toSize();
        QImage image;
        if (!missing && item.kind == MediaRepository::TimelineKind::Snapshot && item.snapshot)
            image = model->previews()->preview(item.snapshot->path, MediaPreviewCache::Kind::Image, pixels);
        else if (!missing && item.kind == MediaRepository::TimelineKind::Clip && item.clip)
            image = model->previews()->preview(item.clip->path, MediaPreviewCache::Kind::VideoPoster, pixels);

        if (item.kind == MediaRepository::TimelineKind::Recording && !missing) {
            QColor accent = option.palette.color(QPalette::Highlight);
            accent.setAlphaF(0.2f);
            painter->fillRect(frame, accent);
            // "record.circle": a ring with a dot.
            const QPointF centre = QRectF(frame).center();
            painter->setPen(QPen(TextStyles::secondary(option.palette), 1.6));
            painter->setBrush(Qt::NoBrush);
            painter->drawEllipse(centre, 9, 9);
            painter->setPen(Qt::NoPen);
            painter->setBrush(TextStyles::secondary(option.palette));
            painter->drawEllipse(centre, 5, 5);
        } else if (!image.isNull()) {
            const QSizeF size = QSizeF(image.size()) / dpr;
            const QSizeF fill = size.scaled(QSizeF(frame.size()), Qt::KeepAspectRatioByExpanding);
            painter->drawImage(QRectF(QPointF(frame.center().x() + 0.5 - fill.width() / 2,
                                          frame.center().y() + 0.5 - fill.height() / 2),
                                   fill),
                image);
        } else {
            painter->fillRect(frame, TextStyles::secondary(option.palette, 0.2));
            if (missing) {
                painter->setFont(TextStyles::caption(option.font));
                painter->setPen(TextStyles::secondary(option.palette));
                painter->drawText(frame, Qt::AlignCenter, TimelineView::MissingFileText);
            }
        }
        painter->restore();
    }
};

}

TimelineView::TimelineView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , m_dependencies(std::move(dependencies))
    , m_filters(new MediaFilterBar(this))
    , m_scrubber(new QWidget(this))
    , m_hint(new QLabel(ScrubberHint, this))
    , m_errorLabel(SettingsForm::errorText(this))
    , m_videoPlaceholder(new QLabel(PlaceholderText, this))
    , m_coverage(new CoverageBar(this))
    , m_time(new QLabel(this))
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_list(new QListView(this))
    , m_previews(new MediaPreviewCache(this))
{
    if (!m_dependencies.makePlayer)
        m_dependencies.makePlayer = [](QWidget* parent) { return std::make_unique<MediaSegmentPlayer>(parent); };
    m_model = new TimelineRowModel(this, m_previews);

    const auto secondaryLabel = [this](QLabel* label, const QFont& font) {
        label->setTextFormat(Qt::PlainText);
        label->setFont(font);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, TextStyles::secondary(this->palette()));
        label->setPalette(palette);
    };

    // The settings tabs' margins; the media rows sit closer than a form's blocks.
    QVBoxLayout* layout = FormStyle::column(this);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Timeline"), this);
    title->setFont(TextStyles::headline(font()));
    layout->addWidget(title);
    layout->addWidget(m_filters);

    // The scrubber: the video area, the coverage bar, the time, the slider and "24h".
    auto* scrubber = new QVBoxLayout(m_scrubber);
    scrubber->setContentsMargins(0, 0, 0, 0);
    scrubber->setSpacing(8);
    auto* video = new QWidget(m_scrubber);
    video->setFixedHeight(200);
    m_videoStack = new QStackedLayout(video);
    m_videoPlaceholder->setAlignment(Qt::AlignCenter);
    secondaryLabel(m_videoPlaceholder, TextStyles::caption(font()));
    m_videoPlaceholder->setAutoFillBackground(false);
    m_videoPlaceholder->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(128, 128, 128, 38); border-radius: 10px; }"));
    m_videoStack->addWidget(m_videoPlaceholder);
    scrubber->addWidget(video);
    scrubber->addWidget(m_coverage);
    auto* sliderRow = new QHBoxLayout;
    QFont digits = TextStyles::caption(font());
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    secondaryLabel(m_time, digits);
    sliderRow->addWidget(m_time);
    m_slider->setRange(0, int(TimelineScrub::DaySeconds));
    sliderRow->addWidget(m_slider, 1);
    auto* hours = new QLabel(QStringLiteral("24h"), this);
    secondaryLabel(hours, TextStyles::caption2(font()));
    sliderRow->addWidget(hours);
    scrubber->addLayout(sliderRow);
    layout->addWidget(m_scrubber);

    secondaryLabel(m_hint, TextStyles::caption(font()));
    m_hint->setWordWrap(true);
    layout->addWidget(m_hint);

    layout->addWidget(m_errorLabel);

    m_list->setModel(m_model);
    m_list->setItemDelegate(new TimelineRowDelegate(m_list));
    m_list->setUniformItemSizes(true);
    m_list->setMouseTracking(true);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    layout->addWidget(m_list, 1);

    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) { activateRow(index.row()); });
    connect(m_filters, &MediaFilterBar::selectedCameraChanged, this, &TimelineView::reload);
    connect(m_filters, &MediaFilterBar::selectedDateChanged, this, [this] {
        m_scrubSeconds = 0;
        {
            const QSignalBlocker blocker(m_slider);
            m_slider->setValue(0);
        }
        updateTimeLabel();
        reload();
    });
    connect(m_filters, &MediaFilterBar::refreshRequested, this, &TimelineView::reload);
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { setScrubSeconds(value); });

    updateSections();
    updateTimeLabel();
}

TimelineView::~TimelineView()
{
    stopPlayer();
}

QString TimelineView::cameraName(const QString& cameraId) const
{
    for (const CameraConfig& camera : m_cameras) {
        if (camera.id == cameraId)
            return camera.name;
    }
    return cameraId;
}

QDateTime TimelineView::scrubDate() const
{
    return TimelineScrub::scrubDate(m_filters->selectedDate(), m_scrubSeconds);
}

bool TimelineView::scrubberShown() const
{
    return !m_scrubber->isHidden();
}

bool TimelineView::hintShown() const
{
    return !m_hint->isHidden();
}

bool TimelineView::missingFileShown() const
{
    return m_missingFile;
}

void TimelineView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    m_cameras = m_dependencies.cameras ? m_dependencies.cameras() : QList<CameraConfig>();
    m_filters->setCameras(m_cameras);
    if (m_filters->selectedCameraId().isEmpty() && !m_cameras.isEmpty())
        m_filters->setSelectedCameraId(m_cameras.first().id);
    reload();
}

void TimelineView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        stopPlayer();
}

void TimelineView::reload()
{
    const QString camera = m_filters->selectedCameraId();
    const std::optional<QString> filter = camera.isEmpty() ? std::nullopt : std::optional<QString>(camera);
    const QDateTime day(m_filters->selectedDate(), QTime(12, 0));
    const quint64 generation = ++m_reloadGeneration;
    ++m_reloadsRunning;
    ContextCallback<ReloadResult> done(this, [this, generation](ReloadResult result) {
        --m_reloadsRunning;
        if (generation == m_reloadGeneration)
            applyReload(std::move(result));
        if (m_reloadsRunning == 0)
            emit reloaded();
    });
    WorkerThreads::database().start([open = m_dependencies.openDatabase, filter, day, done] {
        auto queue = open ? open() : Result<std::shared_ptr<DatabaseQueue>>(Error(QStringLiteral("no database")));
        if (!queue.ok()) {
            done(ReloadResult { Result<QList<MediaRepository::TimelineItem>>(queue.error()), std::nullopt, {} });
            return;
        }
        const MediaRepository media(queue.value());
        auto items = media.timeline(day, filter);
        if (!items.ok()) {
            done(ReloadResult { std::move(items), std::nullopt, {} });
            return;
        }
        // Whether each row's file may be opened: a few real-path resolutions per row, so they are
        // made here and not on the UI thread (a day of eight recording cameras is 11,520 rows).
        QList<bool> missing;
        missing.reserve(items.value().size());
        for (const auto& item : items.value()) {
            const QString path = itemPath(item);
            missing.append(!path.isEmpty() && !MediaFiles::isInsideMediaFolders(path));
        }
        // The whole day, so the list and the coverage bar reach 24:00 on a day of 1,440 segments.
        done(ReloadResult { std::move(items), media.listRecordings(filter, day, MediaRepository::WholeDay),
            std::move(missing) });
    });
}

void TimelineView::applyReload(ReloadResult result)
{
    if (!result.items.ok()) {
        setError(result.items.error().message());
        return;
    }
    m_items = result.items.value();
    m_model->setItems(m_items, result.missing);
    if (!result.recordings || !result.recordings->ok()) {
        if (result.recordings)
            setError(result.recordings->error().message());
        updateSections();
        return;
    }
    m_recordings = result.recordings->value();
    m_coverage->setRecordings(m_recordings, m_filters->selectedDate());
    setError(std::nullopt);
    updateSections();
    seekScrubber();
}

void TimelineView::setError(const std::optional<QString>& error)
{
    m_error = error;
    m_errorLabel->setText(error.value_or(QString()));
    m_errorLabel->setHidden(!error);
}

void TimelineView::updateSections()
{
    const bool hasRecordings = !m_recordings.isEmpty();
    const bool cameraChosen = !m_filters->selectedCameraId().isEmpty();
    m_scrubber->setHidden(!(hasRecordings && cameraChosen));
    m_hint->setHidden(!(hasRecordings && !cameraChosen));
    m_errorLabel->setHidden(!m_error);
}

void TimelineView::updateTimeLabel()
{
    m_time->setText(MediaTimeFormat::time(scrubDate()));
}

void TimelineView::setScrubSeconds(double seconds)
{
    seconds = std::clamp(seconds, 0.0, TimelineScrub::DaySeconds);
    if (seconds == m_scrubSeconds)
        return;
    m_scrubSeconds = seconds;
    {
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(int(seconds));
    }
    updateTimeLabel();
    seekScrubber();
}

void TimelineView::jumpTo(const QDateTime& moment)
{
    setScrubSeconds(TimelineScrub::positionOf(m_filters->selectedDate(), moment));
}

void TimelineView::seekScrubber()
{
    const QString camera = m_filters->selectedCameraId();
    if (camera.isEmpty()) {
        stopPlayer();
        emit seeked();
        return;
    }
    const QDateTime t = scrubDate();
    const quint64 generation = ++m_seekGeneration;
    // The day's segments are all in memory: a moment they cover is shown at once. Only a moment
    // they do not cover asks the database, for a segment stored since the last reload.
    if (const auto segment = TimelineScrub::covering(m_recordings, t)) {
        showSegment(*segment, t);
        emit seeked();
        return;
    }
    ++m_seeksRunning;
    ContextCallback<Result<std::optional<RecordingRecord>>> done(
        this, [this, generation, t](Result<std::optional<RecordingRecord>> result) {
            --m_seeksRunning;
            // A newer seek has taken over; a failed lookup changes nothing. A moment no segment
            // covers says so: the picture of another moment does not stay as if it were this one.
            if (generation == m_seekGeneration && result.ok()) {
                if (result.value())
                    showSegment(*result.value(), t);
                else
                    showNoRecording();
            }
            emit seeked();
        });
    WorkerThreads::database().start([open = m_dependencies.openDatabase, camera, t, done] {
        auto queue = open ? open() : Result<std::shared_ptr<DatabaseQueue>>(Error(QStringLiteral("no database")));
        if (!queue.ok()) {
            done(Result<std::optional<RecordingRecord>>(queue.error()));
            return;
        }
        done(MediaRepository(queue.value()).recordingCovering(camera, t));
    });
}

void TimelineView::showSegment(const RecordingRecord& segment, const QDateTime& t)
{
    const double offset = TimelineScrub::offsetInto(segment, t);
    if (m_loadedSegmentId == segment.id) {
        if (m_player)
            m_player->seekAndPause(offset);
        return;
    }
    stopPlayer();
    m_loadedSegmentId = segment.id;
    // A row naming a file outside the media folders (or a missing one) is never opened.
    if (!MediaFiles::isInsideMediaFolders(segment.path)) {
        m_missingFile = true;
        m_videoPlaceholder->setText(MissingFileText);
        m_videoStack->setCurrentWidget(m_videoPlaceholder);
        return;
    }
    m_player = m_dependencies.makePlayer(m_scrubber);
    m_player->load(OstrelPaths::path(segment.path));
    m_player->seekAndPause(offset);
    m_videoStack->addWidget(m_player->widget());
    m_videoStack->setCurrentWidget(m_player->widget());
}

QString TimelineView::videoPlaceholderText() const
{
    return m_videoPlaceholder->text();
}

void TimelineView::showNoRecording()
{
    stopPlayer();
    m_videoPlaceholder->setText(NoRecordingText);
}

void TimelineView::stopPlayer()
{
    if (m_player) {
        m_player->stop();
        m_videoStack->removeWidget(m_player->widget());
        m_player.reset();
    }
    m_loadedSegmentId.reset();
    m_missingFile = false;
    m_videoPlaceholder->setText(PlaceholderText);
    m_videoStack->setCurrentWidget(m_videoPlaceholder);
}

void TimelineView::activateRow(int row)
{
    if (row < 0 || row >= m_items.size())
        return;
    const auto& item = m_items.at(row);
    if (item.kind == MediaRepository::TimelineKind::Recording && item.recording)
        jumpTo(item.recording->startedAt);
}
