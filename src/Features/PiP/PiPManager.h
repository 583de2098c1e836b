#pragma once

#include <map>
#include <memory>

#include <QObject>
#include <QSet>

#include "Config/CameraConfig.h"
#include "Features/Live/LiveStreamView.h"

class PiPWindowController;
class PowerAwareStreamingPolicy;
class QSettings;

// The owner of the picture-in-picture windows, one per camera. `present` opens a camera's window
// or brings the open one forward; `closeAll` closes them all (saving their frames) when the
// application quits. While the screen is locked with pause-on-lock on, every window is hidden
// and its HLS player paused; when that pause ends they come back. Other power changes (battery,
// Low Power) leave the windows as they are.
class PiPManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PiPManager)
    Q_PROPERTY(QSet<QString> openCameraIds READ openCameraIds NOTIFY openCameraIdsChanged)

public:
    // `settings` keeps the windows' frames and must outlive the manager.
    PiPManager(PowerAwareStreamingPolicy* policy, QSettings* settings, LiveStreamView::Options streamOptions = {},
        QObject* parent = nullptr);
    ~PiPManager() override;

    // The application's one manager, set by the application entry.
    static PiPManager* shared();
    static void setShared(PiPManager* manager);

    void present(const CameraConfig& camera);
    void closeAll();
    QSet<QString> openCameraIds() const { return m_openCameraIds; }
    PiPWindowController* controller(const QString& cameraId) const;
    bool isPaused() const { return m_paused; }

signals:
    void openCameraIdsChanged(const QSet<QString>& openCameraIds);

private:
    void applyPowerPolicy();
    void remove(const QString& cameraId);

    PowerAwareStreamingPolicy* m_policy;
    QSettings* m_settings;
    LiveStreamView::Options m_streamOptions;
    std::map<QString, std::unique_ptr<PiPWindowController>> m_controllers;
    QSet<QString> m_openCameraIds;
    bool m_paused = false;
};
