#pragma once

#include <QString>

// Environment switches that make the stand-in misbehave the ways a real server can.
struct StandInSwitches
{
    int bindDelayMs = 0; // OSTREL_STANDIN_BIND_DELAY_MS: listen only after this long
    bool ignoreSigterm = false; // OSTREL_STANDIN_IGNORE_SIGTERM=1: only SIGKILL ends it
    int forcedStatus = 0; // OSTREL_STANDIN_HTTP_STATUS=404: every request gets this status
    bool garbageFrames = false; // OSTREL_STANDIN_FRAME_BODY=garbage: frame.jpeg is 200 but no JPEG
    int answerDelayMs = 0; // OSTREL_STANDIN_DELAY_MS: every answer comes this much later
    QString requestLogPath; // OSTREL_STANDIN_REQUEST_LOG=<file>: one line per request
    int frameIdleMs = 30000; // OSTREL_STANDIN_FRAME_IDLE_MS: a frame reader unasked this long ends
    int hlsIdleMs = 10000; // OSTREL_STANDIN_HLS_IDLE_MS: an HLS session unasked this long ends
    bool hlsShared = false; // OSTREL_STANDIN_HLS_SHARED=1: HLS players of a stream share its live session
    QString webrtcDir; // OSTREL_STANDIN_WEBRTC_DIR=<dir>: offers, answers and talk-back audio are saved there
    int webrtcStatus = 0; // OSTREL_STANDIN_WEBRTC_STATUS=404: only WebRTC offers get this status
    bool webrtcNoMedia = false; // OSTREL_STANDIN_WEBRTC_MEDIA=none: WebRTC answers carry no track
    int webrtcStopAfterMs = 0; // OSTREL_STANDIN_WEBRTC_STOP_AFTER_MS=N: a session's video stops N ms after it connected
    int exitCode = -1; // OSTREL_STANDIN_EXIT_CODE=N: exits at once with status N, listening on nothing

    static StandInSwitches fromEnvironment()
    {
        StandInSwitches switches;
        switches.bindDelayMs = qMax(0, qEnvironmentVariableIntValue("OSTREL_STANDIN_BIND_DELAY_MS"));
        switches.ignoreSigterm = qEnvironmentVariable("OSTREL_STANDIN_IGNORE_SIGTERM") == QLatin1String("1");
        const int status = qEnvironmentVariableIntValue("OSTREL_STANDIN_HTTP_STATUS");
        switches.forcedStatus = status >= 100 && status <= 599 ? status : 0;
        switches.garbageFrames = qEnvironmentVariable("OSTREL_STANDIN_FRAME_BODY") == QLatin1String("garbage");
        switches.answerDelayMs = qMax(0, qEnvironmentVariableIntValue("OSTREL_STANDIN_DELAY_MS"));
        switches.requestLogPath = qEnvironmentVariable("OSTREL_STANDIN_REQUEST_LOG");
        const int frameIdleMs = qEnvironmentVariableIntValue("OSTREL_STANDIN_FRAME_IDLE_MS");
        if (frameIdleMs > 0)
            switches.frameIdleMs = frameIdleMs;
        const int hlsIdleMs = qEnvironmentVariableIntValue("OSTREL_STANDIN_HLS_IDLE_MS");
        if (hlsIdleMs > 0)
            switches.hlsIdleMs = hlsIdleMs;
        switches.hlsShared = qEnvironmentVariable("OSTREL_STANDIN_HLS_SHARED") == QLatin1String("1");
        switches.webrtcDir = qEnvironmentVariable("OSTREL_STANDIN_WEBRTC_DIR");
        const int webrtcStatus = qEnvironmentVariableIntValue("OSTREL_STANDIN_WEBRTC_STATUS");
        switches.webrtcStatus = webrtcStatus >= 100 && webrtcStatus <= 599 ? webrtcStatus : 0;
        switches.webrtcNoMedia = qEnvironmentVariable("OSTREL_STANDIN_WEBRTC_MEDIA") == QLatin1String("none");
        switches.webrtcStopAfterMs = qMax(0, qEnvironmentVariableIntValue("OSTREL_STANDIN_WEBRTC_STOP_AFTER_MS"));
        bool exitSet = false;
        const int exitCode = qEnvironmentVariableIntValue("OSTREL_STANDIN_EXIT_CODE", &exitSet);
        if (exitSet && exitCode >= 0 && exitCode <= 255)
            switches.exitCode = exitCode;
        return switches;
    }
};
