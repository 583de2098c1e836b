#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDate>
#include <QWidget>

#include "Common/Result.h"
#include "Config/CameraConfig.h"
#include "Data/MediaRepository.h"
#include "Features/Timeline/SegmentPlayer.h"

class CoverageBar;
class DatabaseQueue;
class MediaFilterBar;
class MediaPreviewCache;
class QLabel;
class QListView;
class QSlider;
class QStackedLayout;
class TimelineRowModel;

// The settings window's "Timeline" tab: one day of the media library (snapshots, clips and
// recording segments, newest first) and, for one camera with recordings that day, a scrubber over
// the 24 hours that shows the segment covering the chosen moment, paused there. It only reads.
// Queries run on the thread pool, so a database the recorder holds never stalls the window.
class TimelineView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TimelineView)

public:
    struct Dependencies
    {
        std::function<QList<CameraConfig>()> cameras;
        std::function<Result<std::shared_ptr<DatabaseQueue>>()> openDatabase;
        // Makes the player of the video area; a media player by default.
        std::function<std::unique_ptr<SegmentPlayer>(QWidget* parent)> makePlayer;
    };

    static inline const QString MissingFileText = QStringLiteral("arquivo ausente");
    static inline const QString ScrubberHint
        = QStringLiteral("Selecione uma câmera para usar o scrubber da gravação contínua.");
    static inline const QString PlaceholderText = QStringLiteral("Arraste o scrubber para ver a gravação");
    static inline const QString NoRecordingText = QStringLiteral("Nenhuma gravação neste horário.");

    explicit TimelineView(Dependencies dependencies, QWidget* parent = nullptr);
    ~TimelineView() override;

    void reload();
    void seekScrubber();
    void jumpTo(const QDateTime& moment);
    void stopPlayer();
    // The text the video area shows while no segment is shown.
    QString videoPlaceholderText() const;
    QString cameraName(const QString& cameraId) const;

    const QList<MediaRepository::TimelineItem>& items() const { return m_items; }
    const QList<RecordingRecord>& recordings() const { return m_recordings; }
    double scrubSeconds() const { return m_scrubSeconds; }
    void setScrubSeconds(double seconds);
    QDateTime scrubDate() const;
    std::optional<QString> error() const { return m_error; }
    std::optional<qint64> loadedSegmentId() const { return m_loadedSegmentId; }
    SegmentPlayer* player() const { return m_player.get(); }
    bool isBusy() const { return m_reloadsRunning > 0 || m_seeksRunning > 0; }
    bool scrubberShown() const;
    bool hintShown() const;
    bool missingFileShown() const;
    MediaFilterBar* filterBar() const { return m_filters; }
    QListView* list() const { return m_list; }
    // Clicks a row as the user would.
    void activateRow(int row);

signals:
    void reloaded();
    void seeked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct ReloadResult
    {
        Result<QList<MediaRepository::TimelineItem>> items;
        std::optional<Result<QList<RecordingRecord>>> recordings;
        // Per item: its file is missing or lies outside the media folders.
        QList<bool> missing;
    };
    void applyReload(ReloadResult result);
    void showSegment(const RecordingRecord& segment, const QDateTime& t);
    void showNoRecording();
    void setError(const std::optional<QString>& error);
    void updateSections();
    void updateTimeLabel();

    Dependencies m_dependencies;
    MediaFilterBar* m_filters;
    QWidget* m_scrubber;
    QLabel* m_hint;
    QLabel* m_errorLabel;
    QStackedLayout* m_videoStack;
    QLabel* m_videoPlaceholder;
    CoverageBar* m_coverage;
    QLabel* m_time;
    QSlider* m_slider;
    QListView* m_list;
    TimelineRowModel* m_model;
    MediaPreviewCache* m_previews;

    QList<MediaRepository::TimelineItem> m_items;
    QList<RecordingRecord> m_recordings;
    QList<CameraConfig> m_cameras;
    double m_scrubSeconds = 0;
    std::unique_ptr<SegmentPlayer> m_player;
    std::optional<qint64> m_loadedSegmentId;
    std::optional<QString> m_error;
    bool m_missingFile = false;
    quint64 m_reloadGeneration = 0;
    quint64 m_seekGeneration = 0;
    int m_reloadsRunning = 0;
    int m_seeksRunning = 0;
};
