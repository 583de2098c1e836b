#pragma once

#include <memory>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMutex>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "Platform/SecretStore.h"
#include "Runtime/LocalRuntime.h"
#include "support/Go2rtcStandIn.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

// Small helpers of the camera-form tests.
namespace SettingsTestKit {

// Types into a field as the user would (the controls listen to textEdited).
inline void type(QLineEdit* edit, const QString& text)
{
    QVERIFY(edit);
    edit->setText(text);
    emit edit->textEdited(text);
}

// The named child of `parent`, or null (also when there is no parent).
template <typename T> T* child(QWidget* parent, const QString& name)
{
    return parent ? parent->findChild<T*>(name) : nullptr;
}

// Clears what the previous case left in the home's application support folder (cameras.json and
// its backups, go2rtc.yaml, a stand-in ffmpeg) and installs the go2rtc stand-in again.
inline void resetApplicationSupport(const TestHome& home)
{
    QDir support(home.applicationSupport());
    for (const QString& name : support.entryList({ QStringLiteral("cameras.json*"), QStringLiteral("go2rtc.yaml") }))
        support.remove(name);
    QFile::remove(support.filePath(QStringLiteral("Binaries/ffmpeg")));
    Go2rtcStandIn::installInto(home);
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Saves the widget's picture in the test's folder and prints where.
inline void screenshot(QWidget* widget, const QString& name)
{
    const QString path = QDir::current().filePath(name + QStringLiteral(".png"));
    QVERIFY(Screenshots::grabSettled(widget).save(path));
    qInfo("screenshot: %s", qPrintable(path));
}

inline void bootstrap(LocalRuntime& runtime)
{
    QSignalSpy finished(&runtime, &LocalRuntime::bootstrapFinished);
    runtime.start();
    QVERIFY(finished.wait(30000));
}

inline void stop(LocalRuntime& runtime)
{
    bool stopped = false;
    QObject context;
    runtime.stop(&context, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 60000);
}

// The limit of the connection checks these tests run against the RTSP test camera. On a loaded
// test machine (the whole suite on two cores) the camera's first frame can take longer than the
// product's 10 s, and the check would end by that clock; the tests are about the forms, so they
// wait for the check's own answer.
inline constexpr double ConnectionCheckLimitSeconds = 60.0;
// How long a test waits for what follows a connection check (the check, then the keyring, the
// files and the go2rtc reload).
inline constexpr int AfterConnectionCheckMs = 90000;

// An ffmpeg that takes its time and then reports success: a connection check that is still
// running when the user closes the form.
inline const QByteArray SlowFfmpeg = "#!/bin/sh\nsleep 2\nexit 0\n";

// A secret store in front of another whose calls, while it holds them, each wait at a gate the
// test opens (a locked keyring waiting for its password); it records the threads calls ran on.
class GatedSecretStore final : public SecretStore
{
public:
    explicit GatedSecretStore(SecretStore& inner)
        : m_inner(inner)
    { }

    Result<std::optional<QByteArray>> read(const QString& service, const QString& account) override
    {
        pass();
        return m_inner.read(service, account);
    }
    Result<void> write(const QString& service, const QString& account, const QByteArray& secret) override
    {
        pass();
        return m_inner.write(service, account, secret);
    }
    Result<void> remove(const QString& service, const QString& account) override
    {
        pass();
        return m_inner.remove(service, account);
    }
    // From now on every call waits for open() (or for release()).
    void hold()
    {
        QMutexLocker locker(&m_mutex);
        m_held = true;
        m_callers.clear();
        // What an earlier release() left over would let calls through at once.
        m_gate.tryAcquire(m_gate.available());
    }
    // Lets one waiting call through.
    void open() { m_gate.release(); }
    // Lets every call through, now and later.
    void release()
    {
        {
            QMutexLocker locker(&m_mutex);
            m_held = false;
        }
        m_gate.release(1000);
    }
    // The threads of the calls made since hold().
    QList<QThread*> callers() const
    {
        QMutexLocker locker(&m_mutex);
        return m_callers;
    }
    // Whether no call since hold() ran on this thread.
    bool noneOn(QThread* thread) const { return !callers().contains(thread); }

private:
    void pass()
    {
        {
            QMutexLocker locker(&m_mutex);
            if (!m_held)
                return;
            m_callers.append(QThread::currentThread());
        }
        // A test releases what it held; the limit only keeps a failed test from hanging.
        m_gate.tryAcquire(1, 60000);
    }

    SecretStore& m_inner;
    QSemaphore m_gate;
    mutable QMutex m_mutex;
    bool m_held = false;
    QList<QThread*> m_callers;
};

// Whether the UI thread still turns: a call queued on `context` runs within the usual wait.
inline bool uiThreadTurns(QObject* context)
{
    bool ticked = false;
    QTimer::singleShot(0, context, [&] { ticked = true; });
    return QTest::qWaitFor([&] { return ticked; }, 5000);
}

}
