#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QTimeZone>

#include "Core/NotchScheduler.h"

// Time that moves only when the test says so. Work scheduled for the same moment runs in the order
// it was scheduled; a 0-second item runs at the next advance (a later turn).
class VirtualScheduler final : public NotchScheduler
{
public:
    QDateTime now() const override { return m_epoch.addMSecs(m_nowMs); }

    DelayedWork schedule(double seconds, QObject* context, std::function<void()> work) override
    {
        auto cancelled = std::make_shared<bool>(false);
        m_items.push_back({ m_nowMs + qRound64(seconds * 1000.0), m_sequence++, 0, QPointer<QObject>(context),
            std::move(work), cancelled });
        return DelayedWork(cancelled);
    }

    DelayedWork repeat(double seconds, QObject* context, std::function<void()> tick) override
    {
        auto cancelled = std::make_shared<bool>(false);
        const qint64 period = qRound64(seconds * 1000.0);
        m_items.push_back(
            { m_nowMs + period, m_sequence++, period, QPointer<QObject>(context), std::move(tick), cancelled });
        return DelayedWork(cancelled);
    }

    // Runs everything due within `ms` from now, moving the clock to each item's time.
    void advance(qint64 ms)
    {
        const qint64 target = m_nowMs + ms;
        while (true) {
            auto next = std::min_element(m_items.begin(), m_items.end(),
                [](const Item& a, const Item& b) { return a.due != b.due ? a.due < b.due : a.sequence < b.sequence; });
            if (next == m_items.end() || next->due > target)
                break;
            Item item = std::move(*next);
            m_items.erase(next);
            m_nowMs = item.due;
            if (*item.cancelled || !item.context)
                continue;
            if (item.period > 0) {
                Item again = item;
                again.due = item.due + item.period;
                again.sequence = m_sequence++;
                m_items.push_back(again);
            }
            item.work();
        }
        m_nowMs = target;
    }

    // Items still waiting (cancelled ones excluded).
    int pendingCount() const
    {
        return int(std::count_if(m_items.begin(), m_items.end(), [](const Item& i) { return !*i.cancelled; }));
    }

    qint64 nowMs() const { return m_nowMs; }

private:
    struct Item
    {
        qint64 due;
        quint64 sequence;
        qint64 period;
        QPointer<QObject> context;
        std::function<void()> work;
        std::shared_ptr<bool> cancelled;
    };

    QDateTime m_epoch = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    qint64 m_nowMs = 0;
    quint64 m_sequence = 0;
    std::vector<Item> m_items;
};
