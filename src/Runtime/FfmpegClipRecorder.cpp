/*
 * Sets the length limits and Portuguese failure texts FfmpegRecorder applies to clips.
 */
#include "FfmpegClipRecorder.h"

const FfmpegRecorder::Profile FfmpegClipRecorder::Profile = {
    5,
    30,
    QStringLiteral("Falha ao gravar o clipe: "),
    QStringLiteral("Falha ao gravar o clipe."),
};
