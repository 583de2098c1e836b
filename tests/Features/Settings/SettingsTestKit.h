#pragma once

#include <memory>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "Runtime/LocalRuntime.h"

// Small helpers of the camera-form tests.
namespace SettingsTestKit {

// Types into a field as the user would (the controls listen to textEdited).
inline void type(QLineEdit* edit, const QString& text)
{
    QVERIFY(edit);
    edit->setText(text);
    emit edit->textEdited(text);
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
    QVERIFY(widget->grab().save(path));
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
