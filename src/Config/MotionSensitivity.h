#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// How eagerly the motion monitor reports motion. Stored in the camera settings by its text;
// any other text is not a sensitivity.
enum class MotionSensitivity { Low, Medium, High };

namespace MotionSensitivities {

// The three cases in the order the settings picker lists them.
inline constexpr MotionSensitivity All[] = {MotionSensitivity::Low, MotionSensitivity::Medium, MotionSensitivity::High};

// "low", "medium", "high".
QString text(MotionSensitivity sensitivity);

// The case stored under `text` (exact, lower case), or none.
std::optional<MotionSensitivity> fromText(const QString &text);

// The mean luma difference at which a frame counts as motion: a higher sensitivity has the
// lower threshold.
double threshold(MotionSensitivity sensitivity);

}
