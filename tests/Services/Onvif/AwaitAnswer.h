#pragma once

#include <optional>
#include <utility>

#include <QEventLoop>
#include <QObject>
#include <QTimer>

// Runs an asynchronous call that answers through a callback and waits in an event loop for the
// answer (QTest::qWaitFor would add a 10 ms sleep per queued hop). `call` receives the context
// object and the callback. Nothing when no answer came within `timeoutMs`.
template <typename T, typename Call> std::optional<T> awaitAnswer(Call&& call, int timeoutMs = 20000)
{
    QObject context;
    std::optional<T> result;
    QEventLoop loop;
    call(&context, [&](T value) {
        result = std::move(value);
        loop.quit();
    });
    if (!result) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return result;
}
