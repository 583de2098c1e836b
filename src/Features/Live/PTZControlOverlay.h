#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>
#include <QWidget>

#include "Config/CameraConfig.h"
#include "Services/Onvif/OnvifPTZService.h"

class QAbstractButton;

// The pan-tilt-zoom pad laid over the player of a PTZ camera: four directions and two zoom
// controls that move the camera while held (one continuous move at speed 0.35 per press, a stop
// at every release, wherever the pointer is then), and a stop control. A failed move is handed
// to `onError` with its text.
class PTZControlOverlay final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PTZControlOverlay)

public:
    static constexpr double Speed = 0.35;

    struct Control
    {
        QString id;
        QString symbol;
        OnvifPTZService::Velocity velocity;
    };
    // "up", "left", "right", "down", "zoomin", "zoomout".
    static QList<Control> holdControls();

    // Without a service, OnvifPTZService::shared().
    PTZControlOverlay(const CameraConfig& camera, std::function<void(const QString&)> onError,
        QWidget* parent = nullptr, OnvifPTZService* service = nullptr);

    std::optional<QString> activeDirection() const { return m_activeDirection; }
    // The hold control with this id, or the stop control for "stop".
    QAbstractButton* button(const QString& id) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void changed(const Control& control);
    void released();
    void sendMove(const OnvifPTZService::Velocity& velocity);
    void sendStop();
    void setActiveDirection(const std::optional<QString>& id);

    CameraConfig m_camera;
    std::function<void(const QString&)> m_onError;
    OnvifPTZService* m_service;
    std::optional<QString> m_activeDirection;
    QList<std::pair<QAbstractButton*, Control>> m_holdButtons;
    QAbstractButton* m_stopButton = nullptr;
    QAbstractButton* m_pressed = nullptr;
};
