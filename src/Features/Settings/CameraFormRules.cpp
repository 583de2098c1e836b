/*
 * Turns what a user typed about a camera into values fit to test or save, and words the reason
 * when they are not fit. The functions keep no state and leave their arguments as they are. The
 * field checks trim their text first, and saveBlocker() builds on them in the order in which the
 * form wants problems told. A test or save goes through normalizedDraft() first, because
 * resolvedPassword() needs the URL parts it splits off.
 */
#include "CameraFormRules.h"

#include <algorithm>

#include <QUrl>

#include "Config/CameraIdValidator.h"
#include "Services/CredentialRedaction.h"

namespace CameraFormRules {

CameraConfig freshCamera(const QString& id)
{
    CameraConfig camera;
    camera.id = id;
    camera.icon = QStringLiteral("camera");
    camera.enabled = true;
    camera.supportsPTZ = false;
    return camera;
}

QString proposedId(const QList<CameraConfig>& cameras)
{
    return QStringLiteral("camera") + QString::number(cameras.size() + 1);
}

QString suggestedId(const QString& host, const QList<CameraConfig>& cameras)
{
    const QString base = QString(host).replace(QLatin1Char('.'), QLatin1Char('-')).toLower();
    const auto taken = [&](const QString& id) {
        return std::any_of(
            cameras.cbegin(), cameras.cend(), [&](const CameraConfig& camera) { return camera.id == id; });
    };
    QString candidate = QStringLiteral("cam-") + base;
    for (qint64 n = 2; taken(candidate); ++n)
        candidate = QStringLiteral("cam-") + base + QLatin1Char('-') + QString::number(n);
    return candidate;
}

QString trimmed(const QString& text)
{
    return text.trimmed();
}

std::optional<QString> idProblem(const QString& id)
{
    return CameraIdValidator::validate(trimmed(id));
}

bool looksLikeRtsp(const QString& url)
{
    return trimmed(url).toLower().startsWith(QStringLiteral("rtsp"));
}

std::optional<QString> urlProblemReason(const QString& url)
{
    const QString text = trimmed(url);
    if (!looksLikeRtsp(text))
        return QStringLiteral("A URL RTSP começa com rtsp:// (ou rtsps://).");
    // The text is already trimmed, so this finds only white space inside the URL. It runs before
    // QUrl parses the text, so that the user reads about the space and not about a missing host.
    if (std::any_of(
            text.cbegin(), text.cend(), [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; }))
        return QStringLiteral("A URL RTSP não pode ter espaços nem quebras de linha.");
    const QUrl parsed(text, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QStringLiteral("rtsp") && scheme != QStringLiteral("rtsps"))
        return QStringLiteral("A URL RTSP começa com rtsp:// (ou rtsps://).");
    // QUrl refuses ports above 65535; port 0 reaches nothing either.
    if ((!parsed.isValid() && parsed.errorString().contains(QStringLiteral("port"), Qt::CaseInsensitive))
        || parsed.port() == 0)
        return QStringLiteral("A porta da URL RTSP vai de 1 a 65535.");
    // Comes after the port test, since a URL refused for its port is invalid too and would be told
    // that its host is missing. A URL without a port passes that test, because port() is then -1
    // and not 0.
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("Falta o endereço da câmera depois de rtsp:// (por exemplo rtsp://192.168.1.20:554/stream1).");
    return std::nullopt;
}

std::optional<QString> urlProblem(const QString& url)
{
    if (urlProblemReason(url))
        return InvalidUrlText;
    return std::nullopt;
}

bool keepsStoredUrl(const CameraConfig& camera, const std::optional<QString>& storedUrl)
{
    return storedUrl && trimmed(camera.rtspURL) == trimmed(*storedUrl);
}

std::optional<QString> saveBlocker(const CameraConfig& camera, bool checksId, const std::optional<QString>& storedUrl)
{
    if (checksId) {
        const QString id = trimmed(camera.id);
        if (id.isEmpty())
            return QStringLiteral("Informe o ID.");
        if (idProblem(id))
            return QStringLiteral("Corrija o ID.");
    }
    if (trimmed(camera.name).isEmpty())
        return QStringLiteral("Informe o nome.");
    // Has to stand before the two URL checks, or an existing camera kept with a blank or unusable
    // URL could not be renamed.
    if (keepsStoredUrl(camera, storedUrl))
        return std::nullopt;
    if (trimmed(camera.rtspURL).isEmpty())
        return QStringLiteral("Informe a URL RTSP.");
    return urlProblemReason(camera.rtspURL);
}

bool blockedByTypedUrl(const CameraConfig& camera, bool checksId, const std::optional<QString>& storedUrl)
{
    const std::optional<QString> blocker = saveBlocker(camera, checksId, storedUrl);
    // The blocker is recognised by its text: with both the name missing and the URL wrong,
    // saveBlocker() answers "Informe o nome." and this is false.
    return blocker && !trimmed(camera.rtspURL).isEmpty() && blocker == urlProblemReason(camera.rtspURL);
}

Draft normalizedDraft(const CameraConfig& camera)
{
    Draft draft { camera, RTSPURLBuilder::parse(camera.rtspURL) };
    draft.camera.rtspURL = draft.parsed.baseURL;
    if (draft.parsed.username && !draft.parsed.username->isEmpty())
        draft.camera.username = draft.parsed.username;
    return draft;
}

std::optional<QString> resolvedPassword(const QString& typed, const RTSPURLBuilder::Components& parsed, bool isNew,
    bool forSave, const std::optional<QString>& stored)
{
    if (!typed.isEmpty())
        return typed;
    if (parsed.password && !parsed.password->isEmpty())
        return parsed.password;
    if (!isNew)
        return stored;
    return forSave ? std::optional<QString>(QString()) : std::nullopt;
}

QString singleLine(const QString& text, int maxCharacters)
{
    // White space and control characters collapse into one space as the line is built, so a
    // 10 KiB text costs no more than the characters that are kept.
    QString line;
    line.reserve(std::min<qsizetype>(text.size(), maxCharacters + 1));
    bool pendingSpace = false;
    for (const QChar c : text) {
        // One character over the limit is enough to know that the text has to be cut.
        if (line.size() > maxCharacters)
            break;
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            // White space is only noted here and written before the next kept character, so none
            // is left at either end of the line.
            pendingSpace = !line.isEmpty();
            continue;
        }
        if (pendingSpace)
            line.append(QLatin1Char(' '));
        pendingSpace = false;
        line.append(c);
    }
    // With a limit of 5, "ab  cdefg" is collected as "ab cde" and becomes "ab c…", which is 5
    // characters with the ellipsis.
    if (line.size() > maxCharacters)
        line = line.left(maxCharacters - 1) + QChar(0x2026);
    return line;
}

QString shownError(const QString& text)
{
    // Credentials go before the cut, while the URLs are still whole; a URL cut in the middle might
    // no longer be recognised as one.
    return singleLine(CredentialRedaction::removeFromUrls(text), 400);
}

}
