#include "RTSPCredentialStore.h"

#include <QStringDecoder>

#include "Platform/SecretStore.h"

std::optional<QString> RTSPCredentialStore::get(const QString &cameraId) const
{
    const QString account = cameraId.trimmed();
    if (account.isEmpty())
        return std::nullopt;
    const auto read = m_store->read(Service, account);
    if (!read.ok() || !read.value().has_value())
        return std::nullopt;

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString password = decoder.decode(*read.value());
    if (decoder.hasError())
        return std::nullopt;
    return password;
}

Result<void, KeychainStore::KeychainError> RTSPCredentialStore::set(const QString &password, const QString &cameraId) const
{
    const QString account = cameraId.trimmed();
    if (account.isEmpty())
        return Result<void, KeychainStore::KeychainError>::success();
    if (password.isEmpty()) {
        remove(account);
        return Result<void, KeychainStore::KeychainError>::success();
    }
    const auto written = m_store->write(Service, account, password.toUtf8());
    if (!written.ok())
        return KeychainStore::KeychainError::unhandled(written.error().code());
    return Result<void, KeychainStore::KeychainError>::success();
}

void RTSPCredentialStore::remove(const QString &cameraId) const
{
    const QString account = cameraId.trimmed();
    if (account.isEmpty())
        return;
    // Nobody can act on a failed removal: the caller has already dropped the camera.
    (void)m_store->remove(Service, account);
}
