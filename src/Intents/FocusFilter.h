#pragma once

#include <functional>

#include <QObject>
#include <QString>

class EventBus;

// The Focus filter: a run stores both Focus flags (mute alerts, pause cameras) in the settings
// shared with the widget program, then, on the main thread, brings continuous recording in line
// with the cameras now paused or resumed and posts "ostrelPrivacyPolicyDidChange", so the live
// grid rebuilds its tiles with the new flags already readable. On Linux a run is the session-bus
// call SetFocusFilter(muteAlerts, pauseCameras).
class FocusFilter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FocusFilter)

public:
    // The switches of a newly added filter.
    static constexpr bool DefaultMuteAlerts = true;
    static constexpr bool DefaultPauseCameras = false;

    // `reconcileRecording` is the continuous recorder's reconcile(); `bus` carries the post.
    FocusFilter(std::function<void()> reconcileRecording, EventBus* bus, QObject* parent = nullptr);

    // Writes the flags off the main thread, then reconciles and posts on it; `done` gets the
    // filter's subtitle once all of that has happened (not when `context` is gone).
    void perform(bool muteAlerts, bool pauseCameras, QObject* context, std::function<void(QString subtitle)> done);

    // "Alertas off", "Câmeras pausadas", both joined by " · ", or "Sem alterações".
    static QString subtitle(bool muteAlerts, bool pauseCameras);

private:
    std::function<void()> m_reconcileRecording;
    EventBus* m_bus;
};
