#include "SecretStore.h"

SecretStore::~SecretStore() = default;

Error SecretStore::error(int code)
{
    return Error(QStringLiteral("Erro no cofre de senhas do sistema (%1)").arg(code), code);
}
