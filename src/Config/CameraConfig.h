#pragma once

#include <optional>

#include <QHashFunctions>
#include <QString>
#include <QStringList>

// One camera of the camera document. Its id is its key everywhere: go2rtc's stream name, the
// account of its password in the secret store, the name of its media folders and the camera id
// of its database rows. The RTSP URL never carries credentials: the user name is kept beside
// it and the password in the secret store (see RTSPURLBuilder and RTSPCredentialStore).
struct CameraConfig
{
    QString id;
    QString name;
    QString location;
    // An icon key, normally one of icons(); any text is accepted.
    QString icon;
    bool enabled = true;
    QString rtspURL;
    std::optional<QString> username;
    std::optional<QString> onvifDeviceURL;
    bool supportsPTZ = false;

    // The icon keys the camera editor and the first-run form offer, in this order.
    static inline const QStringList icons = {QStringLiteral("car"), QStringLiteral("sofa"), QStringLiteral("door"),
                                             QStringLiteral("camera"), QStringLiteral("house")};

    friend bool operator==(const CameraConfig &, const CameraConfig &) = default;
};

// Covers all nine fields, as equality does.
size_t qHash(const CameraConfig &camera, size_t seed = 0) noexcept;
