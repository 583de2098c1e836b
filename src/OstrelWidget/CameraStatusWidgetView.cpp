#include "CameraStatusWidgetView.h"

#include <QDir>
#include <QBuffer>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

// The widget's content margin, as the desktop widgets of other systems keep it.
constexpr int Margin = 16;
constexpr int RowSpacing = 10;
constexpr int TextLineSpacing = 2;
constexpr int StatusDot = 7;
constexpr int StatusSpacing = 4;
constexpr int ThumbRadius = 6;
// Beyond this many pixels a side an image header is not believed (a thumbnail is a few hundred).
constexpr int MaxThumbSide = 8192;

// Text styles of the widget, in pixels of the application font.
QFont styledFont(const QFont& base, int pixels, QFont::Weight weight)
{
    QFont font(base);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont headlineFont(const QFont& base)
{
    return styledFont(base, 13, QFont::Bold);
}
QFont subheadlineSemiboldFont(const QFont& base)
{
    return styledFont(base, 11, QFont::DemiBold);
}
QFont captionFont(const QFont& base)
{
    return styledFont(base, 10, QFont::Normal);
}
QFont captionSemiboldFont(const QFont& base)
{
    return styledFont(base, 10, QFont::DemiBold);
}
QFont caption2Font(const QFont& base)
{
    return styledFont(base, 10, QFont::Normal);
}

const QString AppTitle = QStringLiteral("Ostrel");
const QString EmptyHint = QStringLiteral("Abra o app para atualizar");

}

CameraStatusWidgetView::CameraStatusWidgetView(QWidget* parent)
    : QWidget(parent)
{
    setMouseTracking(false);
}

void CameraStatusWidgetView::setEntry(const CameraStatusEntry& entry)
{
    m_entry = entry;
    layoutRows();
    update();
}

QList<CameraStatusWidgetView::Row> CameraStatusWidgetView::rows() const
{
    return m_rows;
}

std::optional<QUrl> CameraStatusWidgetView::linkAt(const QPoint& point) const
{
    for (const Row& row : m_rows) {
        if (row.rect.contains(point))
            return row.link;
    }
    return std::nullopt;
}

