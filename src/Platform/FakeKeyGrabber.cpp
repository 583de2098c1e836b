#include "FakeKeyGrabber.h"

#include "Platform/X11KeyGrabber.h"

Result<void> FakeKeyGrabber::setKey(const QString& name, QKeyCombination keys)
{
    ++m_setKeyCalls;
    m_keys.remove(name);
    if (keys.key() == Qt::Key_unknown)
        return {};
    if (m_refused.contains(keys.toCombined()))
        return Error(X11KeyGrabber::TakenText);
    m_keys.insert(name, keys);
    return {};
}

QKeyCombination FakeKeyGrabber::key(const QString& name) const
{
    return m_keys.value(name, QKeyCombination(Qt::Key_unknown));
}

int FakeKeyGrabber::release(QKeyCombination keys)
{
    int fired = 0;
    const QStringList names = m_keys.keys();
    for (const QString& name : names) {
        if (m_keys.value(name) == keys) {
            ++fired;
            emit released(name);
        }
    }
    return fired;
}
