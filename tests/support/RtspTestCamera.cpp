#include "RtspTestCamera.h"

#include <csignal>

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
    m_url.clear();
    m_port = 0;
    QStringList arguments { QStringLiteral("--port"), QString::number(options.port), QStringLiteral("--path"),
        options.path, QStringLiteral("--pattern"), QString::number(options.pattern), QStringLiteral("--size"),
        options.size, QStringLiteral("--fps"), QString::number(options.fps) };
    if (options.bitrateKbit > 0)
        arguments << QStringLiteral("--bitrate") << QString::number(options.bitrateKbit);
    if (!options.user.isEmpty() || !options.password.isEmpty())
        arguments << QStringLiteral("--user") << options.user << QStringLiteral("--password") << options.password;
    if (!m_process.start(binaryPath(), arguments))
        return {};
    m_url = m_process.readyText();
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
