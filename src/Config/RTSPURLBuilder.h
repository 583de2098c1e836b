#pragma once

#include <optional>

#include <QString>

struct CameraConfig;
class RTSPCredentialStore;

// Moves credentials out of RTSP URLs and back in. Camera documents keep URLs without
// user-info; whoever needs the full URL (go2rtc.yaml, the connection check) composes it at the
// moment of use. Pure functions apart from migrateCredentials(), which stores passwords.
namespace RTSPURLBuilder {

struct Components
{
    // The URL without user-info; for a text that is not an RTSP URL, the trimmed text itself.
    QString baseURL;
    // Percent-decoded (left as written when that fails); absent when the URL has none.
    std::optional<QString> username;
    std::optional<QString> password;

    friend bool operator==(const Components &, const Components &) = default;
};

// Splits a URL that users type or cameras report. Only "rtsp" and "rtsps" URLs (scheme in any
// case) are taken apart; their base is canonical: lower-case scheme, decoded path without a
// trailing slash, query and fragment as written. A user-info holding a raw '@' ends at the
// last '@' of the authority, as go2rtc and ffmpeg read such URLs. Never fails.
Components parse(const QString &text);

// The base URL (canonicalised by parse(), credentials it carried dropped) with the trimmed
// user name and the password put in, both percent-encoded. A text without "://" comes back
// trimmed, without credentials. Never fails.
QString compose(const QString &baseURL, const std::optional<QString> &username, const std::optional<QString> &password);

// Moves the credentials of the camera's URL out: the password into `credentials` under the
// camera's id, the user name into `username`, and the URL becomes its credential-free base.
// When the secret store refuses the password, the camera is left exactly as it was, its
// credentials still in the URL, so that it keeps working and a later run moves them.
// True when the camera or the store changed. Never fails.
bool migrateCredentials(CameraConfig &camera, const RTSPCredentialStore &credentials);

}
