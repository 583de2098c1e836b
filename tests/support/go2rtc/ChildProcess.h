#pragma once

#include <QStringList>

class QProcess;
class QString;

// Prepares a QProcess so that the child dies with the stand-in (also when the stand-in is
// killed with SIGKILL) and starts with the default SIGTERM action even when the stand-in
// ignores SIGTERM (an ignored signal stays ignored across exec).
void prepareChildProcess(QProcess* process);

// The start of an ffmpeg command line that reads `sourceUrl`: quiet, no console input, and for
// RTSP sources over TCP with a 10 s socket timeout, so a dead camera ends the child.
QStringList ffmpegInputArguments(const QString& sourceUrl);
