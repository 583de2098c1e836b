#pragma once

#include <QImage>
#include <QVideoSink>
#include <QWidget>

// Draws the frames a media player hands to its video sink, fitted with their proportions kept on
// black. A plain widget (not a native video window), so the player's overlays (PTZ pad, messages)
// and rounded corners work over it.
class HlsVideoView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HlsVideoView)

public:
    explicit HlsVideoView(QWidget* parent = nullptr);

    QVideoSink* videoSink() { return &m_sink; }
    QImage currentImage() const { return m_image; }
    // Forgets the last picture (a new player starts black).
    void clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVideoSink m_sink;
    QImage m_image;
};
