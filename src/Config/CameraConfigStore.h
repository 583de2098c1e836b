#pragma once

#include <QString>

#include "Common/Result.h"
#include "Config/CamerasDocument.h"

class RTSPCredentialStore;

// Reads and writes cameras.json in the application-support folder. Stateless; its callers
// (the runtime hub's start-up and the camera service) run on the UI thread.
namespace CameraConfigStore {

inline const QString FileName = QStringLiteral("cameras.json");

// <application support>/cameras.json, or empty when there is no home folder.
QString filePath();

// The document in cameras.json; CamerasDocument::empty() when the file does not exist (nothing
// is written then). An existing file is made 0600 first. A file that cannot be read or decoded
// fails the load; before that, a copy of it is kept beside it as
// "cameras.json.corrupt-<UTC yyyyMMdd-HHmmss>" so that a later save never destroys the only copy
// of the user's cameras (none when a copy with the same content is already there).
Result<CamerasDocument> load();

// Creates the application folders and replaces cameras.json atomically: a failed save leaves
// the former file whole.
Result<void> save(const CamerasDocument &document);

// Moves the credentials of every camera's URL out (RTSPURLBuilder::migrateCredentials), except
// for cameras whose id is repeated in the document or fails CameraIdValidator: those keep them.
// True when any camera changed; the document is not saved here. Never fails.
bool migrateCredentials(CamerasDocument &document, const RTSPCredentialStore &credentials);

}
