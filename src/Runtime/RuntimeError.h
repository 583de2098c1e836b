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
    // `installFolder`: where a go2rtc put by hand is found (<application support>/Binaries).
    static RuntimeError go2rtcBinaryMissing(const QString &installFolder = {})
    {
        return RuntimeError(Kind::Go2rtcBinaryMissing, go2rtcMissingText(installFolder));
    }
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
        case Kind::Go2rtcBinaryMissing:
            return m_text;
        case Kind::Go2rtcConfigMissing:
            return QStringLiteral("Configuração de streaming ausente. Reinicie o Ostrel.");
        case Kind::FfmpegBinaryMissing:
            return QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel.");
        case Kind::Go2rtcOffline:
            return QStringLiteral("O streaming está offline.");
        }
        return m_text;
    }

    // What a person reads when no go2rtc was found: what is missing, and the two ways to get it on
    // this system (the download script, or a binary put by hand where Ostrel looks).
    static QString go2rtcMissingText(const QString &installFolder)
    {
        const QString folder = installFolder.isEmpty() ? QStringLiteral("~/.local/share/Ostrel/Binaries") : installFolder;
        return QStringLiteral("go2rtc não encontrado: o streaming fica offline. Baixe-o com “bash scripts/fetch-go2rtc.sh” "
                              "na pasta do Ostrel (precisa de internet) ou salve o executável go2rtc em %1/go2rtc "
                              "(chmod 755). O Ostrel tenta de novo sozinho.")
            .arg(folder);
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
