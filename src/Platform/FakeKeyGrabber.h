#pragma once

#include <QHash>
#include <QSet>

#include "Platform/GlobalKeyGrabber.h"

// Global shortcuts for tests: remembers the keys held per name; `release` fires as the desktop
// would, and `refuse` makes a combination count as held by another program.
class FakeKeyGrabber final : public GlobalKeyGrabber
{
    Q_OBJECT

public:
    using GlobalKeyGrabber::GlobalKeyGrabber;

    Result<void> setKey(const QString& name, QKeyCombination keys) override;

    // The combination held for `name`, or Qt::Key_unknown.
    QKeyCombination key(const QString& name) const;
    int setKeyCalls() const { return m_setKeyCalls; }
    void refuse(QKeyCombination keys) { m_refused.insert(keys.toCombined()); }
    // Fires every name holding `keys`; returns how many.
    int release(QKeyCombination keys);

private:
    QHash<QString, QKeyCombination> m_keys;
    QSet<int> m_refused;
    int m_setKeyCalls = 0;
};
