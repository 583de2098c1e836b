#pragma once

#include <memory>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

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
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 15000);
}

// An ffmpeg that takes its time and then reports success: a connection check that is still
// running when the user closes the form.
inline const QByteArray SlowFfmpeg = "#!/bin/sh\nsleep 2\nexit 0\n";

}
