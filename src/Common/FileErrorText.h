#pragma once

#include <QFileDevice>
#include <QString>

// Why a file operation failed, in the program's words: our Portuguese reason for the kind of
// failure, followed by the system's own detail when it says more than "unknown error".
namespace FileErrorText {

QString reason(const QFileDevice& file);

}
