#pragma once

#include <functional>
#include <optional>

#include <QDialog>
#include <QList>

#include "Config/CameraConfig.h"
#include "Services/Onvif/OnvifDiscoveredDevice.h"

class LocalRuntime;
class OnvifDiscoveryService;
class OnvifPTZService;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

// The sheet that finds ONVIF cameras on the local network and adds the one the user picks: it
// scans as soon as it is shown, lists the devices, proposes an id and a name for the picked one,
// and "Adicionar" resolves the device's RTSP address with the ONVIF user and password, probes PTZ,
// tests the RTSP connection, adds the camera through the camera service and reloads go2rtc; then
// it calls `onAdded` and closes itself.
//
// A window-modal dialog of 520 × 520. It never waits on the keyring: the camera service stores
// the password off the UI thread while "Adicionar" reads "Testando conexão…". Closing it ends
// what it started: a scan, or an add still resolving, probing or testing the connection, then
// adds nothing, writes nothing into the sheet and calls nothing. An add the camera service has
// already begun goes on: the camera is kept, go2rtc reloaded and `onAdded` called.
class OnvifDiscoverySheet final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OnvifDiscoverySheet)

public:
    // Where the window that opened the sheet takes a camera by its RTSP URL alone, which the
    // line shown after a scan that found nothing points to.
    enum class ManualEntry {
        AddCameraButton, // the Cameras tab's "Adicionar câmera"
        FormBehind, // the form under the sheet (the welcome window)
    };

    struct Services
    {
        LocalRuntime* runtime = nullptr; // required: its camera service adds the camera
        OnvifDiscoveryService* discovery = nullptr; // required
        OnvifPTZService* ptz = nullptr; // none: cameras are added without PTZ
        ManualEntry manualEntry = ManualEntry::AddCameraButton;
    };

    // What the status line says after a scan that found nothing.
    static QString nothingFoundText(ManualEntry manualEntry);

    static constexpr double ScanTimeoutSeconds = 4.0;

    OnvifDiscoverySheet(Services services, std::function<void()> onAdded, QWidget* parent = nullptr);
    ~OnvifDiscoverySheet() override;

    const QList<OnvifDiscoveredDevice>& devices() const { return m_devices; }
    const std::optional<OnvifDiscoveredDevice>& selected() const { return m_selected; }
    bool isScanning() const { return m_isScanning; }
    bool isResolving() const { return m_isResolving; }

    // The id proposed for a device: "cam-" and its host, made unique among the cameras.
    QString suggestedId(const OnvifDiscoveredDevice& device) const;

    // Runs the scan (the sheet runs one when it is shown).
    void scan();
    // Adds the selected device (the confirm button).
    void addSelected();
    // Picks the device with this identity, as a click on its row does.
    void select(const QString& endpointReference);

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void fillList();
    void refresh();
    void fail(const QString& text);
    // The connection answered: the camera service adds the camera, then go2rtc is reloaded.
    void addCamera(const CameraConfig& camera, const QString& password);

    Services m_services;
    std::function<void()> m_onAdded;

    QList<OnvifDiscoveredDevice> m_devices;
    std::optional<OnvifDiscoveredDevice> m_selected;
    bool m_isScanning = false;
    bool m_isResolving = false;
    bool m_scannedOnShow = false;
    bool m_closed = false;
    bool m_fillingList = false;

    QPushButton* m_scanButton = nullptr;
    QLabel* m_status = nullptr;
    QListWidget* m_list = nullptr;
    QWidget* m_form = nullptr;
    QLineEdit* m_idField = nullptr;
    QLabel* m_idProblem = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLineEdit* m_userField = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_addButton = nullptr;
};
