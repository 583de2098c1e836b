#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include "Common/AppSettings.h"

namespace {
const QByteArray kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

// Qt reads the folder of the user's settings from the environment once per process, at the first
// QSettings, and the application's shared settings object keeps the file it opened then. Left so,
// every later home of a test program (the next test function's) would have its settings read from
// and written into the first one, which is gone by then: the writes make its folder again, and a
// test sees what an earlier one wrote. So each home points both at its own folder, and points them
// back as it goes.
void useSettingsFolder(const QString& folder)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    AppSettings::reopenShared();
}

// The folder Qt takes from the environment: $XDG_CONFIG_HOME, else ~/.config.
QString settingsFolderOfTheEnvironment()
{
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    return QDir::isAbsolutePath(configHome) ? configHome : QDir::homePath() + QStringLiteral("/.config");
}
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
    useSettingsFolder(root + QStringLiteral("/.config"));
}

TestHome::~TestHome()
{
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
    if (m_dir.isValid())
        useSettingsFolder(settingsFolderOfTheEnvironment());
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
