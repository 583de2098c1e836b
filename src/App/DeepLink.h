#pragma once

#include <optional>

#include <QString>

// A link of the "ostrel" scheme, read from the raw URL text (QUrl would lower-case the scheme and
// host): "ostrel://camera/<id>" shows a camera, "ostrel://grid" opens the panel. Scheme and host are
// compared exactly, case included.
struct DeepLink
{
    enum class Kind {
        Camera,
        Grid,
    };

    Kind kind = Kind::Grid;
    // The camera's id (Camera only): the path's first component, percent-decoded.
    QString cameraId;

    bool operator==(const DeepLink&) const = default;

    // None for another scheme, another host, "camera" without an id, or an id that is no valid camera
    // id (it would otherwise reach the active-camera store unchecked).
    static std::optional<DeepLink> parse(const QString& rawUrl);
};
