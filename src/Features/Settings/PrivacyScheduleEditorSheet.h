#pragma once

#include <functional>

#include <QDialog>
#include <QList>

#include "Config/CameraConfig.h"
#include "Config/PrivacySchedule.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimeEdit;
class QWidget;

// The sheet in which one privacy schedule is edited: name, switch, daily window, weekdays, the two
// actions and, when cameras are paused, which ones. It works on a copy: "Salvar" hands the copy to
// `onSave` and closes, "Cancelar" drops it. "Salvar" stays disabled while the name is blank or no
// weekday is chosen, and while it pauses cameras from a choice whose cameras have all been deleted
// (an empty choice would pause every camera) until cameras are chosen anew.
class PrivacyScheduleEditorSheet final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PrivacyScheduleEditorSheet)

public:
    // Its width; its height follows the content up to this, the fields scrolling past it.
    static constexpr QSize FixedSize { 480, 520 };
    static inline const QString CamerasGoneText = QStringLiteral(
        "Nenhuma das câmeras escolhidas existe mais. Escolha as câmeras a pausar ou exclua esta agenda.");

    PrivacyScheduleEditorSheet(const PrivacySchedule& schedule, const QList<CameraConfig>& cameras,
        std::function<void(const PrivacySchedule&)> onSave, QWidget* parent = nullptr);

    const PrivacySchedule& schedule() const { return m_schedule; }
    bool canSave() const;
    // Cameras are paused, every camera chosen earlier has been deleted and none is chosen now.
    bool waitsForCameras() const;
    QPushButton* saveButton() const { return m_save; }
    QCheckBox* weekdayToggle(int weekday) const { return m_weekdays.value(weekday - 1); }
    QCheckBox* cameraToggle(const QString& cameraId) const;
    QCheckBox* pauseToggle() const { return m_pause; }
    QWidget* cameraList() const { return m_cameraList; }
    QLineEdit* nameField() const { return m_name; }
    QTimeEdit* startPicker() const { return m_start; }
    QTimeEdit* endPicker() const { return m_end; }

    // The time a picker shows for a stored minute (clamped to 0…1440; 1440 reads 00:00).
    static QTime timeFromMinute(qint64 minute);

private:
    void updateSave();
    void fitHeight();

    PrivacySchedule m_schedule;
    std::function<void(const PrivacySchedule&)> m_onSave;
    QLineEdit* m_name;
    QTimeEdit* m_start;
    QTimeEdit* m_end;
    QList<QCheckBox*> m_weekdays;
    QCheckBox* m_pause;
    QWidget* m_cameraList;
    QList<std::pair<QString, QCheckBox*>> m_cameraToggles;
    QPushButton* m_save;
    QScrollArea* m_scroll = nullptr;
    QLabel* m_camerasGone = nullptr;
    // The stored choice when none of its cameras exists any more.
    QStringList m_goneCameraIds;
};
