#pragma once

#include <utility>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "support/RtspTestCamera.h"
#include "support/TestServiceProcess.h"

class TestHome;

// The go2rtc stand-in (an executable named go2rtc, see go2rtc/main.cpp) as a fixture.
//
// Through the product, which starts it from <app-support>/Binaries:
//     Go2rtcStandIn::installInto(home);
// Outside the product, e.g. to test a client against it (fixed ports: use the NETNS option):
//     Go2rtcStandIn server;
//     Go2rtcStandIn::writeConfig(path, {{"cam1", camera.credentialsURL()}});
//     QVERIFY(server.startDirect(path, {{"OSTREL_STANDIN_HTTP_STATUS", "404"}}));
class Go2rtcStandIn
{
public:
    using Streams = QList<std::pair<QString, QString>>; // stream id, source URL

    static QString binaryPath();
    // Copies the stand-in to <app-support>/Binaries/go2rtc and returns that path (empty on failure).
    static QString installInto(const TestHome& home);
    // Writes a go2rtc.yaml of the form Ostrel writes, with these listen addresses and streams.
    static bool writeConfig(const QString& path, const Streams& streams,
        const QString& apiListen = QStringLiteral("127.0.0.1:1984"),
        const QString& rtspListen = QStringLiteral("127.0.0.1:8554"));
    // The lines of a request log (OSTREL_STANDIN_REQUEST_LOG): "GET /api/frame.jpeg?src=cam1&_=..."
    static QStringList requestLog(const QString& path);

    // Runs the stand-in with "-c configPath" and the test's environment plus `environment`, and
    // waits for it to listen (not when `readyTimeoutMs` is negative; then call waitForReady()).
    bool startDirect(const QString& configPath, const QMap<QString, QString>& environment = {},
        int readyTimeoutMs = TestServiceProcess::ReadyTimeoutMs);
    bool waitForReady(int timeoutMs = TestServiceProcess::ReadyTimeoutMs);
    // Starts `camera` (with `options`, on a free port unless they name one) and this stand-in
    // serving it as `streamId`, from a config written to `configPath`, on the default listen
    // addresses. Empty when both run, else why not.
    QString startWithCamera(RtspTestCamera& camera, const QString& streamId, const QString& configPath,
        const RtspTestCamera::Options& options = {});
    // SIGTERM, then SIGKILL after `graceMs`; true when SIGTERM was enough.
    bool stop(int graceMs = 5000) { return m_process.stop(graceMs); }
    bool endedCleanly() const { return m_process.endedCleanly(); }

    // "http://127.0.0.1:1984" as it listens.
    QString apiURL() const { return m_apiURL; }
    // "rtsp://127.0.0.1:8554/<streamId>" as it listens.
    QString rtspURL(const QString& streamId) const;
    bool isRunning() const { return m_process.isRunning(); }
    qint64 pid() const { return m_process.pid(); }
    QString errorString() const { return m_process.errorString(); }

private:
    void readReadyLine();

    TestServiceProcess m_process;
    QString m_apiURL;
    QString m_rtspBase;
};
