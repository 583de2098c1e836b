/*
 * Sets the length limits and Portuguese failure texts FfmpegRecorder applies to segments.
 */
#include "FfmpegSegmentRecorder.h"

const FfmpegRecorder::Profile FfmpegSegmentRecorder::Profile = {
    10,
    300,
    QStringLiteral("Falha ao gravar segmento: "),
    QStringLiteral("Falha ao gravar segmento."),
};
