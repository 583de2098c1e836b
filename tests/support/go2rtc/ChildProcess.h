#pragma once

class QProcess;

// Prepares a QProcess so that the child dies with the stand-in (also when the stand-in is
// killed with SIGKILL) and starts with the default SIGTERM action even when the stand-in
// ignores SIGTERM (an ignored signal stays ignored across exec).
void prepareChildProcess(QProcess* process);
