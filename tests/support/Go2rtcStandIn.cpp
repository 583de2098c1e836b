#include "Go2rtcStandIn.h"

#include <QFile>
#include <QProcessEnvironment>

#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

// Makes a double-quoted YAML scalar: a"b\c becomes "a\"b\\c" with the quotes around it.
QByteArray quoted(const QString& text)
{
    QString escaped = text;
    // Backslashes go first. After the quotes, this step would double the backslashes just added to
    // them, and the quote would end the scalar early.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return '"' + escaped.toUtf8() + '"';
}

} // namespace

QString Go2rtcStandIn::binaryPath()
{
    return TestHome::testBinDir() + QStringLiteral("/go2rtc");
}

QString Go2rtcStandIn::installInto(const TestHome& home)
{
    return home.installBinaryFrom(binaryPath(), QStringLiteral("go2rtc"));
}

bool Go2rtcStandIn::writeConfig(
    const QString& path, const Streams& streams, const QString& apiListen, const QString& rtspListen)
{
    QByteArray text = "app:\n  modules: [api, ws, rtsp, webrtc, mjpeg, mp4, hls]\n\n"
                      "api:\n  listen: "
        + quoted(apiListen)
        + "\n  allow_paths:\n    - /api/frame.jpeg\n    - /api/stream.m3u8\n    - /api/webrtc\n\n"
          "rtsp:\n  listen: "
        + quoted(rtspListen) + "\n\nffmpeg:\n  bin: \"/usr/bin/ffmpeg\"\n";
    // With no streams the section is left out altogether. Ids are written as bare YAML keys and
    // only the URLs are quoted, so an id must be valid as a plain key.
    if (!streams.isEmpty()) {
        text += "\nstreams:\n";
        for (const auto& [id, url] : streams)
            text += "  " + id.toUtf8() + ": " + quoted(url) + '\n';
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QStringList Go2rtcStandIn::requestLog(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool Go2rtcStandIn::startDirect(
    const QString& configPath, const QMap<QString, QString>& environment, int readyTimeoutMs)
{
    // Cleared before the start, so that a failed one does not leave the addresses of an earlier
    // run.
    m_apiURL.clear();
    m_rtspBase.clear();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    if (!m_process.start(binaryPath(), { QStringLiteral("-c"), configPath }, env, readyTimeoutMs))
        return false;
    // With a negative time-out nothing has been waited for, so the addresses stay empty until
    // waitForReady() reads them.
    if (readyTimeoutMs >= 0)
        readReadyLine();
    return true;
}

bool Go2rtcStandIn::waitForReady(int timeoutMs)
{
    if (!m_process.waitForReady(timeoutMs))
        return false;
    readReadyLine();
    return true;
}

void Go2rtcStandIn::readReadyLine()
{
    // "api=http://127.0.0.1:1984 rtsp=rtsp://127.0.0.1:8554"
    const QStringList fields = m_process.readyText().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The order of the fields does not matter, and a missing one leaves its address empty.
    for (const QString& field : fields) {
        if (field.startsWith(QLatin1String("api=")))
            m_apiURL = field.mid(4);
        else if (field.startsWith(QLatin1String("rtsp=")))
            m_rtspBase = field.mid(5);
    }
}

QString Go2rtcStandIn::rtspURL(const QString& streamId) const
{
    return m_rtspBase + QLatin1Char('/') + streamId;
}

QString Go2rtcStandIn::startWithCamera(
    RtspTestCamera& camera, const QString& streamId, const QString& configPath, const RtspTestCamera::Options& options)
{
    // The camera comes first because its URL goes into the config, which in turn must be written
    // before the server is started with it.
    const QString url = camera.start(options);
    if (url.isEmpty())
        return QStringLiteral("the test camera did not start: ") + camera.errorString();
    if (!writeConfig(configPath, { { streamId, url } }))
        return QStringLiteral("cannot write ") + configPath;
    if (!startDirect(configPath))
        return QStringLiteral("the stand-in did not start: ") + errorString();
    return {};
}
