#include "HlsVideoView.h"

#include <QPainter>
#include <QVideoFrame>

#include "Common/WorkerThreads.h"
#include "Services/ContextCallback.h"

namespace {

inline uchar clamp8(int value)
{
    return uchar(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Planar or semi-planar 4:2:0 YUV (BT.601, limited range) to RGB on the CPU. Qt's own conversion
// renders through the graphics stack and reads the result back, which costs far more where the
// GL is software (no GPU).
QImage convertYuv420(QVideoFrame frame)
{
    const QVideoFrameFormat::PixelFormat format = frame.pixelFormat();
    const bool nv12 = format == QVideoFrameFormat::Format_NV12;
    if ((format != QVideoFrameFormat::Format_YUV420P && !nv12) || !frame.map(QVideoFrame::ReadOnly))
        return {};
    const int width = frame.width();
    const int height = frame.height();
    QImage image(width, height, QImage::Format_RGB32);
    const uchar* yPlane = frame.bits(0);
    const int yStride = frame.bytesPerLine(0);
    const uchar* uPlane = frame.bits(1);
    const int uStride = frame.bytesPerLine(1);
    const uchar* vPlane = nv12 ? frame.bits(1) + 1 : frame.bits(2);
    const int vStride = nv12 ? frame.bytesPerLine(1) : frame.bytesPerLine(2);
    const int step = nv12 ? 2 : 1;
    for (int y = 0; y < height; ++y) {
        const uchar* yRow = yPlane + y * yStride;
        const uchar* uRow = uPlane + (y / 2) * uStride;
        const uchar* vRow = vPlane + (y / 2) * vStride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int c = 298 * (yRow[x] - 16);
            const int d = uRow[(x / 2) * step] - 128;
            const int e = vRow[(x / 2) * step] - 128;
            out[x] = qRgb(clamp8((c + 409 * e + 128) >> 8), clamp8((c - 100 * d - 208 * e + 128) >> 8),
                clamp8((c + 516 * d + 128) >> 8));
        }
    }
    frame.unmap();
    return image;
}

} // namespace

HlsVideoView::HlsVideoView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(&m_sink, &QVideoSink::videoFrameChanged, this, &HlsVideoView::frameArrived);
}

void HlsVideoView::frameArrived(const QVideoFrame& frame)
{
    if (!frame.isValid())
        return;
    if (m_converting) {
        m_waiting = frame; // replaces a frame that was still waiting
        return;
    }
    convert(frame);
}

void HlsVideoView::convert(const QVideoFrame& frame)
{
    m_converting = true;
    const quint64 generation = m_generation;
    const ContextCallback<QImage> done(this, [this, generation, frame](QImage image) {
        m_converting = false;
        // Formats other than 4:2:0 YUV (rare from HLS) take Qt's own conversion, which uses the
        // graphics stack and so stays on this thread.
        if (image.isNull() && generation == m_generation)
            image = frame.toImage();
        if (generation == m_generation && !image.isNull()) {
            m_image = std::move(image);
            ++m_framesShown;
            update();
            emit frameShown();
        }
        if (m_waiting)
            convert(*std::exchange(m_waiting, std::nullopt));
    });
    WorkerThreads::frames().start([frame, done] { done(convertYuv420(frame)); });
}

void HlsVideoView::clear()
{
    ++m_generation;
    m_waiting.reset();
    m_image = QImage();
    update();
}

void HlsVideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull())
        return;
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_image);
}
