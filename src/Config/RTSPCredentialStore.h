#pragma once

#include <optional>

#include <QString>

#include "Common/Result.h"
#include "Config/KeychainStore.h"

class SecretStore;

// Camera passwords in the desktop's secret store: one item per camera under the service
// "app.ostrel.rtsp", the account being the camera id trimmed of white space and line breaks,
// the secret the password's UTF-8 bytes. A stored password is never empty.
//
// A small handle on a SecretStore that it does not own; copy it freely. Every call is
// synchronous and may run on any thread (see SecretStore).
class RTSPCredentialStore
{
public:
    static inline const QString Service = QStringLiteral("app.ostrel.rtsp");

    explicit RTSPCredentialStore(SecretStore &store)
        : m_store(&store)
    {
    }

    // The stored password; absent for a blank id, a missing item, any store failure and
    // data that is not UTF-8.
    std::optional<QString> get(const QString &cameraId) const;

    // Stores the password, replacing the earlier one in place, so a refused store leaves the
    // old password where it was. An empty password removes the item; a blank id does nothing.
    Result<void, KeychainStore::KeychainError> set(const QString &password, const QString &cameraId) const;

    // Removes the camera's item; never fails and reports nothing (a blank id does nothing).
    void remove(const QString &cameraId) const;

private:
    SecretStore *m_store;
};
