#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {
const QByteArray kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

TestHome::TestHome()
{
    for (const QByteArray &name : kVariables)
        m_saved.insert(name, qgetenv(name.constData()));
    if (!m_dir.isValid())
        return;
    const QString root = m_dir.path();
    const QString runtime = root + QStringLiteral("/run");
    QDir().mkpath(root + QStringLiteral("/.local/share"));
    QDir().mkpath(root + QStringLiteral("/.config"));
    QDir().mkpath(root + QStringLiteral("/.cache"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", QFile::encodeName(root));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/.local/share")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/.cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}

TestHome::~TestHome()
{
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
}

QString TestHome::applicationSupport() const
{
    return m_dir.path() + QStringLiteral("/.local/share/Ostrel");
}

QString TestHome::installBinary(const QString &name, const QByteArray &contents) const
{
    const QString dir = applicationSupport() + QStringLiteral("/Binaries");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(contents);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QString TestHome::installBinaryFrom(const QString &sourcePath, const QString &name) const
{
    const QString dir = applicationSupport() + QStringLiteral("/Binaries");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    QFile::remove(path);
    if (!QFile::copy(sourcePath, path))
        return {};
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QString TestHome::testBinDir()
{
    const QString fromEnv = qEnvironmentVariable("OSTREL_TEST_BIN_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(OSTREL_TEST_BIN_DIR_DEFAULT) : fromEnv;
}
