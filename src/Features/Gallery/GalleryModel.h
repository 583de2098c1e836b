#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QSize>

#include "Data/SnapshotRecord.h"

// The gallery's rows and their thumbnails. A thumbnail is decoded on the thread pool, at the size
// it is drawn, the first time its cell is painted; until then (and for a file that is no image)
// the cell draws its placeholder. Dragging a row hands over its file as a file URL.
//
// Only files inside the media folders are opened, shown or dragged: whether each row's file is
// one is found with the rows, off the UI thread; any other row shows as missing.
class GalleryModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GalleryModel)

public:
    enum Role {
        RecordRole = Qt::UserRole + 1,
        ThumbnailRole, // QImage, null while not decoded or not an image
        FilePathRole,
        MissingRole, // bool: the row's file is not a file inside the media folders
    };

    // Files larger than this are not decoded (a snapshot is a few hundred kilobytes).
    static constexpr qint64 MaxImageBytes = 64 * 1024 * 1024;
    static constexpr int MaxImageSide = 16384;

    GalleryModel(QString applicationSupport, QObject* parent = nullptr);

    // `openable`: per row, whether its file lies inside the media folders (MediaFiles).
    void setSnapshots(const QList<SnapshotRecord>& snapshots, const QList<bool>& openable);
    const QList<SnapshotRecord>& snapshots() const { return m_snapshots; }
    QString filePath(const SnapshotRecord& snapshot) const;
    bool isOpenable(int row) const { return m_openable.value(row); }

    // Starts decoding the row's thumbnail for a cell of `size` device pixels, once.
    void requestThumbnail(int row, const QSize& size) const;
    int pendingThumbnails() const { return int(m_pending.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;

    // Reads an image file scaled to fill `size` (aspect kept); null when it is no readable image.
    static QImage decodeScaled(const QString& path, const QSize& size, Qt::AspectRatioMode mode);

signals:
    void thumbnailReady(int row);

private:
    QString m_applicationSupport;
    QList<SnapshotRecord> m_snapshots;
    QList<bool> m_openable;
    // Keyed by file path: rows come and go with each reload, files stay.
    mutable QHash<QString, QImage> m_thumbnails;
    mutable QSet<QString> m_pending;
    quint64 m_generation = 0;
};
