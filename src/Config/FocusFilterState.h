#pragma once

#include <QString>

// The two Focus flags, set by the Focus filter and read by the camera service (pause) and the
// health and motion monitors (mute). Off when never set.
//
// They live in the settings shared with the widget program, the INI file group.conf in
// <application support>/WidgetShare; when that cannot be opened, the application's own
// settings hold them under the same keys. A read creates nothing (no folder, no file) and parses
// the file again only when it changed on disk, so a change made by another program is seen at
// the next read while the many reads of the monitors cost a stat() each. Safe from any thread;
// never fails.
namespace FocusFilterState {

inline const QString WidgetShareFolder = QStringLiteral("WidgetShare");
inline const QString GroupSettingsFile = QStringLiteral("group.conf");

bool muteAlerts();
void setMuteAlerts(bool mute);

bool pauseCameras();
void setPauseCameras(bool pause);

// How many times reads have parsed group.conf in this process (for tests).
int groupSettingsParses();

// <application support>/WidgetShare/group.conf, or empty without a home folder.
QString groupSettingsPath();

}
