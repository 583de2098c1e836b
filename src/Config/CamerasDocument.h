#pragma once

#include <QList>

#include "Config/CameraConfig.h"
#include "Config/CameraSettings.h"

// The whole camera configuration, as kept in cameras.json (see CameraConfigStore).
struct CamerasDocument
{
    CameraSettings settings;
    // In the order of the file; new cameras go at the end.
    QList<CameraConfig> cameras;

    // Default settings and no cameras: the document before anything is loaded and when
    // cameras.json does not exist.
    static CamerasDocument empty() { return {}; }

    friend bool operator==(const CamerasDocument &, const CamerasDocument &) = default;
};
