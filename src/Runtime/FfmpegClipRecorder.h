#pragma once

#include "Runtime/FfmpegRecorder.h"

// Records an on-demand clip of 5 to 30 seconds (FfmpegRecorder).
class FfmpegClipRecorder
{
public:
    static const FfmpegRecorder::Profile Profile;

    explicit FfmpegClipRecorder(FfmpegRecorder::Options options = {})
        : m_options(std::move(options))
    { }

    // Clamps `durationSeconds` to 5...30 and records into `outputPath`, creating its folder.
    // `done` runs once on `context`'s thread, or not at all when `context` is gone by then.
    QProcess* record(const QString& cameraId, int durationSeconds, const QString& outputPath, QObject* context,
        FfmpegRecorder::Done done) const
    {
        return FfmpegRecorder::record(Profile, m_options, cameraId, durationSeconds, outputPath, context, std::move(done));
    }

private:
    FfmpegRecorder::Options m_options;
};
