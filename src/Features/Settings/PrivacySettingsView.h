#pragma once

#include <optional>

#include <QPointer>
#include <QWidget>

#include "Config/PrivacySchedule.h"
#include "Features/Settings/PrivacyScheduleEditorSheet.h"

class CameraService;
class QLabel;
class QVBoxLayout;

// The settings window's "Privacidade" tab: the privacy schedules of the camera document with
// their switches, added, edited (in the editor sheet) and deleted through the camera service, and
// the two Focus flags, read-only. A failed save, toggle or deletion shows its text in red.
class PrivacySettingsView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PrivacySettingsView)

public:
    static inline const QString EmptyText
        = QStringLiteral("Nenhuma agenda. Adicione horários para silenciar alertas ou pausar câmeras.");

    // How a user sets the Focus flags by hand (two booleans: mute alerts, pause cameras).
    static inline const QString FocusFilterCommand
        = QStringLiteral("gdbus call --session --dest app.ostrel.Ostrel --object-path /app/ostrel/Ostrel --method "
                         "app.ostrel.Ostrel.SetFocusFilter true false");

    explicit PrivacySettingsView(CameraService* cameraService, QWidget* parent = nullptr);

    // "22:00–07:00 · silenciar alertas": the window and what it does.
    static QString scheduleSummary(const PrivacySchedule& schedule);
    // A new schedule: "Nova agenda", on, Monday to Friday 22:00–07:00, alerts muted.
    static PrivacySchedule newSchedule();

    std::optional<QString> error() const { return m_error; }
    PrivacyScheduleEditorSheet* editor() const { return m_editor; }
    void addSchedule();
    void editSchedule(const PrivacySchedule& schedule);
    void setScheduleEnabled(const QString& id, bool enabled);
    void deleteSchedule(const QString& id);
    QWidget* scheduleRow(int index) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void setError(const std::optional<QString>& error);

    QPointer<CameraService> m_cameraService;
    QVBoxLayout* m_rows;
    QLabel* m_focusMute;
    QLabel* m_focusPause;
    QLabel* m_errorLabel;
    QPointer<PrivacyScheduleEditorSheet> m_editor;
    std::optional<QString> m_error;
    QList<QWidget*> m_rowWidgets;
};
