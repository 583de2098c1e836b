#include "SecretStore.h"

SecretStore::~SecretStore() = default;

Error SecretStore::error(int code)
{
    return Error(QStringLiteral("Keychain error (%1)").arg(code), code);
}
