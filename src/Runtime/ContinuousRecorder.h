#pragma once

#include <functional>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "Config/CameraConfig.h"
#include "Data/MediaRepository.h"
#include "Runtime/FfmpegSegmentRecorder.h"
#include "Services/Go2rtcClient.h"

class PowerAwareStreamingPolicy;

// Keeps one recording loop per wanted camera: an enabled camera (not paused by the Focus filter or a
// privacy schedule) with an RTSP URL, while the continuous-recording switch is on. Each loop records
// segments of go2rtc's re-stream back to back through ffmpeg into
// recordings/<camera id>/seg-<UTC stamp>.mp4, indexes every finished segment and deletes
// recordings older than the retention setting.
//
// Loops change only on reconcile() (asked for by the runtime hub, the camera service and the Focus
// filter) and stop(). A loop sees cancellation only between segments: a segment under way is
// always recorded to its end and stored. Everything runs on the recorder's thread; the file and
// database work after a segment runs on a worker.
class ContinuousRecorder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ContinuousRecorder)

public:
    static constexpr int SegmentSeconds = 60;
    static constexpr int LockedRetryMs = 2000;
    static constexpr int ServerDownRetryMs = 5000;
    static constexpr int FailureRetryMs = 3000;

    struct Dependencies
    {
        Go2rtcClient go2rtc;
        MediaRepository media;
        FfmpegSegmentRecorder segmentRecorder;
        PowerAwareStreamingPolicy* power = nullptr;
        // The runtime camera list: paused cameras have `enabled` cleared.
        std::function<QList<CameraConfig>()> camerasProvider;
        std::function<QDateTime()> clock;
        // Always 60 in the application; tests record shorter segments.
        int segmentSeconds = SegmentSeconds;
    };

    explicit ContinuousRecorder(Dependencies dependencies, QObject* parent = nullptr);
    ~ContinuousRecorder() override;

    // Starts and cancels loops to match the wanted cameras and the switch; returns at once.
    void reconcile();
    // Cancels every loop and returns at once (segments under way still finish and are stored).
    void stop();

    // The cameras the last reconcile wants recorded.
    QSet<QString> activeCameraIds() const { return m_activeCameraIds; }

    // The last failure of each camera whose recording keeps failing (ffmpeg's or the database's
    // text), so the settings can show why a camera has no recordings. Cleared by the next stored
    // segment and when the camera's loop ends.
    QHash<QString, QString> lastRecordingErrors() const { return m_lastErrors; }

signals:
    void activeCameraIdsChanged();
    void lastRecordingErrorsChanged();

private:
    class Loop;

    void setActiveCameraIds(const QSet<QString>& ids);
    void setLastError(const QString& cameraId, const QString& text);
    void loopEnded(const QString& cameraId, Loop* loop);
    void purgeInBackground() const;

    Dependencies m_deps;
    QHash<QString, Loop*> m_tasks;
    QSet<QString> m_activeCameraIds;
    QHash<QString, QString> m_lastErrors;
};
