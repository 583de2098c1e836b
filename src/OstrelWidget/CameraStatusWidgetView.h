#pragma once

#include <optional>

#include <QImage>
#include <QList>
#include <QRect>
#include <QUrl>
#include <QWidget>

#include "CameraStatusProvider.h"

// Draws one entry of the status widget: a hint to open the application without cameras, one large
// row for a single camera, or a caption and two compact rows for two or more. The layout follows
// the number of cameras alone, never the widget's size. Each camera shown is a link to
// "ostrel://camera/<id>"; a click on it asks the desktop to open that link.
class CameraStatusWidgetView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CameraStatusWidgetView)

public:
    // Frame sizes of the thumbnail, in the large (one camera) and compact (two or more) rows.
    static constexpr QSize LargeThumbSize { 72, 54 };
    static constexpr QSize CompactThumbSize { 44, 34 };
    // Thumbnails larger than this on disk are not read.
    static constexpr qint64 MaxThumbBytes = 8 * 1024 * 1024;

    // One camera as drawn: where its row is and where it links.
    struct Row
    {
        WidgetSnapshotStore::CameraSnapshot camera;
        QRect rect;
        std::optional<QUrl> link;
        bool large = false;
        QImage thumb; // null: the placeholder is drawn
    };

    explicit CameraStatusWidgetView(QWidget* parent = nullptr);

    // Reads the thumbnails of the cameras shown (each time an entry is set; nothing is cached).
    void setEntry(const CameraStatusEntry& entry);
    const CameraStatusEntry& entry() const { return m_entry; }
    // The rows as laid out for the widget's current size.
    QList<Row> rows() const;
    std::optional<QUrl> linkAt(const QPoint& point) const;
    // The name of row `index` as drawn (elided when it does not fit).
    QString drawnName(int index) const;

    // "ostrel://camera/" and the id percent-encoded for a URL path; absent when no URL results.
    static std::optional<QUrl> cameraLink(const QString& cameraId);
    // The thumbnail file of a camera inside the widget folder; empty when there is none, or when the
    // payload's relative path leads out of the folder.
    static QString thumbFile(const WidgetSnapshotStore::CameraSnapshot& camera);
    // The image of a thumbnail file scaled to fill `frame`; null when the file is not a readable image.
    static QImage loadThumb(const QString& path, const QSize& frame, qreal devicePixelRatio);

signals:
    void linkActivated(const QUrl& link);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Where a row's thumbnail and texts go.
    struct RowPlacement
    {
        QRect thumbFrame;
        int textLeft = 0;
        int textTop = 0;
        int textWidth = 0;
        int textHeight = 0;
        bool showLocation = false;
    };

    void layoutRows();
    RowPlacement placeRow(const Row& row) const;
    void paintRow(QPainter& painter, const Row& row) const;
    void paintThumb(QPainter& painter, const QRect& frame, const QImage& thumb) const;
    int rowContentHeight(bool large, const WidgetSnapshotStore::CameraSnapshot& camera) const;
    QColor secondaryColor() const;

    CameraStatusEntry m_entry;
    QList<Row> m_rows;
};
