#pragma once

#include <chrono>

#include "Platform/SecretStore.h"

// The password store of the desktop session: the freedesktop Secret Service (gnome-keyring,
// KeePassXC, ...) reached through qtkeychain.
//
// qtkeychain's jobs are asynchronous and finish through the event loop of the thread that
// started them; its job queue is one process-wide object that must keep a running event loop.
// So every job of the process runs on one keychain thread that lives until the application
// object is destroyed, and each call here hands its job to that thread and waits for the
// answer. The caller never spins a nested event loop: a call from the UI thread blocks it
// (as the Secret Service calls are short) without re-entering its own event handling.
//
// A store that does not answer within the timeout (a stuck service, an unlock prompt left
// open) fails with SecretStore::NoAnswerCode; the job itself still runs to its end on the
// keychain thread and later jobs queue behind it.
//
// Items are stored as text under qtkeychain's attributes (key = account, service = service);
// writing an existing pair replaces that item in place.
//
// All use of qtkeychain in the process must go through this class.
class LinuxSecretStore final : public SecretStore
{
public:
    static constexpr std::chrono::milliseconds DefaultTimeout = std::chrono::seconds(20);

    explicit LinuxSecretStore(std::chrono::milliseconds timeout = DefaultTimeout);

    // Ends every wait under way and every later call at once with SecretStore::NoAnswerCode.
    // Runs by itself when the application is about to quit.
    static void cancelPendingWaits();

    Result<std::optional<QByteArray>> read(const QString &service, const QString &account) override;
    Result<void> write(const QString &service, const QString &account, const QByteArray &secret) override;
    Result<void> remove(const QString &service, const QString &account) override;

private:
    std::chrono::milliseconds m_timeout;
};
