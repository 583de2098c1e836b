#pragma once

// HLS players opened, played a while and closed over and over, the three ways the panel closes
// one: the player's close button (the stream view hidden, then deleted once the handler has
// returned), a collapse of the panel (the whole view tree deleted while on screen) and a switch
// of camera (the old view hidden and deleted, the new camera's opened in the same turn). Used by
// tst_hlschurn (a few hundred cycles) and bench_hlschurn (thousands).
//
// The stream views are told that WebRTC is unavailable, so each goes to HLS at once; go2rtc (or
// its stand-in) must serve the cameras on its API port.

#include <functional>

#include <QElapsedTimer>
#include <QList>
#include <QMediaPlayer>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringList>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWidget>

#include "Features/Live/LiveStreamView.h"

class HlsChurn
{
public:
    enum class Close { button, collapse, cameraSwitch };

    struct Options
    {
        QStringList cameras;
        int cycles = 300;
        // Each player plays for a time drawn between 0 and this.
        int maxPlayMs = 1000;
        quint32 seed = 1;
        PowerAwareStreamingPolicy* powerPolicy = nullptr;
    };

    struct Outcome
    {
        int cycles = 0;
        int closes[3] = {};
        int playersMade = 0;
        // Cycles in which the player showed at least one frame before it was closed.
        int cyclesWithPicture = 0;
        qint64 elapsedMs = 0;
    };

    explicit HlsChurn(Options options)
        : m_options(std::move(options))
        , m_random(m_options.seed)
    { }

    ~HlsChurn() { delete m_panel; }

    // Runs the cycles; `progress` is called after each with the count done so far.
    Outcome run(const std::function<void(int done, const Outcome&)>& progress = {})
    {
        Outcome outcome;
        QElapsedTimer clock;
        clock.start();
        int camera = 0;
        for (int cycle = 0; cycle < m_options.cycles; ++cycle) {
            LiveStreamView* view = open(m_options.cameras.at(camera % m_options.cameras.size()));
            int frames = 0;
            const QMetaObject::Connection counting = QObject::connect(view->videoSink(), &QVideoSink::videoFrameChanged,
                view, [&frames](const QVideoFrame& frame) { frames += frame.isValid() ? 1 : 0; });
            if (view->hlsPlayer()) {
                ++outcome.playersMade;
                m_players.append(view->hlsPlayer());
            }
            // The person watches for a while: the scenario's own time, not a wait for an event.
            QTest::qWait(int(m_random.bounded(quint32(m_options.maxPlayMs + 1))));
            QObject::disconnect(counting);
            if (frames > 0)
                ++outcome.cyclesWithPicture;

            const auto how = Close(m_random.bounded(3));
            ++outcome.closes[int(how)];
            switch (how) {
            case Close::button:
                view->hide();
                view->deleteLater();
                QCoreApplication::processEvents(); // the close handler returns, the view goes
                break;
            case Close::collapse:
                delete m_panel; // with the view on it, as the panel's content goes at a collapse
                m_panel = nullptr;
                break;
            case Close::cameraSwitch:
                view->hide();
                view->deleteLater();
                ++camera; // the next cycle opens the other camera in this same turn
                break;
            }
            ++outcome.cycles;
            outcome.elapsedMs = clock.elapsed();
            if (progress)
                progress(outcome.cycles, outcome);
        }
        delete m_panel;
        m_panel = nullptr;
        return outcome;
    }

    // Players made so far that still exist (deleted ones count once their deletion has run).
    int playersAlive() const
    {
        int alive = 0;
        for (const QPointer<QMediaPlayer>& player : m_players)
            alive += player ? 1 : 0;
        return alive;
    }

    // One more player that plays until it has shown `frames` frames (or `timeoutMs` passed); true
    // when it did. Closed with the close button afterwards.
    bool plays(const QString& camera, int frames, int timeoutMs)
    {
        LiveStreamView* view = open(camera);
        int shown = 0;
        const QMetaObject::Connection counting = QObject::connect(view->videoSink(), &QVideoSink::videoFrameChanged,
            view, [&shown](const QVideoFrame& frame) { shown += frame.isValid() ? 1 : 0; });
        const bool played = QTest::qWaitFor([&] { return shown >= frames; }, timeoutMs) && view->hlsPlayer()
            && view->hlsPlayer()->playbackState() == QMediaPlayer::PlayingState;
        QObject::disconnect(counting);
        if (!played) {
            QMediaPlayer* player = view->hlsPlayer();
            qWarning("HLS of %s did not play: %d frames; %s", qPrintable(camera), shown,
                player ? qPrintable(QStringLiteral("state %1, status %2, error %3 %4")
                                        .arg(int(player->playbackState()))
                                        .arg(int(player->mediaStatus()))
                                        .arg(int(player->error()))
                                        .arg(player->errorString()))
                       : "no player");
        }
        view->hide();
        view->deleteLater();
        QCoreApplication::processEvents();
        return played;
    }

private:
    LiveStreamView* open(const QString& camera)
    {
        if (!m_panel) {
            m_panel = new QWidget;
            m_panel->resize(640, 360);
            m_panel->show();
        }
        LiveStreamView::Options options;
        options.powerPolicy = m_options.powerPolicy;
        options.makeWebRTC = [](const QString&, bool, bool) { return nullptr; };
        auto* view = new LiveStreamView(camera, true, false, options, m_panel);
        view->setGeometry(m_panel->rect());
        view->show();
        return view;
    }

    Options m_options;
    QRandomGenerator m_random;
    QWidget* m_panel = nullptr;
    QList<QPointer<QMediaPlayer>> m_players;
};
