#include "CameraIdValidator.h"

namespace CameraIdValidator {

std::optional<QString> validate(const QString &id)
{
    if (id.isEmpty())
        return QStringLiteral("ID da câmera é obrigatório.");
    if (id.size() > MaxLength)
        return QStringLiteral("O ID da câmera pode ter no máximo %1 caracteres.").arg(MaxLength);
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
            || u == u'.' || u == u'_' || u == u'-';
        if (!allowed)
            return QStringLiteral("O ID da câmera só pode conter letras sem acento, números, ponto (.), "
                                  "sublinhado (_) e hífen (-).");
    }
    if (id.startsWith(QLatin1Char('.')))
        return QStringLiteral("O ID da câmera não pode começar com ponto.");
    return std::nullopt;
}

}
