#include "CredentialRedaction.h"

#include <QRegularExpression>

namespace CredentialRedaction {

QString removeFromUrls(const QString& text)
{
    // Scheme, "://", then everything up to the last "@" before the host part ends. Greedy, so a
    // password with a stray unencoded "@" disappears whole.
    static const QRegularExpression userInfo(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#]*@)"));
    QString redacted = text;
    redacted.replace(userInfo, QStringLiteral("\\1"));
    return redacted;
}

}
