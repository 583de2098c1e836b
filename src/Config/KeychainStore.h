#pragma once

#include <QString>

namespace KeychainStore {

// A password the secret store refused to store. Its text names the store as the user knows it:
// "Erro no cofre de senhas do sistema (" followed by the store's code and ")".
class KeychainError
{
public:
    static KeychainError unhandled(int status) { return KeychainError(status); }

    int status() const { return m_status; }
    QString message() const { return QStringLiteral("Erro no cofre de senhas do sistema (%1)").arg(m_status); }

    friend bool operator==(const KeychainError &, const KeychainError &) = default;

private:
    explicit KeychainError(int status)
        : m_status(status)
    {
    }

    int m_status = 0;
};

}
