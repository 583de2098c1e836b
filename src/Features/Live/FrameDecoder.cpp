#include "FrameDecoder.h"

#include <cmath>

#include <QBuffer>
#include <QImageReader>

namespace FrameDecoder {

namespace {

// A complete JPEG ends with the end-of-image marker FF D9. Qt's decoder fills a cut-off frame
// with grey and reports success, so the check is ours. A few padding bytes after the marker are
// tolerated.
bool hasEndOfImage(const QByteArray& jpeg)
{
    const qsizetype marker = jpeg.lastIndexOf(QByteArrayLiteral("\xFF\xD9"));
    return marker >= 2 && jpeg.size() - marker <= 64;
}

}

QImage decode(const QByteArray& jpeg, QSize target)
{
    if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xFF || uchar(jpeg[1]) != 0xD8 || !hasEndOfImage(jpeg))
        return {};

    QByteArray bytes = jpeg;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    const QSize source = reader.size();
    if (!source.isValid() || source.isEmpty() || qint64(source.width()) * source.height() > MaxSourcePixels)
        return {};

    if (target.isValid() && !target.isEmpty()) {
        // Cover the target: the larger of the two ratios; never enlarge.
        const double scale = std::min(
            1.0, std::max(double(target.width()) / source.width(), double(target.height()) / source.height()));
        if (scale < 1.0) {
            const QSize scaled(std::max(1, int(std::lround(source.width() * scale))),
                std::max(1, int(std::lround(source.height() * scale))));
            reader.setScaledSize(scaled);
            // Below 50 Qt's JPEG reader uses the fast inverse DCT and plain chroma upsampling,
            // which a frame shrunk to a tile cannot show.
            reader.setQuality(49);
        }
    }
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return {};
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_RGB32);
    return image;
}

}
