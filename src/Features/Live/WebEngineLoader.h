#pragma once

#include <QString>

class QWidget;

#include "Features/Live/WebRTCPage.h"

// Loads the live player's web page library (libostrel-webrtc.so, with the web engine and the
// OpenGL stack behind it) the first time a WebRTC view is wanted, never at start. Main thread only.
namespace WebEngineLoader {

// Why the web engine cannot run in a process with these traits, or empty when it can. As root,
// Chromium refuses to start with its sandbox and ends the whole process; its own switch
// QTWEBENGINE_DISABLE_SANDBOX (set, as Qt reads it) is the only way to run it there.
QString blocker(bool runsAsRoot, bool sandboxSwitchSet);

// The Chromium flags the program runs the web engine with, given the user's own
// (QTWEBENGINE_CHROMIUM_FLAGS, all kept) and whether Qt's sandbox switch is set:
// - loopback ICE candidates allowed and this computer's addresses not hidden behind mDNS names,
//   since the WebRTC page talks only to go2rtc on the loopback interface;
// - without the sandbox (the switch, or the user's own --no-sandbox), no zygote either: renderers
//   are started directly, so no helper process outlives the last live page. With the sandbox the
//   zygotes stay, as the sandbox is made in them; they live as long as the engine.
QByteArray chromiumFlags(const QByteArray& userFlags, bool sandboxSwitchSet);

// The library's entry point, loaded on the first call; none when the web engine cannot run here
// or the library cannot be loaded. Why is logged once per process (the player then uses HLS).
CreateWebRTCPageFunction entry();

// Whether `window` (a top-level window) must become an OpenGL one before its first web view: on
// X11 a web view draws through OpenGL and Qt cannot change a window's surface in place, so the
// first web view would destroy the window and make a new one, and the engine's start-up would then
// keep the new one undrawn for about a second. False when it already is one, when it is not on X11,
// or when there is no web engine in this process.
bool needsOpenGLWindow(QWidget* window);

// Makes `window` an OpenGL one before the web engine is loaded: creates the OpenGL context the
// engine shares with the widgets and gives the window a hidden OpenGL child, so Qt remakes a shown
// window at once (the caller makes its web view once the new window has been drawn). A shown window
// stays covered by a still copy of itself until its new native window has been drawn
// (RemadeWindowCover), so the screen never shows the gap between the two.
void switchToOpenGL(QWidget* window);

// Whether the library has been loaded into this process.
bool isLoaded();

} // namespace WebEngineLoader
