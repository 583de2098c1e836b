#pragma once

#include <QByteArray>

#include "Common/Result.h"
#include "Config/CamerasDocument.h"

// The JSON form of cameras.json.
//
// Reading is strict about types: a required key that is missing or null, a value of another
// JSON type (a number written as text, 0 or 1 for a boolean, a fraction where an integer is
// expected) or an unknown sensitivity text fails the whole read. Optional settings keys and the
// optional camera keys take their defaults when missing or null. Unknown keys are ignored.
//
// Writing emits every field ("username" and "onvifDeviceURL" only when present), keys sorted,
// two-space indentation, UTF-8, ending in a line feed; the same document always gives the
// same bytes.
namespace CamerasDocumentCodec {

Result<CamerasDocument> decode(const QByteArray &json);
QByteArray encode(const CamerasDocument &document);

}