std::optional<QUrl> CameraStatusWidgetView::cameraLink(const QString& cameraId)
{
    // Everything but the characters a path segment may hold is escaped; '/' too, so an id always
    // stays the first path component the application reads.
    const QByteArray encoded = QUrl::toPercentEncoding(cameraId, "!$&'()*+,;=:@");
    const QUrl url = QUrl::fromEncoded("ostrel://camera/" + encoded, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QString CameraStatusWidgetView::thumbFile(const WidgetSnapshotStore::CameraSnapshot& camera)
{
    if (!camera.thumbRelativePath || camera.thumbRelativePath->isEmpty())
        return {};
    const auto container = WidgetSnapshotStore::containerURL();
    if (!container)
        return {};
    const QString folder = QFileInfo(container->toLocalFile()).canonicalFilePath();
    if (folder.isEmpty())
        return {};
    // The payload is only read, never trusted: its path must name a file inside the widget folder,
    // also once links are followed.
    const QString file
        = QFileInfo(QDir::cleanPath(folder + QLatin1Char('/') + *camera.thumbRelativePath)).canonicalFilePath();
    if (file.isEmpty() || !file.startsWith(folder + QLatin1Char('/')))
        return {};
    return file;
}

QImage CameraStatusWidgetView::loadThumb(const QString& path, const QSize& frame, qreal devicePixelRatio)
{
    if (path.isEmpty())
        return {};
    const auto container = WidgetSnapshotStore::containerURL();
    if (!container)
        return {};
    // Read as any file of the folder: a regular file only, inside the folder, within the cap.
    const auto bytes = WidgetSnapshotStore::readRegularFileInside(path, container->toLocalFile(), MaxThumbBytes);
    if (!bytes || bytes->isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MaxThumbSide || size.height() > MaxThumbSide)
        return {};
    // Decode at the size drawn: fill the frame, keeping the aspect ratio (the row's clip trims the rest).
    const QSize target = (QSizeF(frame) * devicePixelRatio).toSize();
    reader.setScaledSize(size.scaled(target, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

int CameraStatusWidgetView::rowContentHeight(bool large, const WidgetSnapshotStore::CameraSnapshot& camera) const
{
    const QFontMetrics name(large ? headlineFont(font()) : subheadlineSemiboldFont(font()));
    const QFontMetrics small(caption2Font(font()));
    int text = name.height() + TextLineSpacing + std::max(small.height(), StatusDot);
    if (large && !camera.location.isEmpty())
        text += TextLineSpacing + small.height();
    const QSize thumb = large ? LargeThumbSize : CompactThumbSize;
    return std::max(text, thumb.height());
}

void CameraStatusWidgetView::layoutRows()
{
    m_rows.clear();
    const QRect content = rect().adjusted(Margin, Margin, -Margin, -Margin);
    const qreal dpr = devicePixelRatioF();
    const auto makeRow = [&](const WidgetSnapshotStore::CameraSnapshot& camera, const QRect& rowRect, bool large) {
        const QSize frame = large ? LargeThumbSize : CompactThumbSize;
        return Row { camera, rowRect, cameraLink(camera.id), large, loadThumb(thumbFile(camera), frame, dpr) };
    };

    if (m_entry.cameras.isEmpty())
        return;
    if (m_entry.cameras.size() == 1) {
        // The whole widget is the one camera's link.
        Row row = makeRow(m_entry.cameras.first(), content, true);
        row.rect = rect();
        m_rows.append(row);
        return;
    }
    // A caption, then the first two cameras sharing the rest of the height.
    const int caption = QFontMetrics(captionSemiboldFont(font())).height();
    const QList<WidgetSnapshotStore::CameraSnapshot> shown = m_entry.cameras.mid(0, 2);
    int needed = caption;
    for (const auto& camera : shown)
        needed += 8 + rowContentHeight(false, camera);
    int y = content.top() + std::max(0, (content.height() - needed) / 2) + caption + 8;
    for (const auto& camera : shown) {
        const int height = rowContentHeight(false, camera);
        m_rows.append(makeRow(camera, QRect(content.left(), y, content.width(), height), false));
        y += height + 8;
    }
}

QColor CameraStatusWidgetView::secondaryColor() const
{
    QColor color = palette().color(QPalette::WindowText);
    color.setAlphaF(0.55f);
    return color;
}

void CameraStatusWidgetView::paintThumb(QPainter& painter, const QRect& frame, const QImage& thumb) const
{
    QPainterPath clip;
    clip.addRoundedRect(QRectF(frame), ThumbRadius, ThumbRadius);
    painter.save();
    painter.setClipPath(clip);
    if (!thumb.isNull()) {
        const QSizeF size = thumb.deviceIndependentSize();
        const QPointF origin(frame.center().x() + 0.5 - size.width() / 2, frame.center().y() + 0.5 - size.height() / 2);
        painter.drawImage(origin, thumb);
    } else {
        // Grey at 25 % with the "video.fill" symbol: a filled camera body and its lens cone.
        QColor grey(Qt::gray);
        grey.setAlphaF(0.25f);
        painter.fillRect(frame, grey);
        const qreal unit = frame.height() / 34.0;
        const QRectF body(0, 0, 16 * unit, 11 * unit);
        const qreal left = frame.center().x() - 10.5 * unit;
        const qreal top = frame.center().y() - 5.5 * unit;
        painter.setPen(Qt::NoPen);
        painter.setBrush(secondaryColor());
        painter.drawRoundedRect(body.translated(left, top), 2.5 * unit, 2.5 * unit);
        const QPointF cone[] = { { left + 17 * unit, top + 4 * unit }, { left + 21 * unit, top + 1.5 * unit },
            { left + 21 * unit, top + 9.5 * unit }, { left + 17 * unit, top + 7 * unit } };
        painter.drawPolygon(cone, 4);
    }
    painter.restore();
}

CameraStatusWidgetView::RowPlacement CameraStatusWidgetView::placeRow(const Row& row) const
{
    RowPlacement placement;
    const QRect area = row.large ? rect().adjusted(Margin, Margin, -Margin, -Margin) : row.rect;
    const QSize thumbSize = row.large ? LargeThumbSize : CompactThumbSize;
    const QFont nameFont = row.large ? headlineFont(font()) : subheadlineSemiboldFont(font());
    const QFont small = caption2Font(font());
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics smallMetrics(small);
    int textHeight = nameMetrics.height() + TextLineSpacing + std::max(smallMetrics.height(), StatusDot);
    const bool showLocation = row.large && !row.camera.location.isEmpty();
    if (showLocation)
        textHeight += TextLineSpacing + smallMetrics.height();

    // The one camera of a small widget: a name that does not fit beside the thumbnail goes under
    // it, where it has the widget's whole width, when the widget is tall enough for both.
    const int besideWidth = area.width() - thumbSize.width() - RowSpacing;
    const int stackedHeight = thumbSize.height() + RowSpacing + textHeight;
    const bool stacked
        = row.large && nameMetrics.horizontalAdvance(row.camera.name) > besideWidth && stackedHeight <= area.height();

    QRect thumbFrame;
    int textLeft = 0;
    int y = 0;
    if (stacked) {
        const int top = area.top() + (area.height() - stackedHeight) / 2;
        thumbFrame = QRect(QPoint(area.left(), top), thumbSize);
        textLeft = area.left();
        y = thumbFrame.bottom() + 1 + RowSpacing;
    } else {
        const int height = rowContentHeight(row.large, row.camera);
        const int top = area.top() + (area.height() - height) / 2;
        thumbFrame = QRect(QPoint(area.left(), top + (height - thumbSize.height()) / 2), thumbSize);
        textLeft = thumbFrame.right() + 1 + RowSpacing;
        y = top + (height - textHeight) / 2;
    }
    placement.thumbFrame = thumbFrame;
    placement.textLeft = textLeft;
    placement.textTop = y;
    placement.textWidth = std::max(0, area.right() + 1 - textLeft);
    placement.textHeight = textHeight;
    placement.showLocation = showLocation;
    return placement;
}

QString CameraStatusWidgetView::drawnName(int index) const
{
    if (index < 0 || index >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index);
    const QFontMetrics metrics(row.large ? headlineFont(font()) : subheadlineSemiboldFont(font()));
    return metrics.elidedText(row.camera.name, Qt::ElideRight, placeRow(row).textWidth);
}

void CameraStatusWidgetView::paintRow(QPainter& painter, const Row& row) const
{
    const RowPlacement placement = placeRow(row);
    paintThumb(painter, placement.thumbFrame, row.thumb);
    const QFont nameFont = row.large ? headlineFont(font()) : subheadlineSemiboldFont(font());
    const QFont small = caption2Font(font());
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics smallMetrics(small);
    const int textLeft = placement.textLeft;
    const int textWidth = placement.textWidth;
    const bool showLocation = placement.showLocation;
    int y = placement.textTop;

    painter.setFont(nameFont);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(textLeft, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
        nameMetrics.elidedText(row.camera.name, Qt::ElideRight, textWidth));
    y += nameMetrics.height() + TextLineSpacing;

    const int statusHeight = std::max(smallMetrics.height(), StatusDot);
    painter.setPen(Qt::NoPen);
    painter.setBrush(row.camera.isOnline ? QColor(0x34, 0xc7, 0x59) : QColor(0xff, 0x95, 0x00));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawEllipse(QRectF(textLeft, y + (statusHeight - StatusDot) / 2.0, StatusDot, StatusDot));
    painter.setFont(small);
    painter.setPen(secondaryColor());
    const int statusLeft = textLeft + StatusDot + StatusSpacing;
    painter.drawText(QRect(statusLeft, y, std::max(0, textWidth - StatusDot - StatusSpacing), statusHeight),
        Qt::AlignLeft | Qt::AlignVCenter, row.camera.isOnline ? QStringLiteral("Online") : QStringLiteral("Offline"));
    y += statusHeight + TextLineSpacing;

    if (showLocation) {
        painter.drawText(QRect(textLeft, y, textWidth, smallMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
            smallMetrics.elidedText(row.camera.location, Qt::ElideRight, textWidth));
    }
}

void CameraStatusWidgetView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect content = rect().adjusted(Margin, Margin, -Margin, -Margin);

    if (m_entry.cameras.isEmpty()) {
        const QFontMetrics title(headlineFont(font()));
        const QFontMetrics hint(captionFont(font()));
        const int height = title.height() + 6 + hint.height();
        const int top = content.top() + (content.height() - height) / 2;
        painter.setFont(headlineFont(font()));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(
            QRect(content.left(), top, content.width(), title.height()), Qt::AlignLeft | Qt::AlignVCenter, AppTitle);
        painter.setFont(captionFont(font()));
        painter.setPen(secondaryColor());
        painter.drawText(QRect(content.left(), top + title.height() + 6, content.width(), hint.height()),
            Qt::AlignLeft | Qt::AlignVCenter, hint.elidedText(EmptyHint, Qt::ElideRight, content.width()));
        return;
    }

    if (m_rows.size() > 1 || (!m_rows.isEmpty() && !m_rows.first().large)) {
        const QFontMetrics caption(captionSemiboldFont(font()));
        painter.setFont(captionSemiboldFont(font()));
        painter.setPen(secondaryColor());
        const int top = m_rows.first().rect.top() - 8 - caption.height();
        painter.drawText(
            QRect(content.left(), top, content.width(), caption.height()), Qt::AlignLeft | Qt::AlignVCenter, AppTitle);
    }
    for (const Row& row : std::as_const(m_rows))
        paintRow(painter, row);
}

void CameraStatusWidgetView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        if (const auto link = linkAt(event->position().toPoint())) {
            emit linkActivated(*link);
            event->accept();
            return;
        }
    }
    QWidget::mouseReleaseEvent(event);
}

void CameraStatusWidgetView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutRows();
}
