#pragma once

#include <functional>

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QTimer>
#include <QWidget>

#include "CameraStatusProvider.h"

class CameraStatusWidgetView;
class QSettings;

// The status widget on the desktop: a small frameless window kept below other windows and shown on
// every virtual desktop, which draws the newest entry of the provider. It reads the payload again
// within a second of the application replacing it, and otherwise every 15 minutes. Its own place and
// size are remembered in the widget program's settings; it never writes into the application's data.
class CameraStatusWidgetWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CameraStatusWidgetWindow)

public:
    enum class Family { Small, Medium };

    static constexpr QSize SmallSize { 170, 170 };
    static constexpr QSize MediumSize { 364, 170 };
    // How often the payload file's identity is compared, besides the file watcher.
    static constexpr int PollIntervalMs = 500;

    // `settings` keeps the window's place and size; not owned.
    explicit CameraStatusWidgetWindow(QSettings* settings, QWidget* parent = nullptr);

    Family family() const { return m_family; }
    void setFamily(Family family);
    CameraStatusWidgetView* view() const { return m_view; }
    QDateTime nextRefresh() const { return m_nextRefresh; }

    // Reads the payload and draws a new entry.
    void reload();
    // Where reload() reads its timeline; CameraStatusProvider::timeline() unless set (tests put a
    // write of the payload into the read).
    void setTimelineSource(std::function<CameraStatusTimeline()> source);

    static QSize sizeFor(Family family);
    static QString familyName(Family family);
    static std::optional<Family> familyFromName(const QString& name);

signals:
    void reloaded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchPayload();
    void checkPayload();
    void restorePosition();
    void applyDesktopHints();
    QString payloadIdentity() const;

    QSettings* m_settings;
    CameraStatusWidgetView* m_view;
    Family m_family = Family::Small;
    QFileSystemWatcher m_watcher;
    QTimer m_poll;
    QTimer m_refresh;
    QTimer m_savePosition;
    QDateTime m_nextRefresh;
    QString m_payloadIdentity;
    std::function<CameraStatusTimeline()> m_timelineSource;
    QPoint m_pressPosition;
    bool m_pressed = false;
    bool m_hintsApplied = false;
};
