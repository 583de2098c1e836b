#include "FrameDecoder.h"

#include <algorithm>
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

std::optional<QByteArray> lumaSamples(QImage image, int width, int height)
{
    if (width <= 0 || height <= 0 || image.isNull())
        return std::nullopt;
    if (image.size() != QSize(width, height))
        image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Bytes R, G, B, A with the alpha multiplied in, as an RGBA bitmap context draws them.
    image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull() || image.size() != QSize(width, height))
        return std::nullopt;

    QByteArray samples(qsizetype(width) * height, Qt::Uninitialized);
    auto* out = reinterpret_cast<uchar*>(samples.data());
    for (int y = 0; y < height; ++y) {
        const uchar* pixel = image.constScanLine(y);
        for (int x = 0; x < width; ++x, pixel += 4) {
            const double luma = (0.299 * pixel[0] + 0.587 * pixel[1]) + 0.114 * pixel[2];
            *out++ = uchar(std::min(255.0, std::round(luma)));
        }
    }
    return samples;
}

std::optional<QByteArray> lumaFromJpeg(const QByteArray& jpeg, int width, int height)
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
    QByteArray bytes = jpeg;
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    // The JPEG decoder shrinks while decoding (DCT scaling), which is the cheap, low-quality
    // reduction a small grid needs; whatever size it lands on is scaled the rest of the way.
    reader.setScaledSize(QSize(width, height));
    return lumaSamples(reader.read(), width, height);
}

}
