#pragma once

#include <optional>

#include <QUrl>
#include <QWidget>

#include "Features/Timeline/SegmentPlayer.h"

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QTimer;
class QVideoSink;
class QVideoWidget;

// A recorded MP4 in a video view with a play/pause button and its position: Qt Multimedia over
// GStreamer. A seek asked before the file has loaded is applied once it has.
class MediaSegmentPlayer final : public QWidget, public SegmentPlayer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MediaSegmentPlayer)

public:
    explicit MediaSegmentPlayer(QWidget* parent = nullptr);
    ~MediaSegmentPlayer() override;

    void load(const QString& filePath) override;
    void seekAndPause(double seconds) override;
    void stop() override;
    QWidget* widget() override { return this; }

    QMediaPlayer* player() const { return m_player; }
    QVideoSink* videoSink() const;
    // The position of the last frame shown, in milliseconds; absent before the first.
    std::optional<qint64> shownFramePosition() const { return m_shownFrame; }

signals:
    void frameShown(qint64 positionMs);

private:
    void applyPendingSeek();
    void reopenIfBroken();
    void updateControls();

    QMediaPlayer* m_player;
    QAudioOutput* m_audio;
    QVideoWidget* m_video;
    QPushButton* m_playPause;
    QLabel* m_position;
    QUrl m_source;
    bool m_broken = false;
    std::optional<qint64> m_pendingSeekMs;
    std::optional<qint64> m_shownFrame;
    std::optional<qint64> m_seekTarget;
    bool m_pauseOnFrame = false;
    // The next seek applied plays on instead of pausing ("Reproduzir" on a rebuilt pipeline).
    bool m_playAfterSeek = false;
    int m_framesBeforeSeek = 0;
    static constexpr int SettleFrames = 10;
    // Playing on without sound: attempts made in this episode, and the moment it plays on from.
    int m_playOnAttempts = 0;
    qint64 m_playOnFromMs = 0;
    static constexpr int MaxPlayOnAttempts = 3;
    void playOnWithoutSound();
    // A seek that broke the pipeline on its way to its frame is asked again on a new one, which
    // first settles into playing; this many times per seek.
    void requestSeek(qint64 positionMs);
    int m_seekRetries = 0;
    bool m_settleBeforeSeek = false;
    static constexpr int MaxSeekRetries = 3;
    int m_framesSkipped = 0;
    // Frames from before a seek that may still arrive after it; past this many the player pauses
    // wherever it is.
    static constexpr int MaxFramesSkipped = 50;
    // A file still loading after LoadLimitMs is opened again, at most MaxLoadAttempts times.
    void openSource();
    QTimer* m_loadWatchdog;
    int m_loadAttempts = 0;
    static constexpr int LoadLimitMs = 15000;
    static constexpr int MaxLoadAttempts = 2;
};
