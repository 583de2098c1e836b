#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QSet>
#include <QWidget>

#include "Config/CameraConfig.h"
#include "Features/Settings/CameraEditorSheet.h"
#include "Features/Settings/OnvifDiscoverySheet.h"
#include "Services/CameraService.h"

class CameraEditorSheet;
class LocalRuntime;
class OnvifDiscoverySheet;
class OnvifDiscoveryService;
class OnvifPTZService;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The "Câmeras" tab of the settings window: whether the streaming server is up (and a button to
// restart it), the motion alert switch and sensitivity, the list of cameras with add, edit and
// delete through the camera editor, ONVIF discovery, and where settings are kept. It owns no data:
// everything goes through the runtime hub and its camera service. The outcome of the last action
// shows as a green confirmation and a red error line at the end.
class CamerasSettingsView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CamerasSettingsView)

public:
    struct Dependencies
    {
        LocalRuntime* runtime = nullptr; // required
        OnvifDiscoveryService* discovery = nullptr; // required for discovery
        OnvifPTZService* ptz = nullptr;
    };

    explicit CamerasSettingsView(Dependencies dependencies, QWidget* parent = nullptr);
    ~CamerasSettingsView() override;

    std::optional<QString> message() const { return m_message; }
    std::optional<QString> error() const { return m_error; }
    CameraEditorSheet* addSheet() const { return m_addSheet; }
    CameraEditorSheet* editSheet() const { return m_editSheet; }
    OnvifDiscoverySheet* discoverySheet() const { return m_discoverySheet; }
    const CameraConfig& draft() const { return m_draft; }

    // The buttons' actions.
    void restartStreaming();
    void addCamera();
    void editCamera(const QString& cameraId);
    void discoverCameras();

private:
    void build();
    void refreshStatus();
    void refreshMotion();
    // The "Gravação" row: recording, stopped, or failing with each failing camera's reason.
    void refreshRecording();
    void refreshCameras();
    void refreshMessages();
    // Where a save moved a cameras.json the program could not read.
    void refreshMovedAside();
    void setMessage(const std::optional<QString>& text);
    void setError(const std::optional<QString>& text);
    void saveMotionSettings();

    void saveNewCamera(const CameraConfig& camera, const std::optional<QString>& password);
    void saveEditedCamera(const CameraConfig& camera, const std::optional<QString>& password);
    void deleteEditedCamera(const QString& cameraId);
    void reportSheetFailure(CameraEditorSheet* sheet, const QString& text);
    // What runs when the camera service has made a sheet's change: disables the sheet, reloads
    // go2rtc with the change, then closes the sheet (or shows the failure).
    std::function<void(CameraService::Outcome)> afterSheetChange(
        QPointer<CameraEditorSheet> sheet, const std::optional<QString>& doneMessage);

    Dependencies m_deps;
    CameraConfig m_draft;
    std::optional<CameraConfig> m_editing;
    std::optional<QString> m_message;
    std::optional<QString> m_error;
    // Failures the streaming server's supervisor reported while the tab was open.
    QSet<QString> m_serverErrors;
    QPointer<CameraEditorSheet> m_addSheet;
    QPointer<CameraEditorSheet> m_editSheet;
    QPointer<OnvifDiscoverySheet> m_discoverySheet;

    QLabel* m_streamingDot = nullptr;
    QLabel* m_streamingText = nullptr;
    QLabel* m_streamingError = nullptr;
    QPushButton* m_restartButton = nullptr;
    QLabel* m_recordingDot = nullptr;
    QLabel* m_recordingText = nullptr;
    QLabel* m_recordingError = nullptr;
    QCheckBox* m_motionToggle = nullptr;
    QComboBox* m_sensitivityPicker = nullptr;
    QVBoxLayout* m_cameraRows = nullptr;
    QLabel* m_movedAsideText = nullptr;
    QWidget* m_messageSection = nullptr;
    QLabel* m_messageText = nullptr;
    QWidget* m_errorSection = nullptr;
    QLabel* m_errorText = nullptr;
    bool m_updating = false;
};
