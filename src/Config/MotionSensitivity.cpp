#include "MotionSensitivity.h"

namespace MotionSensitivities {

QString text(MotionSensitivity sensitivity)
{
    switch (sensitivity) {
    case MotionSensitivity::Low:
        return QStringLiteral("low");
    case MotionSensitivity::Medium:
        return QStringLiteral("medium");
    case MotionSensitivity::High:
        return QStringLiteral("high");
    }
    return QStringLiteral("medium");
}

std::optional<MotionSensitivity> fromText(const QString &value)
{
    for (const MotionSensitivity sensitivity : All) {
        if (text(sensitivity) == value)
            return sensitivity;
    }
    return std::nullopt;
}

double threshold(MotionSensitivity sensitivity)
{
    switch (sensitivity) {
    case MotionSensitivity::Low:
        return 0.12;
    case MotionSensitivity::Medium:
        return 0.07;
    case MotionSensitivity::High:
        return 0.035;
    }
    return 0.07;
}

}
