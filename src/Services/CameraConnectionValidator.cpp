#include "CameraConnectionValidator.h"

#include <atomic>
#include <cmath>

#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include "Config/OstrelPaths.h"
#include "Config/RTSPURLBuilder.h"
#include "Runtime/FfmpegProcess.h"
#include "Services/ContextCallback.h"
#include "Services/CredentialRedaction.h"

namespace {

// A check that ignores SIGTERM past its limit is killed after this long.
constexpr std::chrono::seconds KillGrace(5);

constexpr int ShownCharacters = 180;

// Set by tests only (main thread).
std::atomic<double> limitForTests { 0.0 };

const QString TimedOutText = QStringLiteral("A câmera não respondeu a tempo (timeout). Verifique se ela está online.");

// ffmpeg's error output decoded as UTF-8; output that is not valid UTF-8 counts as no output.
QString decodeErrorOutput(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

// The first `count` user-perceived characters of `text`.
QString leadingCharacters(const QString& text, int count)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    while (seen < count) {
        if (graphemes.toNextBoundary() < 0)
            return text;
        ++seen;
    }
    return text.left(graphemes.position());
}

// What the message table is matched against: ffmpeg's output without its URLs and without the
// "[rtsp @ 0x55d0c403a2c0]" context addresses. A port such as 4013, a "timeout=" option of
// ffmpeg's own tcp:// URL or a pointer that happens to contain "403" is no status code and no
// time-out, and must not pick the message.
QString matchableText(const QString& errorOutput)
{
    static const QRegularExpression urls(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://\S*)"));
    static const QRegularExpression addresses(QStringLiteral(R"(\b0x[0-9A-Fa-f]+\b)"));
    QString text = errorOutput;
    text.remove(urls);
    text.remove(addresses);
    return text.toLower();
}

}

void CameraConnectionValidator::validate(
    const CameraConfig& camera, const std::optional<QString>& password, QObject* context, Done done)
{
    const QString url = RTSPURLBuilder::compose(camera.rtspURL, camera.username, password);
    // "rtsps" passes too.
    if (!url.toLower().startsWith(QLatin1String("rtsp"))) {
        const ContextCallback<Result<void, RuntimeError>> finish(context, std::move(done));
        if (context)
            QMetaObject::invokeMethod(
                context,
                [finish] { finish(RuntimeError::captureFailed(QStringLiteral("Informe uma URL RTSP válida."))); },
                Qt::QueuedConnection);
        return;
    }
    const double forTests = limitForTests.load();
    validateRTSP(url, forTests > 0.0 ? forTests : TimeLimitSeconds, context, std::move(done));
}

void CameraConnectionValidator::setTimeLimitForTests(double seconds)
{
    limitForTests.store(seconds > 0.0 ? seconds : 0.0);
}

void CameraConnectionValidator::validateRTSP(const QString& url, double timeoutSeconds, QObject* context, Done done)
{
    const ContextCallback<Result<void, RuntimeError>> finish(context, std::move(done));

    const QString ffmpeg = OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        if (context)
            QMetaObject::invokeMethod(
                context, [finish] { finish(RuntimeError::ffmpegBinaryMissing()); }, Qt::QueuedConnection);
        return;
    }

    const qint64 limitMicroseconds = static_cast<qint64>(std::trunc(timeoutSeconds * 1000000.0));
    const QStringList arguments = { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
        QStringLiteral("error"), QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-timeout"),
        QString::number(limitMicroseconds), QStringLiteral("-i"), url, QStringLiteral("-frames:v"), QStringLiteral("1"),
        QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-") };
    // ffmpeg's own -timeout covers the network; the watchdog covers everything else (a camera
    // that accepts the connection and then sends nothing).
    const auto limit = std::chrono::milliseconds(static_cast<qint64>(std::ceil(timeoutSeconds * 1000.0)));
    FfmpegProcess::run(ffmpeg, arguments, limit, KillGrace, [finish](const FfmpegProcess::Outcome& run) {
        if (!run.started) {
            finish(RuntimeError::other(run.startError));
            return;
        }
        if (run.normalExit && run.exitCode == 0) {
            finish(Result<void, RuntimeError>::success());
            return;
        }
        // Ended by the limit: whatever ffmpeg wrote as it was interrupted ("Invalid data found
        // when processing input", "Operation not permitted", ...) describes the interruption, not
        // the camera.
        if (run.timedOut) {
            finish(RuntimeError::captureFailed(TimedOutText));
            return;
        }
        finish(RuntimeError::captureFailed(userMessage(decodeErrorOutput(run.errorOutput))));
    });
}

std::optional<CameraConnectionValidator::KnownCause> CameraConnectionValidator::knownCause(const QString& errorOutput)
{
    struct Row
    {
        QStringList patterns;
        QString message;
    };
    static const QList<Row> rows = {
        { { QStringLiteral("403"), QStringLiteral("forbidden") },
            QStringLiteral(
                "Acesso negado (403). A câmera recusou a conexão — pode ter bloqueado este computador após tentativas "
                "falhas. Aguarde alguns minutos ou reinicie a câmera. Se a senha estiver correta, tente salvar "
                "de novo.") },
        { { QStringLiteral("401"), QStringLiteral("unauthorized") },
            QStringLiteral("Autenticação recusada (401). Verifique usuário e senha.") },
        // Only the status code: "Protocol not found" and the like are no missing path.
        { { QStringLiteral("404") },
            QStringLiteral("A câmera não tem esse caminho RTSP (404). Confira o caminho depois da porta na URL "
                           "(por exemplo /stream1).") },
        { { QStringLiteral("connection refused"), QStringLiteral("no route"),
              QStringLiteral("network is unreachable") },
            QStringLiteral("Não foi possível alcançar a câmera na rede. Verifique IP, porta e VLAN.") },
        { { QStringLiteral("timed out"), QStringLiteral("timeout") }, TimedOutText },
    };

    const QString matchable = matchableText(errorOutput);
    for (const Row& row : rows) {
        for (const QString& pattern : row.patterns) {
            if (matchable.contains(pattern))
                return KnownCause { row.message, row.message == TimedOutText };
        }
    }
    return std::nullopt;
}

QString CameraConnectionValidator::userMessage(const QString& errorOutput)
{
    if (const std::optional<KnownCause> cause = knownCause(errorOutput))
        return cause->message;
    if (errorOutput.isEmpty())
        return QStringLiteral("Não foi possível conectar à câmera. Verifique URL, usuário e senha.");
    // The output may quote the URL with its password: that goes before anything is shown. ffmpeg's
    // "[rtsp @ 0x55d0c403a2c0] " context prefixes mean nothing to a person.
    static const QRegularExpression context(QStringLiteral(R"(\[[A-Za-z0-9_]+ @ 0x[0-9A-Fa-f]+\]\s*)"));
    QString shown = CredentialRedaction::removeFromUrls(errorOutput);
    shown.remove(context);
    return QStringLiteral("Não foi possível conectar: ") + leadingCharacters(shown.trimmed(), ShownCharacters);
}
