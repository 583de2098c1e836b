#pragma once

class EventBus;

// The continuous-recording switch and how many days of recordings are kept, in the application
// settings. Read at every call, from any thread.
namespace RecordingRetention {

inline constexpr int MinimumDays = 1;
inline constexpr int MaximumDays = 90;

// On when never set.
bool continuousRecordingEnabled();
// Stores the switch, then posts "ostrelRecordingPreferenceDidChange" on the bus, also when the value
// did not change; the runtime hub reconciles recording on it.
void setContinuousRecordingEnabled(bool enabled, EventBus& bus);

// 7 when never set or not a whole number; clamped to 1...90.
int retentionDays();
// Stores the value clamped to 1...90; posts nothing (the settings screen purges by itself).
void setRetentionDays(int days);

}
