#pragma once

#include <QFileDevice>
#include <QString>

// Why a file operation failed, in the program's words: our Portuguese reason for the kind of
// failure, followed by the system's own detail when it says more than "unknown error".
namespace FileErrorText {

QString reason(const QFileDevice& file);

// The system's detail for an errno: our words for the failures a person meets with the program's
// own files (no permission, nothing there, links in a loop, a failing disk, a full disk), the
// system's text for the rest.
QString systemDetail(int errorNumber);
}
