#include "FileErrorText.h"

#include <QCoreApplication>

namespace FileErrorText {

namespace {

QString kindText(QFileDevice::FileError error)
{
    switch (error) {
    case QFileDevice::ReadError:
        return QStringLiteral("erro de leitura");
    case QFileDevice::WriteError:
        return QStringLiteral("erro de escrita (disco cheio ou sem permissão?)");
    case QFileDevice::OpenError:
        return QStringLiteral("o arquivo não pôde ser aberto");
    case QFileDevice::PermissionsError:
        return QStringLiteral("as permissões do arquivo não puderam ser ajustadas");
    case QFileDevice::RenameError:
    case QFileDevice::CopyError:
        return QStringLiteral("o arquivo não pôde ser substituído");
    case QFileDevice::RemoveError:
        return QStringLiteral("o arquivo não pôde ser removido");
    case QFileDevice::ResizeError:
        return QStringLiteral("o tamanho do arquivo não pôde ser ajustado");
    case QFileDevice::PositionError:
        return QStringLiteral("a posição no arquivo não pôde ser ajustada");
    case QFileDevice::TimeOutError:
        return QStringLiteral("o tempo esgotou");
    case QFileDevice::AbortError:
        return QStringLiteral("a operação foi interrompida");
    case QFileDevice::NoError:
    case QFileDevice::FatalError:
    case QFileDevice::ResourceError:
    case QFileDevice::UnspecifiedError:
        break;
    }
    return QStringLiteral("erro do sistema de arquivos");
}

// Qt's "Unknown error" (and its translation) carries nothing; an empty text neither.
bool isInformative(const QString& detail)
{
    if (detail.trimmed().isEmpty())
        return false;
    const QString unknown = QStringLiteral("Unknown error");
    return detail != unknown && detail != QCoreApplication::translate("QIODevice", "Unknown error");
}

}

QString reason(const QFileDevice& file)
{
    const QString kind = kindText(file.error());
    const QString detail = file.errorString();
    return isInformative(detail) ? kind + QStringLiteral(" — ") + detail : kind;
}

}
