/*
 * Turns Options into the camera program's command line, starts it and takes the stream URL from
 * its ready text. The options are kept, so that credentialsURL() can later put the same user and
 * password into that URL. Separately from any running camera, the clock functions search a
 * recorded MP4 file for the time stamps that the camera embeds in its frames.
 */
#include "RtspTestCamera.h"

#include <csignal>

#include <QFile>
#include <QUrl>

#include "support/TestHome.h"

QString RtspTestCamera::binaryPath()
{
    return TestHome::testBinDir() + QStringLiteral("/ostrel-test-camera");
}

QString RtspTestCamera::start(quint16 port, const QString& user, const QString& password)
{
    Options options;
    options.port = port;
    options.user = user;
    options.password = password;
    return start(options);
}

QString RtspTestCamera::start(const Options& options)
{
    m_options = options;
    // After a failed start, url() is empty and port() is 0, even if an earlier start had
    // succeeded.
    m_url.clear();
    m_port = 0;
    QStringList arguments { QStringLiteral("--port"), QString::number(options.port), QStringLiteral("--path"),
        options.path, QStringLiteral("--pattern"), QString::number(options.pattern), QStringLiteral("--size"),
        options.size, QStringLiteral("--fps"), QString::number(options.fps) };
    if (options.bitrateKbit > 0)
        arguments << QStringLiteral("--bitrate") << QString::number(options.bitrateKbit);
    if (options.clockSei)
        arguments << QStringLiteral("--clock-sei");
    // One of the two is enough to pass both, the other then as an empty argument.
    if (!options.user.isEmpty() || !options.password.isEmpty())
        arguments << QStringLiteral("--user") << options.user << QStringLiteral("--password") << options.password;
    if (!m_process.start(binaryPath(), arguments))
        return {};
    m_url = m_process.readyText();
    // The port is read back from the URL because options.port may be 0, which leaves the choice to
    // the camera.
    m_port = quint16(QUrl(m_url).port());
    return m_url;
}

QString RtspTestCamera::credentialsURL(const QString& user, const QString& password) const
{
    QUrl url(m_url);
    url.setUserName(user);
    url.setPassword(password);
    return url.toString(QUrl::FullyEncoded);
}

bool RtspTestCamera::changePicture() const
{
    return m_process.sendSignal(SIGUSR1);
}

namespace {

// The camera's SEI message: its identifier, then 13 digits (see camera/main.cpp). The samples lie
// in the file's mdat in decoding order, which for this camera is the order they are shown.
std::optional<QDateTime> clockOfFrame(const QString& path, bool last)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    const qsizetype media = bytes.indexOf("mdat");
    if (media < 0)
        return std::nullopt;
    // The forward search begins at mdat, but the backward one covers the whole file. The check
    // below therefore rejects a match before mdat, as well as the -1 for no match.
    const qsizetype at = last ? bytes.lastIndexOf("OstrelWallClock!") : bytes.indexOf("OstrelWallClock!", media);
    // The identifier takes 16 bytes and the digits 13, so 29 bytes must remain from the match on;
    // a message cut off at the end of the file gives none.
    if (at < media || bytes.size() < at + 16 + 13)
        return std::nullopt;
    bool ok = false;
    // The digits are milliseconds since the epoch; anything in them that is not a number gives
    // none.
    const qint64 ms = bytes.mid(at + 16, 13).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

}

std::optional<QDateTime> RtspTestCamera::clockOfFirstFrame(const QString& path)
{
    return clockOfFrame(path, false);
}

std::optional<QDateTime> RtspTestCamera::clockOfLastFrame(const QString& path)
{
    return clockOfFrame(path, true);
}
