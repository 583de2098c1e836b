#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "Config/CameraConfig.h"
#include "Features/Settings/OnvifDiscoverySheet.h"

class LocalRuntime;
class OnvifDiscoverySheet;
class OnvifDiscoveryService;
class OnvifPTZService;
class QCheckBox;
class QComboBox;
class CameraIconPicker;
class QLabel;
class QKeyEvent;
class QLineEdit;
class QPushButton;

// The first-run form: a welcome header, the first camera's fields and "Agora não" / "Salvar e
// começar". Saving tests the RTSP connection, adds the camera through the camera service, reloads
// go2rtc and finishes; "Descobrir câmeras ONVIF…" opens the discovery sheet, whose add finishes
// too. The form keeps nothing itself and never waits on the keyring: the camera service stores
// the password off the UI thread while the save button reads "Testando conexão…". When the window
// goes away during the connection test, nothing is added; once the camera service has begun the
// add, the camera is kept and go2rtc reloaded with it.
class OnboardingView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OnboardingView)

public:
    struct Dependencies
    {
        LocalRuntime* runtime = nullptr; // required
        OnvifDiscoveryService* discovery = nullptr; // none: the ONVIF button does nothing
        OnvifPTZService* ptz = nullptr;
    };

    static constexpr int Width = 520;

    OnboardingView(Dependencies dependencies, std::function<void()> onFinished, QWidget* parent = nullptr);
    ~OnboardingView() override;

    const CameraConfig& camera() const { return m_camera; }
    bool isSaving() const { return m_isSaving; }
    std::optional<QString> error() const { return m_error; }
    OnvifDiscoverySheet* discoverySheet() const { return m_discoverySheet; }

    bool canSave() const;
    // Why "Salvar e começar" is disabled (a field to fill in, what is wrong with the URL); none
    // while it can be pressed.
    std::optional<QString> saveBlocker() const;
    void save();
    void skip();
    void discover();
    // The window is going away: whatever still runs ends without adding or finishing anything.
    void abandon() { m_finished = true; }

protected:
    // Escape is "Agora não" and Return presses the save button, but only for keys no control
    // took: Escape in an open drop-down closes just the drop-down.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    void readControls();
    void fieldChanged(QWidget* field);
    void refresh();
    // The connection answered: the camera service adds the camera, then go2rtc is reloaded.
    void addCamera(const CameraConfig& camera, const QString& password);
    void finishCameraAdded();
    // `fields`: the controls the error is about; it goes once one of them changes (all: any).
    void fail(const QString& text, QList<QWidget*> fields = {});

    Dependencies m_deps;
    std::function<void()> m_onFinished;
    CameraConfig m_camera;
    std::optional<QString> m_error;
    QList<QWidget*> m_errorFields;
    bool m_isSaving = false;
    bool m_finished = false;
    QPointer<OnvifDiscoverySheet> m_discoverySheet;

    QLineEdit* m_idField = nullptr;
    QLabel* m_idProblem = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLineEdit* m_locationField = nullptr;
    CameraIconPicker* m_iconPicker = nullptr;
    QLineEdit* m_urlField = nullptr;
    QLineEdit* m_userField = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QCheckBox* m_enabledToggle = nullptr;
    QLabel* m_errorLine = nullptr;
    QLabel* m_streamingNotice = nullptr;
    QLabel* m_saveHint = nullptr;
    QPushButton* m_skipButton = nullptr;
    QPushButton* m_saveButton = nullptr;
};
