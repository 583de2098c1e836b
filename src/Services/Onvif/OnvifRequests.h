#pragma once

#include <optional>

#include <QString>
#include <QUrl>

// The bodies of the ONVIF device, media and PTZ requests Ostrel sends, their SOAP actions, and
// the readers of the answers both ONVIF services share. Pure functions.
namespace OnvifRequests {

QString getDeviceInformationBody();
QString getDeviceInformationAction();

// GetCapabilities for one category ("Media", "PTZ").
QString getCapabilitiesBody(const QString& category);
QString getCapabilitiesAction();

QString getProfilesBody();
QString getProfilesAction();

// GetStreamUri for RTP unicast over RTSP (media ver10) and its media ver20 form. The token is
// the decoded profile token; it is escaped here.
QString getStreamUriVer10Body(const QString& profileToken);
QString getStreamUriVer10Action();
QString getStreamUriVer20Body(const QString& profileToken);
QString getStreamUriVer20Action();

// ContinuousMove with a pan/tilt and a zoom speed (no timeout: the move lasts until a Stop), and
// Stop of both pan/tilt and zoom. The token is escaped here.
QString continuousMoveBody(const QString& profileToken, double pan, double tilt, double zoom);
QString continuousMoveAction();
QString stopBody(const QString& profileToken);
QString stopAction();

// A velocity as the shortest decimal that reads back as the same double, always with a decimal
// point ("0.0", "-0.35"); magnitudes below 0.0001 in exponent form ("1e-05"). NaN and infinities
// are sent as "0.0": a camera must never be told to move at an undefined speed.
QString velocityText(double value);

// An address the client can post to: a valid absolute URL with a host.
std::optional<QUrl> parseServiceURL(const QString& text);

// The media service address of a GetCapabilities answer: the first unprefixed XAddr after the
// text "Media", else the XAddr nested under "tt:Media". Nothing when absent or not a URL.
std::optional<QUrl> mediaAddress(const QString& capabilitiesAnswer);

// The PTZ service address: the first unprefixed XAddr after "PTZ", else nested under "tt:PTZ",
// else nested under "PTZ". Nothing when absent or not a URL.
std::optional<QUrl> ptzAddress(const QString& capabilitiesAnswer);

// The device-service URL with its whole path replaced by "/onvif/media_service".
std::optional<QUrl> fallbackMediaURL(const QUrl& deviceServiceURL);

// The media ver20 address guessed from the ver10 one ("/onvif/media" -> "/onvif/media2", then
// "/media_service" -> "/media2_service", exact and case-sensitive).
std::optional<QUrl> mediaVer20URL(const QUrl& mediaURL);

// The token of the first media profile of a GetProfiles answer ("Profiles", else
// "trt:Profiles"), entity-decoded once so that it is escaped exactly once when sent back.
std::optional<QString> firstProfileToken(const QString& profilesAnswer);

// The stream address of a GetStreamUri answer: the first "Uri", else the first "tt:Uri".
std::optional<QString> streamUri(const QString& streamUriAnswer);

}
