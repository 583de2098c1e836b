#pragma once

#include <QCache>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSize>

// Small pictures of the timeline's rows, made on the thread pool once per file and kept: a
// snapshot decoded at the preview's size, a clip's poster frame (its first picture, read by
// ffmpeg). Files outside the media folders are never opened.
class MediaPreviewCache final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MediaPreviewCache)

public:
    enum class Kind { Image, VideoPoster };

    explicit MediaPreviewCache(QObject* parent = nullptr);

    // The picture of a row's file (its path relative to the application-support folder), or a null
    // image while it is being made or when there is none; starts making it the first time.
    QImage preview(const QString& relativePath, Kind kind, const QSize& size);
    bool isPending() const { return !m_pending.isEmpty(); }

    // The first frame of a video file as an image scaled to fill `size`; null on failure.
    static QImage posterFrame(const QString& filePath, const QSize& size);

signals:
    void previewReady(const QString& relativePath);

private:
    QCache<QString, QImage> m_cache;
    QSet<QString> m_failed;
    QSet<QString> m_pending;
};
