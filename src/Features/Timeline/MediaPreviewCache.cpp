#include "MediaPreviewCache.h"

#include <QBuffer>
#include <QImageReader>
#include <QProcess>

#include "Common/ChildProcess.h"
#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Features/Gallery/GalleryModel.h"
#include "Services/ContextCallback.h"

namespace {

// A poster is one small JPEG; ffmpeg that has not given it in this time is stopped.
constexpr int PosterTimeoutMs = 10000;

}

MediaPreviewCache::MediaPreviewCache(QObject* parent)
    : QObject(parent)
{
    // Counted in kilobytes of decoded pixels: a few hundred previews at most.
    m_cache.setMaxCost(48 * 1024);
}

QImage MediaPreviewCache::preview(const QString& relativePath, Kind kind, const QSize& size)
{
    if (const QImage* cached = m_cache.object(relativePath))
        return *cached;
    if (m_failed.contains(relativePath) || m_pending.contains(relativePath))
        return {};
    m_pending.insert(relativePath);
    ContextCallback<QImage> done(this, [this, relativePath](QImage image) {
        m_pending.remove(relativePath);
        if (image.isNull()) {
            m_failed.insert(relativePath);
        } else {
            const int cost = std::max<qsizetype>(1, image.sizeInBytes() / 1024);
            m_cache.insert(relativePath, new QImage(std::move(image)), cost);
        }
        emit previewReady(relativePath);
    });
    WorkerThreads::files().start([relativePath, kind, size, done] {
        if (!MediaFiles::isInsideMediaFolders(relativePath)) {
            done(QImage());
            return;
        }
        const QString file = OstrelPaths::path(relativePath);
        done(kind == Kind::Image ? GalleryModel::decodeScaled(file, size, Qt::KeepAspectRatioByExpanding)
                                 : posterFrame(file, size));
    });
    return {};
}

QImage MediaPreviewCache::posterFrame(const QString& filePath, const QSize& size)
{
    const QString ffmpeg = OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return {};
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // It only reads: nothing is lost when it is killed with the program.
    ChildProcess::endWithParent(process, SIGKILL);
    // The file is named after "-i" as an argument of its own and with "file:" so that no name can
    // read as an option or another protocol.
    process.start(ffmpeg,
        { QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-i"),
            QStringLiteral("file:") + filePath, QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-vf"),
            QStringLiteral("scale=%1:%2:force_original_aspect_ratio=increase").arg(size.width()).arg(size.height()),
            QStringLiteral("-f"), QStringLiteral("image2pipe"), QStringLiteral("-c:v"), QStringLiteral("mjpeg"),
            QStringLiteral("-") });
    if (!process.waitForFinished(PosterTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    QByteArray bytes = process.readAllStandardOutput();
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}
