#pragma once

#include <QHash>
#include <QMutex>
#include <QPair>
#include <QStringList>

#include "Platform/SecretStore.h"

// An in-memory password store for tests. Every call is recorded in operations(); a failure
// code set with failWith() makes the chosen operations fail (until cleared with 0).
class FakeSecretStore final : public SecretStore
{
public:
    enum Operation { Read = 0x1, Write = 0x2, Remove = 0x4, All = Read | Write | Remove };

    FakeSecretStore() = default;

    Result<std::optional<QByteArray>> read(const QString &service, const QString &account) override;
    Result<void> write(const QString &service, const QString &account, const QByteArray &secret) override;
    Result<void> remove(const QString &service, const QString &account) override;

    // Operations in `operations` fail with `code` from now on; code 0 makes them succeed again.
    void failWith(int code, int operations = All);

    // Direct access to the stored items, bypassing failures and the operation log.
    std::optional<QByteArray> item(const QString &service, const QString &account) const;
    void setItem(const QString &service, const QString &account, const QByteArray &secret);
    int itemCount() const;

    // "read <service> <account>", "write <service> <account>", "remove <service> <account>",
    // one entry per call, in order.
    QStringList operations() const;
    void clearOperations();

private:
    using Key = QPair<QString, QString>;

    int failureFor(Operation operation) const;

    mutable QMutex m_mutex;
    QHash<Key, QByteArray> m_items;
    QStringList m_operations;
    int m_failureCode = 0;
    int m_failingOperations = 0;
};
