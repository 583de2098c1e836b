#pragma once

#include <functional>

#include <QByteArray>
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

// A camera document names a handful of cameras: a file larger than this is not one.
inline constexpr qint64 MaxFileBytes = 4 * 1024 * 1024;

// The document in cameras.json; CamerasDocument::empty() when nothing is at its path (nothing
// is written then). Only a regular file (or a link to one) of at most MaxFileBytes is read: it
// is opened without waiting (a FIFO never holds the caller), and anything else (a FIFO, a
// device, a folder, a larger file, a link that leads nowhere or in a loop, a file that cannot be
// opened) fails the load with a text that says what it is, and is left as it is. A regular file
// is made 0600 first. One that cannot be decoded fails the load; before that, a copy of it is
// kept beside it as "cameras.json.corrupt-<UTC yyyyMMdd-HHmmss>" so that a later save never
// destroys the only copy of the user's cameras (none when a copy with the same content is
// already there).
// `fingerprint`, when given, receives the identity of what was read: the SHA-256 of the very
// bytes decoded, or a text naming why nothing could be read. `refused`, when given, is true when
// the load failed without reading the file: nothing keeps a copy of it, and a save must move it
// aside first (moveAside).
Result<CamerasDocument> load(QByteArray *fingerprint = nullptr, bool *refused = nullptr);

// Whether anything stands at cameras.json's path (a link that leads nowhere too).
bool exists();

// The identity of cameras.json's content as load() would give it now.
QByteArray fingerprint();

// Tests: runs right after load() has read the file's bytes, before they are decoded (a file
// saved there is one saved while the load reads). None: nothing.
void setAfterReadForTests(std::function<void()> hook);

// Moves what stands at cameras.json, refused by a load whose fingerprint was `refusedFingerprint`,
// aside as "cameras.json.unreadable-<UTC yyyyMMdd-HHmmss>", never over another file. It is a
// rename of the entry itself: a FIFO, a device, a folder or a file without read permission moves
// as it is, and a link moves as a link, whatever it points at. The entry is renamed first and
// then compared with what was refused: one that is no longer it (put right, or replaced, since)
// is put back and the move fails: it must be read again (should it not go back, the error says
// where it stays). Gives the new path, or nothing when nothing stands at cameras.json any more.
// Fails, moving nothing, when the rename fails.
Result<QString> moveAside(const QByteArray &refusedFingerprint);

// Puts `aside`, an entry moveAside() moved, back at cameras.json: for a save whose write failed
// after the move. Never over anything that stands at cameras.json now (the error says so then,
// and `aside` stays where it is).
Result<void> putBack(const QString &aside);

// Creates the application folders and replaces cameras.json atomically: a failed save leaves
// the former file whole.
Result<void> save(const CamerasDocument &document);

// Moves the credentials of every camera's URL out (RTSPURLBuilder::migrateCredentials), except
// for cameras whose id is repeated in the document or fails CameraIdValidator: those keep them.
// True when any camera changed; the document is not saved here. Never fails.
bool migrateCredentials(CamerasDocument &document, const RTSPCredentialStore &credentials);

}
