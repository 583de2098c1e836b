#pragma once

#include <optional>

#include <QImage>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWidget>

// Draws the frames a media player hands to its video sink, fitted with their proportions kept on
// black. A plain widget (not a native video window), so the player's overlays (PTZ pad, messages)
// and rounded corners work over it. Frames are converted to RGB on Ostrel's live-picture threads
// (WorkerThreads::frames(), where no file work queues), one at a time: a frame that arrives while
// one is converted waits, and a newer one replaces it, so a large stream costs the UI thread only
// the drawing.
class HlsVideoView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HlsVideoView)

public:
    explicit HlsVideoView(QWidget* parent = nullptr);

    QVideoSink* videoSink() { return &m_sink; }
    QImage currentImage() const { return m_image; }
    // Forgets the last picture (a new player starts black); a conversion under way is dropped.
    void clear();
    // Frames converted and shown so far.
    int framesShown() const { return m_framesShown; }

signals:
    // A converted frame became the picture.
    void frameShown();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void frameArrived(const QVideoFrame& frame);
    void convert(const QVideoFrame& frame);

    QVideoSink m_sink;
    QImage m_image;
    bool m_converting = false;
    std::optional<QVideoFrame> m_waiting;
    // Results of conversions started before the last clear() are dropped.
    quint64 m_generation = 0;
    int m_framesShown = 0;
};
