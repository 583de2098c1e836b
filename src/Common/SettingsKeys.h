#pragma once

#include <QString>

// Keys of the user's application settings (QSettings, organization and application "Ostrel"),
// each with its default beside it.
namespace SettingsKeys {
inline const QString ShowMenuBarIcon = QStringLiteral("ostrel.showMenuBarIcon");
inline constexpr bool ShowMenuBarIconDefault = true;
inline const QString NotchShowDropArea = QStringLiteral("ostrel.notch.showDropArea");
inline constexpr bool NotchShowDropAreaDefault = true;
inline const QString BatterySaverEnabled = QStringLiteral("ostrel.batterySaverEnabled");
inline constexpr bool BatterySaverEnabledDefault = true;
inline const QString PauseOnLockEnabled = QStringLiteral("ostrel.pauseOnLockEnabled");
inline constexpr bool PauseOnLockEnabledDefault = true;
inline const QString ContinuousRecordingEnabled = QStringLiteral("ostrel.continuousRecordingEnabled");
inline constexpr bool ContinuousRecordingEnabledDefault = true;
inline const QString RecordingRetentionDays = QStringLiteral("ostrel.recordingRetentionDays");
inline constexpr int RecordingRetentionDaysDefault = 7;
inline const QString OnboardingSkipped = QStringLiteral("ostrel.onboardingSkipped");
inline constexpr bool OnboardingSkippedDefault = false;
inline const QString PipFramePrefix = QStringLiteral("ostrel.pip.frame.");
// The settings window's size when it last closed (none: a size that shows every tab whole).
inline const QString SettingsWindowSize = QStringLiteral("ostrel.settingsWindow.size");
inline const QString ShortcutToggleGrid = QStringLiteral("ostrel.toggleGrid");
inline const QString ShortcutSnapshot = QStringLiteral("ostrel.snapshot");
inline const QString ShortcutClip = QStringLiteral("ostrel.clip");

// The update checker: the feed's https address (empty: no checks, no network use), its two flags
// and the time of the last automatic check.
inline const QString UpdatesFeedURL = QStringLiteral("ostrel.updates.feedURL");
inline const QString UpdatesAutomaticallyCheck = QStringLiteral("ostrel.updates.automaticallyChecks");
inline constexpr bool UpdatesAutomaticallyCheckDefault = true;
inline const QString UpdatesAutomaticallyDownload = QStringLiteral("ostrel.updates.automaticallyDownloads");
inline constexpr bool UpdatesAutomaticallyDownloadDefault = false;
inline const QString UpdatesLastCheck = QStringLiteral("ostrel.updates.lastCheck");

// Shared with the widget program: the INI file group.conf in the WidgetShare folder.
inline const QString FocusMuteAlerts = QStringLiteral("ostrel.focus.muteAlerts");
inline const QString FocusPauseCameras = QStringLiteral("ostrel.focus.pauseCameras");
}
