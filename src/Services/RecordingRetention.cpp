#include "RecordingRetention.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QVariant>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"

namespace RecordingRetention {

namespace {

// The stored value as a whole number of days; a text, a fraction or anything else gives nothing.
std::optional<qint64> wholeNumber(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 1e15)
            return std::nullopt;
        return qint64(number);
    }
    case QMetaType::QString: {
        // The settings file keeps numbers as text.
        bool ok = false;
        const qint64 number = value.toString().trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(number) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

int clampDays(qint64 days)
{
    return int(std::clamp<qint64>(days, MinimumDays, MaximumDays));
}

}

bool continuousRecordingEnabled()
{
    const AppSettings::Store& settings = AppSettings::shared();
    if (!settings.contains(SettingsKeys::ContinuousRecordingEnabled))
        return SettingsKeys::ContinuousRecordingEnabledDefault;
    return settings.value(SettingsKeys::ContinuousRecordingEnabled).toBool();
}

void setContinuousRecordingEnabled(bool enabled, EventBus& bus)
{
    AppSettings::shared().setValue(SettingsKeys::ContinuousRecordingEnabled, enabled);
    bus.post(EventNames::RecordingPreferenceDidChange);
}

int retentionDays()
{
    const auto days = wholeNumber(AppSettings::shared().value(SettingsKeys::RecordingRetentionDays));
    return clampDays(days.value_or(SettingsKeys::RecordingRetentionDaysDefault));
}

void setRetentionDays(int days)
{
    AppSettings::shared().setValue(SettingsKeys::RecordingRetentionDays, clampDays(days));
}

}
