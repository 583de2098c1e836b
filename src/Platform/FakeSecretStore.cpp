#include "FakeSecretStore.h"

#include <QMutexLocker>

Result<std::optional<QByteArray>> FakeSecretStore::read(const QString &service, const QString &account)
{
    QMutexLocker locker(&m_mutex);
    m_operations << QStringLiteral("read %1 %2").arg(service, account);
    if (const int code = failureFor(Read))
        return error(code);
    const auto it = m_items.constFind({service, account});
    if (it == m_items.cend())
        return std::optional<QByteArray>();
    return std::optional<QByteArray>(it.value());
}

Result<void> FakeSecretStore::write(const QString &service, const QString &account, const QByteArray &secret)
{
    QMutexLocker locker(&m_mutex);
    m_operations << QStringLiteral("write %1 %2").arg(service, account);
    if (const int code = failureFor(Write))
        return error(code);
    m_items.insert({service, account}, secret);
    return Result<void>::success();
}

Result<void> FakeSecretStore::remove(const QString &service, const QString &account)
{
    QMutexLocker locker(&m_mutex);
    m_operations << QStringLiteral("remove %1 %2").arg(service, account);
    if (const int code = failureFor(Remove))
        return error(code);
    m_items.remove({service, account});
    return Result<void>::success();
}

void FakeSecretStore::failWith(int code, int operations)
{
    QMutexLocker locker(&m_mutex);
    m_failureCode = code;
    m_failingOperations = code == 0 ? 0 : operations;
}

std::optional<QByteArray> FakeSecretStore::item(const QString &service, const QString &account) const
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_items.constFind({service, account});
    if (it == m_items.cend())
        return std::nullopt;
    return it.value();
}

void FakeSecretStore::setItem(const QString &service, const QString &account, const QByteArray &secret)
{
    QMutexLocker locker(&m_mutex);
    m_items.insert({service, account}, secret);
}

int FakeSecretStore::itemCount() const
{
    QMutexLocker locker(&m_mutex);
    return int(m_items.size());
}

QStringList FakeSecretStore::operations() const
{
    QMutexLocker locker(&m_mutex);
    return m_operations;
}

void FakeSecretStore::clearOperations()
{
    QMutexLocker locker(&m_mutex);
    m_operations.clear();
}

int FakeSecretStore::failureFor(Operation operation) const
{
    return (m_failingOperations & operation) ? m_failureCode : 0;
}
