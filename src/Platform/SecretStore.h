#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "Common/Result.h"

// The desktop's password store: one secret per (service, account) pair.
//
// Every call is synchronous and may be made from any thread; it blocks its caller until the
// store has answered. Failures carry the store's own error code and the text
// "Erro no cofre de senhas do sistema (<code>)", the text every window of Ostrel shows for it.
class SecretStore
{
public:
    // Code of a failure that did not come from the store itself: it gave no answer in time, or
    // the process is shutting down and the store can no longer be reached.
    static constexpr int NoAnswerCode = -1;

    SecretStore() = default;
    virtual ~SecretStore();
    SecretStore(const SecretStore &) = delete;
    SecretStore &operator=(const SecretStore &) = delete;

    // The stored secret, or an absent value when there is no item for the pair.
    virtual Result<std::optional<QByteArray>> read(const QString &service, const QString &account) = 0;

    // Stores the secret, replacing an existing item for the pair in place: the old secret is
    // never removed before the new one is safely stored.
    virtual Result<void> write(const QString &service, const QString &account, const QByteArray &secret) = 0;

    // Removes the item for the pair; a missing item is not an error.
    virtual Result<void> remove(const QString &service, const QString &account) = 0;

    // "Erro no cofre de senhas do sistema (<code>)" as an Error carrying the code.
    static Error error(int code);
};
