#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDate>
#include <QPointer>
#include <QWidget>

#include "Common/Result.h"
#include "Config/CameraConfig.h"
#include "Data/SnapshotRecord.h"
#include "Features/Gallery/SnapshotLightbox.h"

class DatabaseQueue;
class GalleryModel;
class MediaFilterBar;
class QLabel;
class QListView;

// The settings window's "Galeria" tab: one day's snapshots, of every camera or of one, newest
// first and at most 120, as a grid of thumbnails; a click shows one large, a drag hands over its
// file. It only reads. Queries run on the thread pool (the recorder may hold the database for a
// while) and thumbnails are decoded there, so the window never stalls.
class GalleryView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GalleryView)

public:
    static constexpr int Limit = 120;
    static constexpr int MinimumColumnWidth = 140;
    static constexpr int CellHeight = 100;
    static constexpr int Spacing = 10;
    // On the placeholder of a row whose file is missing or lies outside the media folders.
    static inline const QString MissingFileText = QStringLiteral("arquivo ausente");

    struct Dependencies
    {
        // The cameras of the camera document, read each time the tab comes on screen.
        std::function<QList<CameraConfig>()> cameras;
        // The process's media database; a failure's text is shown in the error line.
        std::function<Result<std::shared_ptr<DatabaseQueue>>()> openDatabase;
        QString applicationSupport;
    };

    explicit GalleryView(Dependencies dependencies, QWidget* parent = nullptr);
    ~GalleryView() override;

    void reload();

    const QList<SnapshotRecord>& snapshots() const;
    std::optional<QString> error() const { return m_error; }
    MediaFilterBar* filterBar() const { return m_filters; }
    QListView* grid() const { return m_grid; }
    QWidget* emptyState() const { return m_empty; }
    SnapshotLightbox* lightbox() const { return m_lightbox; }
    int reloadsStarted() const { return m_reloadsStarted; }
    bool isReloading() const { return m_reloadsRunning > 0; }
    void openSnapshot(int row);

signals:
    void reloaded();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Listed
    {
        QList<SnapshotRecord> snapshots;
        QList<bool> openable;
    };
    void applyResult(Result<Listed> result);
    void setError(const std::optional<QString>& error);
    void syncEmptyState();
    void layoutGrid();

    Dependencies m_dependencies;
    MediaFilterBar* m_filters;
    QLabel* m_error_label;
    QListView* m_grid;
    GalleryModel* m_model;
    QWidget* m_empty;
    QPointer<SnapshotLightbox> m_lightbox;
    std::optional<QString> m_error;
    quint64 m_generation = 0;
    int m_reloadsStarted = 0;
    int m_reloadsRunning = 0;
};
