#pragma once

#include <functional>
#include <optional>

#include <QDialog>

#include "Config/CameraConfig.h"
#include "Config/RTSPCredentialStore.h"
#include "Features/Settings/CameraFormRules.h"

class OnvifPTZService;
class QCheckBox;
class QComboBox;
class CameraIconPicker;
class QLabel;
class QLineEdit;
class QPushButton;

// The sheet in which a camera is created or edited: id, name, location, icon, switch, RTSP URL
// with user and password, ONVIF address. It tests the RTSP connection, asks the ONVIF device
// whether it offers PTZ, and on "Salvar" hands a copy with the URL's credentials moved out, plus
// the password to keep, to its save handler; it never saves anything itself and never closes
// itself after a handler: its caller closes it.
//
// It checks as the first-run form does: "Salvar" stays disabled while the id (of a new camera),
// the name or a usable RTSP URL is missing, and the line beside it says which; an existing
// camera's URL left as it is kept counts as given (a camera kept without a usable URL can still be
// renamed or switched off). A test result or a save failure goes once a field it is about changes.
// The test's result line and the failure line under the form keep room for a few lines, so the
// rows and buttons below stay where they are when one appears.
//
// A window-modal dialog over the settings window. Closing it (Cancelar, Escape, the close button)
// ends it: a test, probe or save still running then changes nothing and calls no handler.
class CameraEditorSheet final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CameraEditorSheet)

public:
    using SaveHandler = std::function<void(const CameraConfig& camera, const std::optional<QString>& password)>;
    using DeleteHandler = std::function<void()>;

    struct Services
    {
        // The passwords kept for existing cameras; none: no camera has one.
        std::optional<RTSPCredentialStore> credentials;
        // None: "Detectar PTZ" finds no PTZ service.
        OnvifPTZService* ptz = nullptr;
    };

    inline static const QString PasswordMask = QStringLiteral("••••••••");
    // What the empty password field says while a password is kept for the camera.
    inline static const QString KeptPasswordHint = PasswordMask + QStringLiteral(" — deixe em branco para manter");

    CameraEditorSheet(const CameraConfig& camera, bool isNew, Services services, SaveHandler onSave,
        DeleteHandler onDelete = {}, QWidget* parent = nullptr);
    ~CameraEditorSheet() override;

    // The camera as the controls hold it now (the caller's working copy).
    const CameraConfig& camera() const { return m_camera; }
    bool isNew() const { return m_isNew; }
    bool isSaving() const { return m_isSaving; }
    // The secret store is being asked whether this camera has a password.
    bool isLookingUpPassword() const { return m_lookingUpPassword; }
    // Whether the sheet is still on screen for its caller (not closed by any path).
    bool isOpen() const { return !m_closed; }

    // The caller's failure after a save was handed over, shown under the caption line. A taken id
    // goes once the id changes, anything else once any field changes.
    void showSaveError(const QString& text);

    // Why "Salvar" is disabled (a field to fill in, what is wrong with the URL); none while it
    // can be pressed.
    std::optional<QString> saveBlocker() const;

signals:
    // Every change the controls make to the camera.
    void cameraEdited(const CameraConfig& camera);

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void buildForm();
    void splitCredentials();
    void refresh();
    // Enables or disables one of the action buttons without Qt moving its focus to the next
    // control: the sheet holds the focus meanwhile and gives it back (see the .cpp).
    void setEnabledKeepingFocus(QPushButton* button, bool enabled);
    void setCameraFromControls();
    // A field changed: the test result and the save failure it is about no longer describe the
    // form.
    void fieldChanged(QWidget* field);
    // `fields`: the controls the failure is about (none: every control).
    void showSaveFailure(const QString& text, QList<QWidget*> fields);
    // Whether the secret store may hold this camera's password (an existing camera only).
    bool usesStoredPassword() const;
    // Reads the stored password off the UI thread; `then` runs here, not at all once closed.
    void readStoredPassword(std::function<void(std::optional<QString>)> then);
    void lookUpStoredPasswordLabel();
    // The password for a test or a save (the typed one, the URL's, then the stored one).
    void resolvePassword(const CameraFormRules::Draft& draft, const QString& typed, bool forSave,
        std::function<void(std::optional<QString>)> then);
    // The camera to test or hand over: the URL's credentials moved out, a new camera's id trimmed.
    CameraFormRules::Draft normalizedDraft() const;

    void testConnection();
    void detectPTZ();
    void saveCamera();
    void confirmDelete();

    CameraConfig m_camera;
    const bool m_isNew;
    Services m_services;
    SaveHandler m_onSave;
    DeleteHandler m_onDelete;
    // An existing camera's URL as it is kept (its credentials moved out): saved unchanged, it
    // blocks nothing, even blank.
    const std::optional<QString> m_storedUrl;

    bool m_closed = false;
    bool m_hasStoredPassword = false;
    // The stored password's presence is being looked up for the label (each action that needs the
    // password reads it again, in its own busy state).
    bool m_lookingUpPassword = false;
    bool m_updatingControls = false;
    bool m_isTesting = false;
    bool m_testSucceeded = false;
    bool m_ptzBusy = false;
    bool m_isSaving = false;

    QLineEdit* m_idField = nullptr;
    QLabel* m_idProblem = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLineEdit* m_locationField = nullptr;
    CameraIconPicker* m_iconPicker = nullptr;
    QCheckBox* m_enabledToggle = nullptr;
    QLineEdit* m_urlField = nullptr;
    QLineEdit* m_userField = nullptr;
    QLabel* m_passwordLabel = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QPushButton* m_testButton = nullptr;
    QLabel* m_testMessage = nullptr;
    QLineEdit* m_onvifField = nullptr;
    QLabel* m_ptzValue = nullptr;
    QPushButton* m_ptzButton = nullptr;
    QLabel* m_ptzMessage = nullptr;
    QLabel* m_saveError = nullptr;
    QList<QWidget*> m_saveErrorFields;
    QLabel* m_saveHint = nullptr;
    QPushButton* m_deleteButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    // The disabled button whose focus the sheet holds, if any.
    QPushButton* m_focusHeldFor = nullptr;
};
