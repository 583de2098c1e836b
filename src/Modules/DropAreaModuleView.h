#pragma once

#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "Data/MediaRepository.h"
#include "Data/SnapshotRecord.h"

class EventBus;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

// One snapshot in the drop area: the picture (cropped to fill 64 px of height), the camera id over
// its bottom-left corner, and a drag that hands out the JPEG file itself.
class DraggableSnapshotThumb final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DraggableSnapshotThumb)

public:
    static constexpr int thumbHeight = 64;

    DraggableSnapshotThumb(SnapshotRecord snapshot, QString filePath, QImage image, QWidget* parent = nullptr);

    const SnapshotRecord& snapshot() const { return m_snapshot; }
    // The drag's content: the file's URL, or nothing when the file cannot be read.
    QList<QUrl> dragUrls() const;

signals:
    // Around the drag's own event loop.
    void dragStarted();
    void dragFinished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    SnapshotRecord m_snapshot;
    QString m_filePath;
    QImage m_image;
    QPoint m_pressPosition;
    bool m_pressed = false;
};

// The narrow column right of the grid: the eight newest snapshots of all cameras, newest first,
// to drag out of the panel into a file manager or an e-mail. Reloads when it comes on screen, every
// 8 seconds while shown, and whenever a camera is shown through the camera actions. While a
// thumbnail is being dragged the list stays as it is; a reload due meanwhile runs after the drop.
class DropAreaModuleView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DropAreaModuleView)

public:
    static constexpr int maxSnapshots = 8;
    static constexpr int reloadSeconds = 8;

    // `applicationSupport` empty: OstrelPaths::applicationSupport().
    DropAreaModuleView(
        MediaRepository media, EventBus* bus, QWidget* parent = nullptr, QString applicationSupport = {});

    const QList<SnapshotRecord>& snapshots() const { return m_snapshots; }
    bool showsEmptyBox() const;
    QList<DraggableSnapshotThumb*> thumbs() const;

    void reload();
    bool isDragging() const { return m_dragging; }

signals:
    // A reload has replaced the list.
    void reloaded();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Entry
    {
        SnapshotRecord record;
        QString filePath;
        QImage image;
    };
    void apply(const QList<Entry>& entries);
    void setDragging(bool dragging);

    MediaRepository m_media;
    QString m_applicationSupport;
    QList<SnapshotRecord> m_snapshots;
    QTimer* m_timer = nullptr;
    QStackedLayout* m_stack = nullptr;
    QWidget* m_emptyBox = nullptr;
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_list = nullptr;
    QList<DraggableSnapshotThumb*> m_thumbs;
    int m_generation = 0;
    bool m_dragging = false;
    bool m_reloadAfterDrag = false;
};
