#pragma once

#include <memory>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUuid>
#include <QVariantMap>

#include "Core/NotchScheduler.h"
#include "Modules/NotchModule.h"

class CameraActions;
class EventBus;

enum class NotchExpansionState {
    Collapsed,
    Expanded,
};

// A short message shown for a few seconds as the strip's pill or the expanded panel's banner.
struct NotchTransientAlert
{
    QUuid id;
    QString title;
    QString subtitle;
    std::optional<QString> cameraId;
    QDateTime expiresAt;

    bool operator==(const NotchTransientAlert& other) const = default;
};

// The observable state behind the panel: collapsed or expanded (written only by the controller),
// the modules the expanded panel shows, and the transient alert. It receives the motion monitor's
// "ostrelTransientNotchAlert" itself and routes a click on the alert to the camera actions.
//
// Main thread only; one instance for the life of the process.
class NotchViewModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchViewModel)

public:
    static constexpr QSize expandedSize { 920, 520 };
    static constexpr int collapsedHitHeight = 36;
    static constexpr double alertDuration = 3.5;

    // `bus`: where alerts arrive (none: only direct calls); `actions`: what a click on an alert uses
    // (none: CameraActions::shared() at the time of the click).
    NotchViewModel(NotchModuleList modules, EventBus* bus, std::shared_ptr<NotchScheduler> scheduler,
        CameraActions* actions = nullptr, QObject* parent = nullptr);

    NotchExpansionState expansion() const { return m_expansion; }
    void setExpansion(NotchExpansionState expansion);

    const NotchModuleList& modules() const { return m_modules; }
    void setModules(NotchModuleList modules);

    const std::optional<NotchTransientAlert>& transientAlert() const { return m_transientAlert; }

    // Whether the streaming server answers; the strip's dot is green only while it does. True
    // until the application says otherwise.
    bool streamingOnline() const { return m_streamingOnline; }
    void setStreamingOnline(bool online);

    // Replaces any shown alert at once; clears it `duration` seconds later unless replaced or tapped.
    void showTransientAlert(const QString& title, const QString& subtitle, const std::optional<QString>& cameraId,
        double duration = alertDuration);
    // The pill or the banner was clicked: clear the alert, open the panel, show its camera.
    void handleTransientAlertTap();

signals:
    void expansionChanged(NotchExpansionState expansion);
    void modulesChanged();
    void transientAlertChanged();
    void streamingOnlineChanged(bool online);

private:
    void receiveAlert(const QVariantMap& userInfo);
    void setTransientAlert(std::optional<NotchTransientAlert> alert);
    CameraActions* actions() const;

    NotchExpansionState m_expansion = NotchExpansionState::Collapsed;
    NotchModuleList m_modules;
    std::optional<NotchTransientAlert> m_transientAlert;
    bool m_streamingOnline = true;
    std::shared_ptr<NotchScheduler> m_scheduler;
    QPointer<CameraActions> m_actions;
    DelayedWork m_alertClearTask;
};

Q_DECLARE_METATYPE(NotchExpansionState)
