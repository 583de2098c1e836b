#pragma once

#include <QCoreApplication>
#include <QString>

// The runtime's own failures, each with the text shown to the user.
class RuntimeError
{
    Q_DECLARE_TR_FUNCTIONS(RuntimeError)

public:
    enum class Kind {
        CaptureFailed,
        Go2rtcBinaryMissing,
        Go2rtcConfigMissing,
        FfmpegBinaryMissing,
        Go2rtcOffline,
        // Any other failure passing through the runtime (file, launch, database): shown by its own text.
        Other,
    };

    static RuntimeError captureFailed(const QString &text) { return RuntimeError(Kind::CaptureFailed, text); }
    static RuntimeError go2rtcBinaryMissing() { return RuntimeError(Kind::Go2rtcBinaryMissing); }
    static RuntimeError go2rtcConfigMissing() { return RuntimeError(Kind::Go2rtcConfigMissing); }
    static RuntimeError ffmpegBinaryMissing() { return RuntimeError(Kind::FfmpegBinaryMissing); }
    static RuntimeError go2rtcOffline() { return RuntimeError(Kind::Go2rtcOffline); }
    static RuntimeError other(const QString &text) { return RuntimeError(Kind::Other, text); }

    Kind kind() const { return m_kind; }

    QString message() const
    {
        switch (m_kind) {
        case Kind::CaptureFailed:
        case Kind::Other:
            return m_text;
        case Kind::Go2rtcBinaryMissing:
            return QStringLiteral("Não foi possível iniciar o streaming. Reinstale o Ostrel.");
        case Kind::Go2rtcConfigMissing:
            return QStringLiteral("Configuração de streaming ausente. Reinicie o Ostrel.");
        case Kind::FfmpegBinaryMissing:
            return QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel.");
        case Kind::Go2rtcOffline:
            return QStringLiteral("O streaming está offline.");
        }
        return m_text;
    }

    bool operator==(const RuntimeError &other) const { return m_kind == other.m_kind && m_text == other.m_text; }

private:
    explicit RuntimeError(Kind kind, QString text = {})
        : m_kind(kind)
        , m_text(std::move(text))
    {
    }

    Kind m_kind;
    QString m_text;
};
