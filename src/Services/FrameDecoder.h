#pragma once

#include <optional>

#include <QByteArray>
#include <QImage>
#include <QSize>

// Turns the JPEG bytes of one frame into what its consumer needs: the image a grid tile shows,
// or the small luma grid the motion monitor compares. Runs on the frame-fetch thread: decoding a
// 1080p frame takes milliseconds, which the screen must never wait for.
//
// The frame is decoded already reduced to about the size it is shown at (the JPEG decoder scales
// while it decodes, so a large frame is never held at full size), never enlarged. Bytes that are
// not a complete JPEG (empty, garbage, cut off before the end-of-image marker) and images whose
// header announces more than MaxSourcePixels give a null image: a failed fetch, not a crash or a
// gigantic allocation.
namespace FrameDecoder {

// 8192 × 8192: above any camera stream (8K is 7680 × 4320).
inline constexpr qint64 MaxSourcePixels = qint64(8192) * 8192;

// `target` is the size in device pixels the image has to cover (it may overflow it in one
// direction, as the tile crops to fill); an empty target keeps the source size.
QImage decode(const QByteArray& jpeg, QSize target);

// width × height luma samples (BT.601 weights, rounded half away from zero) of an image already
// decoded, shrunk with smooth scaling; nothing for a null image or a size of 0.
std::optional<QByteArray> lumaSamples(QImage image, int width, int height);

// The same straight from JPEG bytes, decoded already shrunk (DCT scaling); nothing when the bytes
// do not decode.
std::optional<QByteArray> lumaFromJpeg(const QByteArray& jpeg, int width, int height);

}
