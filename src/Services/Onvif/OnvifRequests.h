#pragma once

#include <optional>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

// The bodies of the ONVIF device, media and PTZ requests Ostrel sends, their SOAP actions, and
// the readers of the answers both ONVIF services share. Pure functions.
namespace OnvifRequests {

QString getDeviceInformationBody();
QString getDeviceInformationAction();

// GetCapabilities for one category ("Media", "PTZ").
QString getCapabilitiesBody(const QString& category);
QString getCapabilitiesAction();

// GetSystemDateAndTime, which devices answer without authentication.
QString getSystemDateAndTimeBody();
QString getSystemDateAndTimeAction();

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

// The media service address of a GetCapabilities answer: the first XAddr inside a "Media"
// element. Nothing when absent or not a URL. Only elements count: the word "media" in a
// namespace declaration or another element's text does not.
std::optional<QUrl> mediaAddress(const QString& capabilitiesAnswer);

// The PTZ service address: the first XAddr inside a "PTZ" element. Nothing when absent or not a
// URL; a namespace declaration such as xmlns:tptz= is not a PTZ service.
std::optional<QUrl> ptzAddress(const QString& capabilitiesAnswer);

// The device-service URL with its whole path replaced by "/onvif/media_service".
std::optional<QUrl> fallbackMediaURL(const QUrl& deviceServiceURL);

// The media ver20 address guessed from the ver10 one: "/onvif/media" becomes "/onvif/media2",
// then "/media_service" becomes "/media2_service", letter case ignored and the device's own
// spelling kept ("/onvif/Media_Service" -> "/onvif/Media2_Service").
std::optional<QUrl> mediaVer20URL(const QUrl& mediaURL);

// The token of the first media profile of a GetProfiles answer (a "Profiles" element with any
// prefix), entity-decoded once so that it is escaped exactly once when sent back.
std::optional<QString> firstProfileToken(const QString& profilesAnswer);

// The stream address of a GetStreamUri answer (media ver10 or ver20): the first "Uri" element,
// whatever its prefix, decoded.
std::optional<QString> streamUri(const QString& streamUriAnswer);

// The device's clock from a GetSystemDateAndTime answer (its UTCDateTime), or nothing.
std::optional<QDateTime> systemDateAndTimeUtc(const QString& answer);

// A SOAP Fault in an answer (SOAP 1.2 Code/Subcode values and Reason text, or SOAP 1.1
// faultcode and faultstring).
struct SoapFault
{
    QStringList codes; // every code and subcode value, as written ("ter:NotAuthorized")
    QString reason; // the first reason text; may be empty
};
std::optional<SoapFault> soapFault(const QString& answer);

// Whether the fault says the credentials were refused (NotAuthorized or FailedAuthentication,
// whatever the prefix).
bool isAuthenticationFault(const SoapFault& fault);

}
