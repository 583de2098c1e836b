#include "FileErrorText.h"

#include <cerrno>
#include <cstring>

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

// The errors that have words of ours; the system (and Qt, which hands on its text) says them in
// English.
constexpr int OwnWords[] = { EACCES, EPERM, ENOENT, ELOOP, EIO, ENOSPC, EDQUOT };

QString ownWords(int errorNumber)
{
    switch (errorNumber) {
    case EACCES:
    case EPERM:
        return QStringLiteral("permissão negada");
    case ENOENT:
        return QStringLiteral("arquivo ou pasta inexistente");
    case ELOOP:
        return QStringLiteral("os links formam um ciclo (ou são encadeados demais)");
    case EIO:
        return QStringLiteral("erro de entrada/saída do disco");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("disco cheio");
    default:
        return QString();
    }
}

QString systemText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// What Qt made of an errno: the system's text, or for a few its own, translated by its catalogue.
bool isQtTextOf(const QString& detail, int errorNumber)
{
    if (detail == systemText(errorNumber))
        return true;
    const char* qtText = errorNumber == EACCES ? "Permission denied"
        : errorNumber == ENOENT                ? "No such file or directory"
        : errorNumber == ENOSPC                ? "No space left on device"
                                               : nullptr;
    return qtText && detail == QCoreApplication::translate("QIODevice", qtText);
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
    QString detail = file.errorString();
    for (const int errorNumber : OwnWords) {
        if (isQtTextOf(detail, errorNumber)) {
            detail = ownWords(errorNumber);
            break;
        }
    }
    return isInformative(detail) ? kind + QStringLiteral(" — ") + detail : kind;
}

QString systemDetail(int errorNumber)
{
    const QString words = ownWords(errorNumber);
    return words.isEmpty() ? systemText(errorNumber) : words;
}
}
