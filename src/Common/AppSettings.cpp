#include "AppSettings.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>

#include "Common/PrivateFiles.h"

namespace AppSettings {

namespace {

class SharedStore final : public Store
{
public:
    QVariant value(const QString& key, const QVariant& defaultValue) const override
    {
        const QMutexLocker lock(&m_mutex);
        return settings().value(key, defaultValue);
    }

    bool contains(const QString& key) const override
    {
        const QMutexLocker lock(&m_mutex);
        return settings().contains(key);
    }

    void setValue(const QString& key, const QVariant& value) override
    {
        const QMutexLocker lock(&m_mutex);
        settings().setValue(key, value);
        write();
    }

    void remove(const QString& key) override
    {
        const QMutexLocker lock(&m_mutex);
        settings().remove(key);
        write();
    }

    void reopen()
    {
        const QMutexLocker lock(&m_mutex);
        m_settings.reset();
    }

private:
    // Writes are rare: each one reaches the file now, and the file stays the user's alone even if
    // its mode was changed since.
    void write()
    {
        settings().sync();
        (void)PrivateFiles::keepFilePrivate(settings().fileName());
    }

    QSettings& settings() const
    {
        if (!m_settings) {
            m_settings = create();
            // Qt's own deferred write is then answered on the main thread; ours happen at once.
            if (QCoreApplication* application = QCoreApplication::instance();
                application && m_settings->thread() != application->thread())
                m_settings->moveToThread(application->thread());
        }
        return *m_settings;
    }

    mutable QMutex m_mutex;
    mutable std::unique_ptr<QSettings> m_settings;
};

SharedStore& sharedStore()
{
    static SharedStore store;
    return store;
}

}

std::unique_ptr<QSettings> create()
{
    auto settings = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Ostrel"), QStringLiteral("Ostrel"));
    // QSettings would create its folder and file after the umask and then keep the file's mode:
    // made here first, both are private (an empty file reads as no settings).
    const QString folder = QFileInfo(settings->fileName()).path();
    (void)::mkdir(QFile::encodeName(folder).constData(), 0700);
    (void)PrivateFiles::keepFolderPrivate(folder);
    (void)PrivateFiles::keepFilePrivate(settings->fileName());
    return settings;
}

Store& shared()
{
    return sharedStore();
}

void reopenShared()
{
    sharedStore().reopen();
}

}
