#pragma once

#include "Runtime/FfmpegRecorder.h"

// Records one segment of continuous recording, 10 to 300 seconds (FfmpegRecorder).
class FfmpegSegmentRecorder
{
public:
    static const FfmpegRecorder::Profile Profile;

    explicit FfmpegSegmentRecorder(FfmpegRecorder::Options options = {})
        : m_options(std::move(options))
    { }

    // Clamps `durationSeconds` to 10...300 and records into `outputPath`, creating its folder.
    // `done` runs once on `context`'s thread, or not at all when `context` is gone by then.
    void record(const QString& cameraId, int durationSeconds, const QString& outputPath, QObject* context,
        FfmpegRecorder::Done done) const
    {
        FfmpegRecorder::record(Profile, m_options, cameraId, durationSeconds, outputPath, context, std::move(done));
    }

private:
    FfmpegRecorder::Options m_options;
};
