#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include "Common/Result.h"
#include "Config/CameraConfig.h"
#include "Runtime/RuntimeError.h"

// Answers, before a camera is saved, whether its RTSP stream opens with these credentials: runs
// ffmpeg against the camera itself (not through go2rtc), asks for one video frame and throws it
// away. On failure ffmpeg's error output becomes one of a few messages for the user.
class CameraConnectionValidator
{
public:
    using Done = std::function<void(Result<void, RuntimeError> outcome)>;

    static constexpr double TimeLimitSeconds = 10.0;

    // Tests only: the limit validate() uses instead of TimeLimitSeconds; zero or less restores it.
    // A test machine under load can take longer than a person's for a camera's first frame, and
    // tests about the forms wait for the check's answer rather than for that clock (the limit
    // itself is tested through validateRTSP).
    static void setTimeLimitForTests(double seconds);

    // Checks the camera's stream with its user name and the given password (the caller's; the
    // secret store is not asked), within TimeLimitSeconds. A URL that is not RTSP fails at once
    // with captureFailed("Informe uma URL RTSP válida.") and starts nothing. `done` as below.
    static void validate(
        const CameraConfig& camera, const std::optional<QString>& password, QObject* context, Done done);

    // Checks a complete URL (credentials included) within `timeoutSeconds`. `done` runs once on
    // `context`'s thread, or never when `context` is destroyed first (the check itself still runs
    // to its end). Fails with ffmpegBinaryMissing, captureFailed carrying a user message (the
    // time-out message for a run the limit ended, whatever ffmpeg wrote as it was interrupted),
    // or the text of a failed start.
    static void validateRTSP(const QString& url, double timeoutSeconds, QObject* context, Done done);

    // A cause of failure that ffmpeg's error output names and that has words of ours (a refused
    // password, a missing path, an unreachable camera, a time-out); nothing when it names none.
    struct KnownCause
    {
        QString message;
        bool timedOut = false;
    };
    static std::optional<KnownCause> knownCause(const QString& errorOutput);

private:
    static QString userMessage(const QString& errorOutput);
};
