#include "CameraConfig.h"

namespace {

size_t hashOptional(const std::optional<QString> &value, size_t seed)
{
    return value ? qHashMulti(seed, true, *value) : qHash(false, seed);
}

}

size_t qHash(const CameraConfig &camera, size_t seed) noexcept
{
    seed = qHashMulti(seed, camera.id, camera.name, camera.location, camera.icon, camera.enabled, camera.rtspURL,
                      camera.supportsPTZ);
    seed = hashOptional(camera.username, seed);
    return hashOptional(camera.onvifDeviceURL, seed);
}
