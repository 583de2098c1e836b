#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

class CameraService;
class EventBus;
class HotkeyManager;
class LoginItemService;
class PowerAwareStreamingPolicy;
class QCheckBox;
class QKeySequenceEdit;
class QLabel;
class QSpinBox;

// The settings window's "Geral" tab: start at login, the tray icon, the drop area, the three
// global shortcuts, continuous recording and its retention, the power switches, the grid's refresh
// interval and the power state. Values are read when the tab comes on screen and written the
// moment a control changes, except the retention, which is written when its edit ends (it
// deletes recordings).
class GeneralSettingsView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GeneralSettingsView)

public:
    struct Dependencies
    {
        CameraService* cameraService = nullptr;
        EventBus* bus = nullptr;
        PowerAwareStreamingPolicy* powerPolicy = nullptr;
        HotkeyManager* hotkeys = nullptr;
        LoginItemService* loginItems = nullptr;
        // Deletes the recordings that ended more than the given days ago; by default through the
        // media library (skipped when the database cannot be opened).
        std::function<void(int days)> purgeRecordings;
    };

    explicit GeneralSettingsView(Dependencies dependencies, QWidget* parent = nullptr);
    // A retention still being edited is stored (and purged with) as it stands.
    ~GeneralSettingsView() override;

    // "AC", or "Bateria", then "Economia de energia" (the power-saver profile) and "Tela bloqueada"
    // when they hold, joined by " · ".
    static QString powerStatusLabel(bool onBattery, bool lowPower, bool screenLocked);
    // "Retenção: 1 dia", "Retenção: 7 dias".
    static QString retentionLabel(int days);
    // The stepper value for a stored refresh interval: whole seconds, at least 2.
    static int refreshSecondsFor(qint64 refreshSnapshotMs);

    void appearRefresh();
    QSpinBox* retentionStepper() const { return m_retention; }
    QSpinBox* refreshStepper() const { return m_refresh; }
    QCheckBox* launchAtLoginSwitch() const { return m_launchAtLogin; }
    QLabel* launchAtLoginError() const { return m_launchError; }
    QLabel* powerStatus() const { return m_powerStatus; }
    QKeySequenceEdit* shortcutRecorder(const QString& name) const;
    QLabel* shortcutError(const QString& name) const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setLaunchAtLogin(bool enabled);
    void commitRetention();
    void refreshChanged(int seconds);
    void updatePowerStatus();

    Dependencies m_dependencies;
    QCheckBox* m_launchAtLogin;
    QLabel* m_launchError;
    QCheckBox* m_showMenuBar;
    QCheckBox* m_showDropArea;
    QCheckBox* m_recording;
    QSpinBox* m_retention;
    QLabel* m_retentionLabel;
    QCheckBox* m_batterySaver;
    QCheckBox* m_pauseOnLock;
    QSpinBox* m_refresh;
    QLabel* m_powerStatus;
    QList<std::pair<QString, QKeySequenceEdit*>> m_recorders;
    QList<std::pair<QString, QLabel*>> m_recorderErrors;
    // The retention box shows a value not stored yet. It is stored when the edit ends (Enter,
    // leaving the box, the tab or the window closing), never while it is typed or stepped
    // through: typing "30" passes "3", and a pause there must not purge a month of recordings.
    bool m_retentionEdited = false;
    bool m_refreshing = false;
};
