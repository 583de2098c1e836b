#pragma once

#include <QDate>
#include <QList>
#include <QWidget>

#include "Config/CameraConfig.h"

class QComboBox;
class QDateEdit;
class QPushButton;

// The filter row of the media browser's tabs: the "Câmera" picker ("Todas" = every camera, then
// the cameras in document order by name), the day picker and "Atualizar". The signals fire only for
// the user's own changes, never for the setters.
class MediaFilterBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MediaFilterBar)

public:
    explicit MediaFilterBar(QWidget* parent = nullptr);

    // Replaces the choices, keeping the chosen id (an id no camera has any more stays chosen).
    void setCameras(const QList<CameraConfig>& cameras);
    QString selectedCameraId() const { return m_selectedCameraId; }
    void setSelectedCameraId(const QString& cameraId);
    QDate selectedDate() const;
    void setSelectedDate(const QDate& date);

    QComboBox* cameraPicker() const { return m_camera; }
    QDateEdit* datePicker() const { return m_date; }
    QPushButton* refreshButton() const { return m_refresh; }

signals:
    void selectedCameraChanged(const QString& cameraId);
    void selectedDateChanged(const QDate& date);
    void refreshRequested();

private:
    void fillChoices();

    QComboBox* m_camera;
    QDateEdit* m_date;
    QPushButton* m_refresh;
    QList<CameraConfig> m_cameras;
    QString m_selectedCameraId;
    bool m_filling = false;
};
