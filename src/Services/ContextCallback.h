#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QObject>

// Carries one answer to a callback bound to a context object. Bind it while the context is
// certainly alive (at the start of an asynchronous call); deliver from any thread later. The
// callback then runs on the context's thread, or not at all when the context was destroyed in
// the meantime: Qt drops a connection whose receiver is gone, so nothing here has to ask a
// possibly dangling pointer whether it still exists.
class ContextRelay final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ContextRelay)

public:
    ContextRelay() = default;

signals:
    void fired();
};

template <typename T> class ContextCallback
{
public:
    ContextCallback(QObject* context, std::function<void(T)> done)
        : m_state(std::make_shared<State>())
    {
        if (!context || !done)
            return;
        auto* relay = new ContextRelay;
        relay->moveToThread(context->thread());
        m_state->relay = relay;
        QObject::connect(relay, &ContextRelay::fired, context,
            [state = m_state, done = std::move(done)] { done(std::move(*state->value)); });
    }

    // Delivers `value`; only the first call counts.
    void operator()(T value) const
    {
        ContextRelay* relay = m_state->relay.exchange(nullptr);
        if (!relay)
            return;
        m_state->value = std::move(value);
        emit relay->fired();
        relay->deleteLater();
    }

private:
    struct State
    {
        std::atomic<ContextRelay*> relay = nullptr;
        std::optional<T> value;

        // Never delivered (the work was dropped): the relay goes with the last copy.
        ~State()
        {
            if (ContextRelay* unused = relay.exchange(nullptr))
                unused->deleteLater();
        }
    };
    std::shared_ptr<State> m_state;
};
