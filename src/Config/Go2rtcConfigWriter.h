#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "Common/Result.h"
#include "Config/CameraConfig.h"

class RTSPCredentialStore;

// Writes go2rtc.yaml, the streaming server's configuration, from the camera list: the fixed
// header (API, RTSP and WebRTC listeners on 127.0.0.1), the ffmpeg executable when the lookup
// finds one, and one stream per camera named by its id with the camera's URL and credentials
// composed in. The file is regenerated whole each time and never read back.
//
// A camera becomes a stream only when
// - its URL is not blank,
// - its id passes CameraIdValidator (the id names folders and RTSP paths too),
// - its URL starts with "rtsp://" or "rtsps://": go2rtc runs commands for some other source
//   kinds, and a URL typed by a user or reported by a device must never become one,
// - no earlier camera of the list has the same id (go2rtc refuses a file with a key twice),
// - its stream URL holds no control character (camerasWithUnusableURLs() lists those).
// Disabled cameras are written too. Stream keys and URLs are written as quoted YAML scalars.
namespace Go2rtcConfigWriter {

inline const QString FileName = QStringLiteral("go2rtc.yaml");

// The 29 fixed lines every file starts with.
QByteArray header();

// The whole file for these cameras; `ffmpegPath` empty leaves the ffmpeg section out.
QByteArray render(const QList<CameraConfig> &cameras, const QString &ffmpegPath, const RTSPCredentialStore &credentials);

// Creates the application folders, looks up ffmpeg, and replaces the file at `path`
// atomically with mode 0600, as it holds camera passwords. A failure leaves the former file.
Result<void> write(const QList<CameraConfig> &cameras, const QString &path, const RTSPCredentialStore &credentials);

// Writes a file render() made (possibly on another thread, where the secret store may be slow).
Result<void> writeRendered(const QByteArray &bytes, const QString &path);

// The cameras, in order, that have a user name but no usable password (and those whose URL has
// no "://" at all). Cameras with a blank URL or without any user name are never listed.
QList<CameraConfig> camerasMissingCredentials(const QList<CameraConfig> &cameras, const RTSPCredentialStore &credentials);

// The cameras, in order, left out of the file because their stream URL (credentials composed
// in) holds a control character; the callers report them.
QList<CameraConfig> camerasWithUnusableURLs(const QList<CameraConfig> &cameras, const RTSPCredentialStore &credentials);

// Whether `text` holds a character that cannot stand raw in a YAML scalar on one line: C0 and C1
// controls, DEL, U+2028 and U+2029.
bool hasControlCharacters(const QString &text);

// A YAML double-quoted scalar: backslashes doubled, double quotes escaped, nothing else.
QString quoted(const QString &text);

}
