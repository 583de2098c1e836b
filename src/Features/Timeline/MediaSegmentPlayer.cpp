#include "MediaSegmentPlayer.h"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

#include "Features/Live/PlayerWarnings.h"
#include "UI/Components/TextStyles.h"

MediaSegmentPlayer::MediaSegmentPlayer(QWidget* parent)
    : QWidget(parent)
    , m_player(new QMediaPlayer(this))
    , m_audio(new QAudioOutput(this))
    , m_video(new QVideoWidget(this))
    , m_playPause(new QPushButton(this))
    , m_position(new QLabel(this))
    , m_loadWatchdog(new QTimer(this))
{
    PlayerWarnings::playerMade(m_player);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_video, 1);
    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(6, 0, 6, 0);
    controls->addWidget(m_playPause);
    m_position->setFont(TextStyles::caption(font()));
    controls->addWidget(m_position);
    controls->addStretch(1);
    layout->addLayout(controls);

    // Seeking plays the file up to the frame asked for: silently. Sound comes only with the
    // person's "Reproduzir".
    m_audio->setMuted(true);
    m_player->setAudioOutput(m_audio);
    m_player->setVideoOutput(m_video);
    connect(m_playPause, &QPushButton::clicked, this, [this] {
        if (m_player->playbackState() == QMediaPlayer::PlayingState && !m_pauseOnFrame) {
            m_playOnAttempts = 0;
            m_player->pause();
        } else if (m_broken) {
            // The pipeline broke. Where no sound can be played (no sound server, no sound card)
            // Qt 6.4's GStreamer backend breaks it as soon as it pauses after a seek, so it is
            // made anew without sound and plays on from the frame shown: the picture at least.
            m_playOnFromMs = m_shownFrame.value_or(0);
            m_playOnAttempts = 1;
            playOnWithoutSound();
        } else {
            // A seek still on its way to its frame is overtaken: playing goes on from there.
            m_pauseOnFrame = false;
            m_pendingSeekMs.reset();
            m_audio->setMuted(false);
            m_player->play();
        }
    });
    // Now and then (seen on a busy machine without a sound server) a new pipeline never gets past
    // loading: nothing is shown and no error comes. The file is then opened again.
    m_loadWatchdog->setSingleShot(true);
    m_loadWatchdog->setInterval(LoadLimitMs);
    connect(m_loadWatchdog, &QTimer::timeout, this, [this] {
        if (m_source.isEmpty() || m_player->mediaStatus() != QMediaPlayer::LoadingMedia
            || m_loadAttempts >= MaxLoadAttempts)
            return;
        ++m_loadAttempts;
        m_player->setSource(QUrl());
        openSource();
    });
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::LoadingMedia && status != QMediaPlayer::NoMedia)
            m_loadWatchdog->stop();
        if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)
            applyPendingSeek();
    });
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this] {
        if (m_source.isEmpty())
            return;
        m_broken = true;
        // A seek can break the pipeline on its way to the frame asked for (seen on a loaded
        // machine): the seek is asked again on a new pipeline.
        const std::optional<qint64> seekOnItsWay = m_seekTarget ? m_seekTarget : m_pendingSeekMs;
        if (m_playOnAttempts == 0 && m_pauseOnFrame && seekOnItsWay && m_seekRetries < MaxSeekRetries) {
            ++m_seekRetries;
            QTimer::singleShot(0, this, [this, target = *seekOnItsWay] {
                if (m_broken && m_playOnAttempts == 0) {
                    m_settleBeforeSeek = true;
                    requestSeek(target);
                }
            });
            return;
        }
        // The new pipeline can break again on its way to the frame (seen on a loaded machine):
        // try again, and the last time play from the start of the segment without seeking.
        if (m_playOnAttempts > 0 && m_playOnAttempts < MaxPlayOnAttempts) {
            ++m_playOnAttempts;
            QTimer::singleShot(0, this, [this] {
                if (m_broken && m_playOnAttempts > 0)
                    playOnWithoutSound();
            });
        }
    });
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, &MediaSegmentPlayer::updateControls);
    connect(m_player, &QMediaPlayer::positionChanged, this, &MediaSegmentPlayer::updateControls);
    connect(m_video->videoSink(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        if (!frame.isValid())
            return;
        m_shownFrame = frame.startTime() >= 0 ? frame.startTime() / 1000 : m_player->position();
        if (m_pendingSeekMs) {
            // Playing on from a position: the seek waits until the new pipeline has settled into
            // playing (a seek at its very first frame can break it where no sound can play).
            if ((m_playAfterSeek || m_settleBeforeSeek) && ++m_framesBeforeSeek < SettleFrames)
                return;
            applyPendingSeek();
            return;
        }
        // Frames still on their way from before the seek are not the one asked for.
        if (m_pauseOnFrame && m_seekTarget && std::abs(*m_shownFrame - *m_seekTarget) > 600
            && ++m_framesSkipped < MaxFramesSkipped)
            return;
        m_framesSkipped = 0;
        if (std::exchange(m_pauseOnFrame, false)) {
            m_seekTarget.reset();
            m_player->pause();
        }
        emit frameShown(*m_shownFrame);
    });
    updateControls();
}

