#pragma once

#include <optional>

#include <QMetaType>
#include <QString>
#include <QUrl>

// A camera found by ONVIF discovery. Its identity is `endpointReference`: lists of devices are
// keyed by it. Equality compares every field.
struct OnvifDiscoveredDevice
{
    // The endpoint address of the WS-Discovery answer, or the device-service URL text of a
    // device found only by the subnet scan.
    QString endpointReference;
    QString host; // host part of deviceServiceURL
    QUrl deviceServiceURL;
    QString name;
    std::optional<QString> manufacturer; // absent when the anonymous device request failed
    std::optional<QString> model;
    std::optional<QString> rtspURL; // discovery never fills it
    bool requiresAuth = false; // the anonymous device request failed

    const QString& id() const { return endpointReference; }

    bool operator==(const OnvifDiscoveredDevice& other) const = default;
};

Q_DECLARE_METATYPE(OnvifDiscoveredDevice)
