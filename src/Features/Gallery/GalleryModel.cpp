#include "GalleryModel.h"

#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include "Common/WorkerThreads.h"
#include "Data/MediaFiles.h"
#include "Services/ContextCallback.h"

GalleryModel::GalleryModel(QString applicationSupport, QObject* parent)
    : QAbstractListModel(parent)
    , m_applicationSupport(std::move(applicationSupport))
{ }

void GalleryModel::setSnapshots(const QList<SnapshotRecord>& snapshots, const QList<bool>& openable)
{
    beginResetModel();
    m_snapshots = snapshots;
    m_openable = openable;
    // Thumbnails of files no longer listed are let go; listed ones are kept.
    QHash<QString, QImage> kept;
    for (const SnapshotRecord& snapshot : snapshots) {
        const QString path = filePath(snapshot);
        if (const auto it = m_thumbnails.constFind(path); it != m_thumbnails.cend())
            kept.insert(path, *it);
    }
    m_thumbnails = std::move(kept);
    endResetModel();
}

QString GalleryModel::filePath(const SnapshotRecord& snapshot) const
{
    return m_applicationSupport + QLatin1Char('/') + snapshot.path;
}

QImage GalleryModel::decodeScaled(const QString& path, const QSize& size, Qt::AspectRatioMode mode)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() <= 0 || info.size() > MaxImageBytes)
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (!full.isValid() || full.width() > MaxImageSide || full.height() > MaxImageSide)
        return {};
    // Decoding straight at the drawn size keeps a 1920 × 1080 frame from costing 8 MB a cell.
    const QSize target = full.scaled(size, mode);
    if (target.width() < full.width())
        reader.setScaledSize(target);
    return reader.read();
}

void GalleryModel::requestThumbnail(int row, const QSize& size) const
{
    if (row < 0 || row >= m_snapshots.size() || size.isEmpty() || !isOpenable(row))
        return;
    const QString relative = m_snapshots.at(row).path;
    const QString path = filePath(m_snapshots.at(row));
    if (m_thumbnails.contains(path) || m_pending.contains(path))
        return;
    m_pending.insert(path);
    auto* self = const_cast<GalleryModel*>(this);
    ContextCallback<QImage> done(self, [self, path](QImage image) {
        self->m_pending.remove(path);
        self->m_thumbnails.insert(path, image);
        for (int i = 0; i < self->m_snapshots.size(); ++i) {
            if (self->filePath(self->m_snapshots.at(i)) == path) {
                const QModelIndex changed = self->index(i);
                emit self->dataChanged(changed, changed, { ThumbnailRole });
                emit self->thumbnailReady(i);
            }
        }
    });
    WorkerThreads::files().start([relative, path, size, done] {
        // Asked again right before the file is read: it may have been replaced since the rows came.
        done(MediaFiles::isInsideMediaFolders(relative) ? decodeScaled(path, size, Qt::KeepAspectRatioByExpanding)
                                                         : QImage());
    });
}

int GalleryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_snapshots.size());
}

QVariant GalleryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_snapshots.size())
        return {};
    const SnapshotRecord& snapshot = m_snapshots.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return snapshot.cameraId;
    case Qt::ToolTipRole:
        return QLocale().toString(snapshot.createdAt.toLocalTime(), QLocale::ShortFormat);
    case RecordRole:
        return QVariant::fromValue(index.row());
    case ThumbnailRole:
        return m_thumbnails.value(filePath(snapshot));
    case FilePathRole:
        return filePath(snapshot);
    case MissingRole:
        return !isOpenable(index.row());
    default:
        return {};
    }
}

Qt::ItemFlags GalleryModel::flags(const QModelIndex& index) const
{
    return QAbstractListModel::flags(index) | Qt::ItemIsDragEnabled;
}

QStringList GalleryModel::mimeTypes() const
{
    return { QStringLiteral("text/uri-list") };
}

QMimeData* GalleryModel::mimeData(const QModelIndexList& indexes) const
{
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QModelIndex& index : indexes) {
        const QString path = data(index, FilePathRole).toString();
        // A file outside the media folders, a missing or an unreadable one drags nothing.
        if (index.isValid() && isOpenable(index.row()) && QFileInfo(path).isFile() && QFileInfo(path).isReadable())
            urls.append(QUrl::fromLocalFile(path));
    }
    if (!urls.isEmpty())
        mime->setUrls(urls);
    return mime;
}

Qt::DropActions GalleryModel::supportedDragActions() const
{
    return Qt::CopyAction;
}