MediaSegmentPlayer::~MediaSegmentPlayer()
{
    m_player->stop();
}

QVideoSink* MediaSegmentPlayer::videoSink() const
{
    return m_video->videoSink();
}

void MediaSegmentPlayer::load(const QString& filePath)
{
    m_playOnAttempts = 0;
    m_seekRetries = 0;
    m_settleBeforeSeek = false;
    m_pendingSeekMs.reset();
    m_shownFrame.reset();
    m_pauseOnFrame = false;
    m_seekTarget.reset();
    m_broken = false;
    m_playAfterSeek = false;
    m_audio->setMuted(true);
    m_player->setAudioOutput(m_audio);
    m_source = QUrl::fromLocalFile(filePath);
    m_loadAttempts = 0;
    openSource();
}

void MediaSegmentPlayer::openSource()
{
    m_player->setSource(m_source);
    m_loadWatchdog->start();
}

void MediaSegmentPlayer::reopenIfBroken()
{
    if (!m_broken)
        return;
    // A pipeline the backend broke is built anew on the same file; the seek asked for is then
    // applied to it like to a new file.
    m_broken = false;
    m_shownFrame.reset();
    m_pauseOnFrame = false;
    m_seekTarget.reset();
    m_player->setSource(QUrl());
    m_loadAttempts = 0;
    openSource();
}

void MediaSegmentPlayer::playOnWithoutSound()
{
    m_player->setAudioOutput(nullptr);
    reopenIfBroken();
    m_framesBeforeSeek = 0;
    if (m_playOnAttempts < MaxPlayOnAttempts) {
        m_pendingSeekMs = m_playOnFromMs;
        m_playAfterSeek = true;
        return;
    }
    m_pendingSeekMs.reset();
    m_playAfterSeek = false;
    m_player->play();
}

void MediaSegmentPlayer::seekAndPause(double seconds)
{
    m_seekRetries = 0;
    m_settleBeforeSeek = false;
    requestSeek(qint64(seconds * 1000.0));
}

void MediaSegmentPlayer::requestSeek(qint64 positionMs)
{
    m_playOnAttempts = 0;
    m_audio->setMuted(true);
    m_playAfterSeek = false;
    m_framesBeforeSeek = 0;
    m_pendingSeekMs = positionMs;
    if (m_broken) {
        reopenIfBroken();
        return;
    }
    const auto status = m_player->mediaStatus();
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia
        || status == QMediaPlayer::EndOfMedia)
        applyPendingSeek();
}

void MediaSegmentPlayer::applyPendingSeek()
{
    if (!m_pendingSeekMs)
        return;
    // Qt 6.4's GStreamer backend breaks the pipeline ("Internal data stream error") on a seek
    // while paused. So the player seeks while playing and pauses on the first frame it shows
    // from the new position; before the first frame of a new file it only starts playing.
    if (!m_shownFrame) {
        m_pauseOnFrame = true;
        m_player->play();
        return;
    }
    const qint64 position = *std::exchange(m_pendingSeekMs, std::nullopt);
    m_pauseOnFrame = !std::exchange(m_playAfterSeek, false);
    m_settleBeforeSeek = false;
    m_seekTarget = position;
    m_framesSkipped = 0;
    m_player->setPosition(position);
    if (m_player->playbackState() != QMediaPlayer::PlayingState)
        m_player->play();
}

void MediaSegmentPlayer::stop()
{
    m_playOnAttempts = 0;
    m_pendingSeekMs.reset();
    m_audio->setMuted(true);
    m_player->pause();
    m_source.clear();
    m_broken = false;
    m_loadWatchdog->stop();
    m_player->setSource(QUrl());
}

void MediaSegmentPlayer::updateControls()
{
    const bool playing = m_player->playbackState() == QMediaPlayer::PlayingState;
    m_playPause->setText(playing ? QStringLiteral("Pausar") : QStringLiteral("Reproduzir"));
    m_position->setText(QTime(0, 0).addMSecs(int(m_player->position())).toString(QStringLiteral("mm:ss")));
}
