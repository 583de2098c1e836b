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
    // The first rule that finds an element decides; its text must then be a URL.
    std::optional<QString> text
        = OnvifXml::extractFirst(capabilitiesAnswer, QStringLiteral("XAddr"), QStringLiteral("Media"));
    if (!text)
        text = OnvifXml::extractNestedXAddr(capabilitiesAnswer, QStringLiteral("tt:Media"));
    if (!text)
        return std::nullopt;
    return parseServiceURL(*text);
}

std::optional<QUrl> ptzAddress(const QString& capabilitiesAnswer)
{
    std::optional<QString> text
        = OnvifXml::extractFirst(capabilitiesAnswer, QStringLiteral("XAddr"), QStringLiteral("PTZ"));
    if (!text)
        text = OnvifXml::extractNestedXAddr(capabilitiesAnswer, QStringLiteral("tt:PTZ"));
    if (!text)
        text = OnvifXml::extractNestedXAddr(capabilitiesAnswer, QStringLiteral("PTZ"));
    if (!text)
        return std::nullopt;
    return parseServiceURL(*text);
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

std::optional<QUrl> mediaVer20URL(const QUrl& mediaURL)
{
    QString text = mediaURL.toString(QUrl::FullyEncoded);
    text.replace(QStringLiteral("/onvif/media"), QStringLiteral("/onvif/media2"));
    text.replace(QStringLiteral("/media_service"), QStringLiteral("/media2_service"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

std::optional<QString> firstProfileToken(const QString& profilesAnswer)
{
    auto token = OnvifXml::extractAttribute(profilesAnswer, QStringLiteral("Profiles"), QStringLiteral("token"));
    if (!token)
        token = OnvifXml::extractAttribute(profilesAnswer, QStringLiteral("trt:Profiles"), QStringLiteral("token"));
    if (!token)
        return std::nullopt;
    return OnvifXml::decodeEntities(*token);
}

std::optional<QString> streamUri(const QString& streamUriAnswer)
{
    if (auto uri = OnvifXml::extractFirst(streamUriAnswer, QStringLiteral("Uri")))
        return uri;
    return OnvifXml::extractFirst(streamUriAnswer, QStringLiteral("tt:Uri"));
}

}
