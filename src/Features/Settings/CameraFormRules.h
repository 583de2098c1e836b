#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "Config/CameraConfig.h"
#include "Config/RTSPURLBuilder.h"

// The rules the camera forms (camera editor, ONVIF discovery sheet, first-run form) share: the ids
// they propose, how a typed camera is cleaned up before it is tested or saved, and which password
// goes with it. No widgets here, so the rules are tested on their own.
namespace CameraFormRules {

inline const QString InvalidUrlText = QStringLiteral("Informe uma URL RTSP válida.");

// A new camera as the forms start it: the id given, icon "camera", enabled, every other field empty.
CameraConfig freshCamera(const QString& id);

// "camera" followed by the number of cameras plus one.
QString proposedId(const QList<CameraConfig>& cameras);

// "cam-" and the host with dots turned into dashes, lower-cased; "-2", "-3", ... appended while a
// camera already has the id.
QString suggestedId(const QString& host, const QList<CameraConfig>& cameras);

// The text trimmed of white space and line breaks, as the camera service trims ids.
QString trimmed(const QString& text);

// What is wrong with the id the user typed (trimmed as the camera service trims it), or none.
std::optional<QString> idProblem(const QString& id);

// The trimmed text, lower-cased, begins with "rtsp" (rtsps and upper-case schemes count).
bool looksLikeRtsp(const QString& url);

// "Informe uma URL RTSP válida." when the URL cannot reach a camera at all: not rtsp or rtsps,
// no host, a port outside 1–65535, white space inside. None for a usable URL (with or without
// credentials in it).
std::optional<QString> urlProblem(const QString& url);

// Why urlProblem() refuses the URL, in words that say what to change (the scheme, white space, the
// host, the port); none for a usable URL.
std::optional<QString> urlProblemReason(const QString& url);

// Why a camera form cannot save yet, in the words shown beside its disabled save button: the id
// missing or refused (only where the form takes an id), the name missing, the URL missing or
// unusable (urlProblemReason), first that applies; none when it can save. `storedUrl`: the URL an
// existing camera already has (its credentials moved out); kept as it is, it blocks nothing, even
// blank or unusable (a camera kept that way can still be renamed or switched off; recording skips
// it), while a URL changed in the form has to be usable.
std::optional<QString> saveBlocker(
    const CameraConfig& camera, bool checksId, const std::optional<QString>& storedUrl = std::nullopt);

// Whether saveBlocker() is about a URL typed wrong (shown as an error) rather than a field still
// empty (shown as a hint).
bool blockedByTypedUrl(
    const CameraConfig& camera, bool checksId, const std::optional<QString>& storedUrl = std::nullopt);

// Whether the form's URL is the one the camera already has (see saveBlocker()).
bool keepsStoredUrl(const CameraConfig& camera, const std::optional<QString>& storedUrl);

struct Draft
{
    CameraConfig camera;
    RTSPURLBuilder::Components parsed;
};

// The camera with its URL split: the URL without credentials and the URL's user in place of the
// typed user when the URL carries a non-empty one. Nothing else changes.
Draft normalizedDraft(const CameraConfig& camera);

// The password for a test or a save, first rule wins: the typed one when not empty; the URL's when
// not empty; the stored one only when editing an existing camera (`stored` is that camera's);
// for a new camera, the empty text for a save and none for a test.
std::optional<QString> resolvedPassword(const QString& typed, const RTSPURLBuilder::Components& parsed, bool isNew,
    bool forSave, const std::optional<QString>& stored);

// A text from outside (a device name, a stream address, an error) made fit for one line of a
// list: control characters and line breaks become spaces, and it is cut at `maxCharacters` with
// an ellipsis.
QString singleLine(const QString& text, int maxCharacters = 160);

// An error text as the forms show it: any user and password in URLs it quotes removed, then one
// plain line of at most 400 characters.
QString shownError(const QString& text);

}
