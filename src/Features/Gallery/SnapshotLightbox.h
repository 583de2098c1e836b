#pragma once

#include <QDialog>

#include "Data/SnapshotRecord.h"

class FittedImageView;

// One snapshot shown large over the gallery: its camera id, the image decoded within 720 × 480
// and always shown whole (absent when the file is no image), and when it was taken. The image is
// decoded on the thread pool.
class SnapshotLightbox final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SnapshotLightbox)

public:
    static constexpr QSize MaxImageSize { 720, 480 };

    SnapshotLightbox(const SnapshotRecord& snapshot, const QString& filePath, QWidget* parent);

    const SnapshotRecord& snapshot() const { return m_snapshot; }
    bool hasImage() const;
    bool isLoading() const { return m_loading; }
    FittedImageView* imageView() const { return m_image; }

signals:
    void imageLoaded();

private:
    SnapshotRecord m_snapshot;
    FittedImageView* m_image;
    bool m_loading = true;
};
