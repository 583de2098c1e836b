#pragma once

#include <QString>

#include "Features/Live/WebRTCPage.h"

// Loads the live player's web page library (libostrel-webrtc.so, with the web engine and the
// OpenGL stack behind it) the first time a WebRTC view is wanted, never at start. Main thread only.
namespace WebEngineLoader {

// Why the web engine cannot run in a process with these traits, or empty when it can. As root,
// Chromium refuses to start with its sandbox and ends the whole process; its own switch
// QTWEBENGINE_DISABLE_SANDBOX (set, as Qt reads it) is the only way to run it there.
QString blocker(bool runsAsRoot, bool sandboxSwitchSet);

// The library's entry point, loaded on the first call; none when the web engine cannot run here
// or the library cannot be loaded. Why is logged once per process (the player then uses HLS).
CreateWebRTCPageFunction entry();

// Whether the library has been loaded into this process.
bool isLoaded();

} // namespace WebEngineLoader
