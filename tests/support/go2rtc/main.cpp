// go2rtc (test stand-in): serves what Ostrel uses of go2rtc, from the same configuration file.
//
//   go2rtc -c <go2rtc.yaml>
//
// Reads "api: listen", "rtsp: listen", "ffmpeg: bin" and "streams" from the file and serves
//   GET  /api                          version information (JSON)
//   GET  /api/frame.jpeg?src=<id>      the newest JPEG of the stream, from one ffmpeg per stream
//   GET  /api/stream.m3u8?src=<id>     an HLS playlist made with ffmpeg (hls/... serves its parts)
//   rtsp://<rtsp listen>/<id>          the stream's RTSP source relayed (H.264)
// on 127.0.0.1 only, and prints "READY api=http://<host>:<port> rtsp=rtsp://<host>:<port>" once
// it listens, or "FAILED <why>" when it cannot serve (an unreadable file, a port taken, a GStreamer
// element the relay needs missing). SIGTERM ends it. The environment switches in StandInSwitches.h
// make it misbehave.

#include <csignal>
#include <cstdio>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <glib-unix.h>
#include <gst/gst.h>

#include "RtspRelay.h"
#include "StandInConfig.h"
#include "StandInHttpServer.h"
#include "StandInSwitches.h"

namespace {

gboolean onQuitSignal(gpointer)
{
    QCoreApplication::quit();
    return G_SOURCE_CONTINUE;
}

// Why it cannot serve, on standard error and as the "FAILED" line the test harness reads in
// place of "READY".
int fail(const QString& message)
{
    std::fprintf(stderr, "go2rtc stand-in: %s\n", message.toLocal8Bit().constData());
    std::printf("FAILED %s\n", message.toUtf8().constData());
    std::fflush(stdout);
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // The tests' shared plugin registry: a fresh HOME per test would mean a registry built anew at
    // every start. Under CTest it is set already, and only read.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY"))
        qputenv("GST_REGISTRY", OSTREL_TEST_GST_REGISTRY);
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);

    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3 || arguments.at(1) != QLatin1String("-c")) {
        std::fprintf(stderr, "usage: go2rtc -c <config.yaml>\n");
        return 2;
    }
    const QString configPath = QFileInfo(arguments.at(2)).absoluteFilePath();
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(configPath + QStringLiteral(": ") + file.errorString());
    QString error;
    const std::optional<StandInConfig> config = StandInConfig::parse(file.readAll(), &error);
    if (!config)
        return fail(configPath + QStringLiteral(": ") + error);
    const std::optional<ListenAddress> apiAddress = ListenAddress::parse(config->apiListen);
    const std::optional<ListenAddress> rtspAddress = ListenAddress::parse(config->rtspListen);
    if (!apiAddress || !rtspAddress)
        return fail(QStringLiteral("unreadable listen address"));
    if (!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"))
        return fail(QStringLiteral("needs Qt's GLib event dispatcher (unset QT_NO_GLIB)"));

    QString relayError;
    if (rtspAddress->enabled && !RtspRelay::canBuild(&relayError))
        return fail(QStringLiteral("rtsp relay: ") + relayError);

    const StandInSwitches switches = StandInSwitches::fromEnvironment();
    if (switches.exitCode >= 0)
        return switches.exitCode;
    if (switches.ignoreSigterm)
        ::signal(SIGTERM, SIG_IGN);
    else
        g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
    g_unix_signal_add(SIGINT, onQuitSignal, nullptr);

    StandInHttpServer http(*config, configPath, switches);
    RtspRelay relay;
    const auto listen = [&] {
        QString listenError;
        QByteArray ready = "READY";
        if (rtspAddress->enabled) {
            if (!relay.start(*rtspAddress, config->streams, &listenError)) {
                fail(QStringLiteral("rtsp listen %1: %2").arg(config->rtspListen, listenError));
                QCoreApplication::exit(1);
                return;
            }
            http.setRtspListen(rtspAddress->host + QLatin1Char(':') + QString::number(relay.port()));
        }
        if (apiAddress->enabled) {
            if (!http.listen(*apiAddress, &listenError)) {
                fail(QStringLiteral("api listen %1: %2").arg(config->apiListen, listenError));
                QCoreApplication::exit(1);
                return;
            }
            ready += " api=http://" + apiAddress->host.toUtf8() + ':' + QByteArray::number(http.port());
        }
        if (rtspAddress->enabled)
            ready += " rtsp=rtsp://" + rtspAddress->host.toUtf8() + ':' + QByteArray::number(relay.port());
        std::printf("%s\n", ready.constData());
        std::fflush(stdout);
    };
    QTimer::singleShot(switches.bindDelayMs, &app, listen);

    return QCoreApplication::exec();
}
