#pragma once

#include <functional>

#include <QDialog>
#include <QList>

#include "Config/CameraConfig.h"
#include "Config/PrivacySchedule.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimeEdit;
class QWidget;

// The sheet in which one privacy schedule is edited: name, switch, daily window, weekdays, the two
// actions and, when cameras are paused, which ones. It works on a copy: "Salvar" hands the copy to
// `onSave` and closes, "Cancelar" drops it. "Salvar" stays disabled while the name is blank or no
// weekday is chosen.
class PrivacyScheduleEditorSheet final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PrivacyScheduleEditorSheet)

public:
    // Its width; its height follows the content up to this, the fields scrolling past it.
    static constexpr QSize FixedSize { 480, 520 };

    PrivacyScheduleEditorSheet(const PrivacySchedule& schedule, const QList<CameraConfig>& cameras,
        std::function<void(const PrivacySchedule&)> onSave, QWidget* parent = nullptr);

    const PrivacySchedule& schedule() const { return m_schedule; }
    bool canSave() const;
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
};
