#pragma once

#include <optional>

#include <QString>

// The one check for a camera id wherever an id enters Ostrel. An id becomes an unquoted key in
// go2rtc.yaml, a folder name under snapshots/, clips/ and recordings/, a thumbnail file name
// and an RTSP path, so it may only hold ASCII letters, digits, '.', '_' and '-', may not start
// with '.', and has 1 to 64 characters.
namespace CameraIdValidator {

inline constexpr int MaxLength = 64;

// The Portuguese text saying what is wrong with `id`, or none when it is acceptable.
std::optional<QString> validate(const QString &id);

inline bool isValid(const QString &id)
{
    return !validate(id).has_value();
}

}
