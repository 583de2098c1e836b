#include "OnvifRequests.h"

#include <charconv>
#include <cmath>

#include "OnvifNamespaces.h"
#include "OnvifXml.h"

namespace OnvifRequests {

namespace {

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

}

QString getDeviceInformationBody()
{
    return QStringLiteral("<tds:GetDeviceInformation xmlns:tds=") + quoted(OnvifNamespaces::DeviceVer10)
        + QStringLiteral("/>");
}

QString getDeviceInformationAction()
{
    return OnvifNamespaces::action(OnvifNamespaces::DeviceVer10, QStringLiteral("GetDeviceInformation"));
}

// clang-format off
QString getCapabilitiesBody(const QString& category)
{
    return QStringLiteral("<tds:GetCapabilities xmlns:tds=") + quoted(OnvifNamespaces::DeviceVer10)
        + QStringLiteral(">\n") + QStringLiteral("  <tds:Category>") + category + QStringLiteral("</tds:Category>\n")
        + QStringLiteral("</tds:GetCapabilities>");
}
// clang-format on

QString getCapabilitiesAction()
{
    return OnvifNamespaces::action(OnvifNamespaces::DeviceVer10, QStringLiteral("GetCapabilities"));
}

QString getSystemDateAndTimeBody()
{
    return QStringLiteral("<tds:GetSystemDateAndTime xmlns:tds=") + quoted(OnvifNamespaces::DeviceVer10)
        + QStringLiteral("/>");
}

QString getSystemDateAndTimeAction()
{
    return OnvifNamespaces::action(OnvifNamespaces::DeviceVer10, QStringLiteral("GetSystemDateAndTime"));
}

QString getProfilesBody()
{
    return QStringLiteral("<trt:GetProfiles xmlns:trt=") + quoted(OnvifNamespaces::MediaVer10) + QStringLiteral("/>");
}

QString getProfilesAction()
{
    return OnvifNamespaces::action(OnvifNamespaces::MediaVer10, QStringLiteral("GetProfiles"));
}

// clang-format off
QString getStreamUriVer10Body(const QString& profileToken)
{
    const QString schema = quoted(OnvifNamespaces::SchemaVer10);
    return QStringLiteral("<trt:GetStreamUri xmlns:trt=") + quoted(OnvifNamespaces::MediaVer10) + QStringLiteral(">\n")
        + QStringLiteral("  <trt:StreamSetup>\n")
        + QStringLiteral("    <tt:Stream xmlns:tt=") + schema + QStringLiteral(">RTP-Unicast</tt:Stream>\n")
        + QStringLiteral("    <tt:Transport xmlns:tt=") + schema + QStringLiteral(">\n")
        + QStringLiteral("      <tt:Protocol>RTSP</tt:Protocol>\n")
        + QStringLiteral("    </tt:Transport>\n")
        + QStringLiteral("  </trt:StreamSetup>\n")
        + QStringLiteral("  <trt:ProfileToken>") + OnvifXml::escape(profileToken) + QStringLiteral("</trt:ProfileToken>\n")
        + QStringLiteral("</trt:GetStreamUri>");
}
// clang-format on

QString getStreamUriVer10Action()
{
    return OnvifNamespaces::action(OnvifNamespaces::MediaVer10, QStringLiteral("GetStreamUri"));
}

// clang-format off
QString getStreamUriVer20Body(const QString& profileToken)
{
    return QStringLiteral("<tr2:GetStreamUri xmlns:tr2=") + quoted(OnvifNamespaces::MediaVer20) + QStringLiteral(">\n")
        + QStringLiteral("  <tr2:Protocol>RTSP</tr2:Protocol>\n")
        + QStringLiteral("  <tr2:ProfileToken>") + OnvifXml::escape(profileToken) + QStringLiteral("</tr2:ProfileToken>\n")
        + QStringLiteral("</tr2:GetStreamUri>");
}
// clang-format on

QString getStreamUriVer20Action()
{
    return OnvifNamespaces::action(OnvifNamespaces::MediaVer20, QStringLiteral("GetStreamUri"));
}

// clang-format off
QString continuousMoveBody(const QString& profileToken, double pan, double tilt, double zoom)
{
    const QString schema = quoted(OnvifNamespaces::SchemaVer10);
    return QStringLiteral("<tptz:ContinuousMove xmlns:tptz=") + quoted(OnvifNamespaces::PtzVer20) + QStringLiteral(">\n")
        + QStringLiteral("  <tptz:ProfileToken>") + OnvifXml::escape(profileToken) + QStringLiteral("</tptz:ProfileToken>\n")
        + QStringLiteral("  <tptz:Velocity>\n")
        + QStringLiteral("    <tt:PanTilt xmlns:tt=") + schema + QStringLiteral(" x=") + quoted(velocityText(pan))
        + QStringLiteral(" y=") + quoted(velocityText(tilt)) + QStringLiteral("/>\n")
        + QStringLiteral("    <tt:Zoom xmlns:tt=") + schema + QStringLiteral(" x=") + quoted(velocityText(zoom))
        + QStringLiteral("/>\n")
        + QStringLiteral("  </tptz:Velocity>\n")
        + QStringLiteral("</tptz:ContinuousMove>");
}
// clang-format on

QString continuousMoveAction()
{
    return OnvifNamespaces::action(OnvifNamespaces::PtzVer20, QStringLiteral("ContinuousMove"));
}

// clang-format off
QString stopBody(const QString& profileToken)
{
    return QStringLiteral("<tptz:Stop xmlns:tptz=") + quoted(OnvifNamespaces::PtzVer20) + QStringLiteral(">\n")
        + QStringLiteral("  <tptz:ProfileToken>") + OnvifXml::escape(profileToken) + QStringLiteral("</tptz:ProfileToken>\n")
        + QStringLiteral("  <tptz:PanTilt>true</tptz:PanTilt>\n")
        + QStringLiteral("  <tptz:Zoom>true</tptz:Zoom>\n")
        + QStringLiteral("</tptz:Stop>");
}
// clang-format on

QString stopAction()
{
    return OnvifNamespaces::action(OnvifNamespaces::PtzVer20, QStringLiteral("Stop"));
}

QString velocityText(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("0.0");
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Exponent form where a plain decimal would grow long: below 1e-4 and from 2^53 up.
    const bool exponent = (magnitude != 0.0 && magnitude < 1e-4) || magnitude >= 9007199254740992.0;
    const auto [end, error] = std::to_chars(
        buffer, buffer + sizeof buffer, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    if (error != std::errc())
        return QStringLiteral("0.0");
    QString text = QString::fromLatin1(buffer, end - buffer);
    if (!exponent && !text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

std::optional<QUrl> parseServiceURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

std::optional<QUrl> mediaAddress(const QString& capabilitiesAnswer)
{
    const auto text
        = OnvifXml::extractFirstWithin(capabilitiesAnswer, QStringLiteral("Media"), QStringLiteral("XAddr"));
    return text ? parseServiceURL(*text) : std::nullopt;
}

std::optional<QUrl> ptzAddress(const QString& capabilitiesAnswer)
{
    const auto text = OnvifXml::extractFirstWithin(capabilitiesAnswer, QStringLiteral("PTZ"), QStringLiteral("XAddr"));
    return text ? parseServiceURL(*text) : std::nullopt;
}

std::optional<QUrl> fallbackMediaURL(const QUrl& deviceServiceURL)
{
    if (!deviceServiceURL.isValid())
        return std::nullopt;
    QUrl url = deviceServiceURL;
    url.setPath(QStringLiteral("/onvif/media_service"));
    if (!url.isValid())
        return std::nullopt;
    return url;
}

namespace {

// Inserts "2" after the "/media" of every occurrence of `marker` (letter case ignored), keeping
// the text's own spelling.
void insertTwoAfterMedia(QString& text, QLatin1StringView marker)
{
    const qsizetype mediaEnd = marker.indexOf(QLatin1StringView("/media")) + 6;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(marker, from, Qt::CaseInsensitive);
        if (at < 0)
            return;
        text.insert(at + mediaEnd, QLatin1Char('2'));
        from = at + marker.size() + 1;
    }
}

}

std::optional<QUrl> mediaVer20URL(const QUrl& mediaURL)
{
    QString text = mediaURL.toString(QUrl::FullyEncoded);
    insertTwoAfterMedia(text, QLatin1StringView("/onvif/media"));
    insertTwoAfterMedia(text, QLatin1StringView("/media_service"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

std::optional<QString> firstProfileToken(const QString& profilesAnswer)
{
    return OnvifXml::extractAttribute(profilesAnswer, QStringLiteral("Profiles"), QStringLiteral("token"));
}

std::optional<QString> streamUri(const QString& streamUriAnswer)
{
    return OnvifXml::extractFirst(streamUriAnswer, QStringLiteral("Uri"));
}

std::optional<QDateTime> systemDateAndTimeUtc(const QString& answer)
{
    const std::optional<QString> utc = OnvifXml::section(answer, QStringLiteral("UTCDateTime"));
    if (!utc)
        return std::nullopt;
    auto number = [&utc](const char* name) -> std::optional<int> {
        bool ok = false;
        const int value = OnvifXml::extractFirst(*utc, QLatin1String(name)).value_or(QString()).toInt(&ok);
        return ok ? std::optional<int>(value) : std::nullopt;
    };
    const auto year = number("Year"), month = number("Month"), day = number("Day");
    const auto hour = number("Hour"), minute = number("Minute"), second = number("Second");
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    const QDate date(*year, *month, *day);
    const QTime time(*hour, *minute, *second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<SoapFault> soapFault(const QString& answer)
{
    const std::optional<QString> fault = OnvifXml::section(answer, QStringLiteral("Fault"));
    if (!fault)
        return std::nullopt;
    SoapFault found;
    found.codes = OnvifXml::extractAll(*fault, QStringLiteral("Value"));
    found.codes += OnvifXml::extractAll(*fault, QStringLiteral("faultcode"));
    if (auto text = OnvifXml::extractFirstWithin(*fault, QStringLiteral("Reason"), QStringLiteral("Text")))
        found.reason = *text;
    else
        found.reason = OnvifXml::extractFirst(*fault, QStringLiteral("faultstring")).value_or(QString());
    return found;
}

bool isAuthenticationFault(const SoapFault& fault)
{
    for (const QString& code : fault.codes) {
        const QString name = OnvifXml::localName(code);
        if (name.compare(QLatin1String("NotAuthorized"), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String("FailedAuthentication"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

}
