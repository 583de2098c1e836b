#include "HotkeyManager.h"

#include <QMetaObject>

#include "Common/AppSettings.h"
#include "Platform/GlobalKeyGrabber.h"

namespace {
HotkeyManager* sharedManager = nullptr;
}

HotkeyManager::HotkeyManager(GlobalKeyGrabber* grabber, QObject* parent)
    : QObject(parent)
    , m_grabber(grabber)
{
    if (m_grabber)
        connect(m_grabber, &GlobalKeyGrabber::released, this, &HotkeyManager::keyReleased);
}

HotkeyManager* HotkeyManager::shared()
{
    return sharedManager;
}

void HotkeyManager::setShared(HotkeyManager* manager)
{
    sharedManager = manager;
}

void HotkeyManager::configure(Handlers handlers)
{
    if (m_didRegister)
        return;
    m_didRegister = true;
    m_handlers.insert(ToggleGrid, std::move(handlers.toggleGrid));
    m_handlers.insert(Snapshot, std::move(handlers.snapshot));
    m_handlers.insert(Clip, std::move(handlers.clip));
    for (const QString& name : names()) {
        if (!shortcut(name).isEmpty())
            (void)grab(name);
    }
}

QKeySequence HotkeyManager::shortcut(const QString& name) const
{
    if (!names().contains(name))
        return {};
    const QString text = AppSettings::shared().value(name).toString();
    return QKeySequence::fromString(text, QKeySequence::PortableText);
}

Result<void> HotkeyManager::setShortcut(const QString& name, const QKeySequence& keys)
{
    if (!names().contains(name))
        return Error(QStringLiteral("Atalho desconhecido."));
    // A global shortcut is one key combination: only the first of a sequence is kept.
    const QKeySequence single = keys.isEmpty() ? QKeySequence() : QKeySequence(keys[0]);
    if (single.isEmpty())
        AppSettings::shared().remove(name);
    else
        AppSettings::shared().setValue(name, single.toString(QKeySequence::PortableText));
    emit shortcutChanged(name);
    if (!m_didRegister)
        return {};
    return grab(name);
}

Result<void> HotkeyManager::grab(const QString& name)
{
    const QKeySequence keys = shortcut(name);
    Result<void> outcome = m_grabber
        ? m_grabber->setKey(name, keys.isEmpty() ? QKeyCombination(Qt::Key_unknown) : keys[0])
        : Result<void>(Error(QStringLiteral("Atalhos globais não estão disponíveis.")));
    const QString error = outcome.ok() ? QString() : outcome.errorText();
    if (m_grabErrors.value(name) != error) {
        if (error.isEmpty())
            m_grabErrors.remove(name);
        else
            m_grabErrors.insert(name, error);
        emit grabErrorChanged(name, error);
    }
    if (!error.isEmpty())
        qWarning("Global shortcut %s (%s) not taken: %s", qPrintable(name),
            qPrintable(keys.toString(QKeySequence::PortableText)), qPrintable(error));
    return outcome;
}

void HotkeyManager::keyReleased(const QString& name)
{
    const std::function<void()> handler = m_handlers.value(name);
    if (!handler)
        return;
    // The key-up callback returns at once; the action runs on a later turn of the main thread.
    QMetaObject::invokeMethod(
        this, [handler] { handler(); }, Qt::QueuedConnection);
}
