/*
 * Common setup for ffmpeg children: a hook that QProcess runs in the child just before exec, and
 * the input half of the command line.
 */
#include "ChildProcess.h"

#include <csignal>

#include <sys/prctl.h>

#include <QProcess>

void prepareChildProcess(QProcess* process)
{
    process->setChildProcessModifier([] {
        ::signal(SIGTERM, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

QStringList ffmpegInputArguments(const QString& sourceUrl)
{
    QStringList arguments { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
        QStringLiteral("error") };
    if (sourceUrl.startsWith(QLatin1String("rtsp://")) || sourceUrl.startsWith(QLatin1String("rtsps://")))
        arguments << QStringLiteral("-rtsp_transport") << QStringLiteral("tcp") << QStringLiteral("-timeout")
                  << QStringLiteral("10000000");
    // ffmpeg applies input options to the next -i, so they come before it; callers append output
    // options.
    arguments << QStringLiteral("-i") << sourceUrl;
    return arguments;
}
