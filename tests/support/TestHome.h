#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTemporaryDir>

// A private home for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR point into a temporary folder for as long as the object lives, so a test
// never touches the real user's files, and so do the user's settings (QSettings and the
// application's shared settings object). The previous values come back on destruction.
class TestHome
{
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString home() const { return m_dir.path(); }
    // $XDG_DATA_HOME/Ostrel, where the application keeps its files.
    QString applicationSupport() const;
    // Writes an executable file into <application support>/Binaries and returns its path.
    QString installBinary(const QString &name, const QByteArray &contents) const;
    // Copies an executable into <application support>/Binaries under `name`.
    QString installBinaryFrom(const QString &sourcePath, const QString &name) const;

    // Where the test servers (go2rtc stand-in, RTSP camera, ...) were built.
    static QString testBinDir();

private:
    QTemporaryDir m_dir;
    QHash<QByteArray, QByteArray> m_saved;
};
