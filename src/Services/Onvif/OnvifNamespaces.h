#pragma once

#include <QString>

// The XML namespaces and fixed identifiers of the ONVIF and WS-* standards that Ostrel's requests
// use, written out exactly as the standards publish them.
namespace OnvifNamespaces {

// SOAP 1.2 (https://www.w3.org/TR/soap12-part1/).
inline const QString Soap12Envelope = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");

// OASIS Web Services Security 1.0 (2004/01) and its UsernameToken Profile 1.0.
inline const QString WsseSecext
    = QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
inline const QString WsseUtility
    = QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");
inline const QString WssePasswordDigest = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest");
inline const QString WsseBase64Binary
    = QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary");

// ONVIF WSDL and schema namespaces.
inline const QString DeviceVer10 = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
inline const QString MediaVer10 = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
inline const QString MediaVer20 = QStringLiteral("http://www.onvif.org/ver20/media/wsdl");
inline const QString PtzVer20 = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
inline const QString SchemaVer10 = QStringLiteral("http://www.onvif.org/ver10/schema");
inline const QString NetworkVer10 = QStringLiteral("http://www.onvif.org/ver10/network/wsdl");

// WS-Addressing (August 2004) and WS-Discovery (April 2005), the versions ONVIF devices speak.
inline const QString WsAddressing200408 = QStringLiteral("http://schemas.xmlsoap.org/ws/2004/08/addressing");
inline const QString WsDiscovery200504 = QStringLiteral("http://schemas.xmlsoap.org/ws/2005/04/discovery");
// The To address WS-Discovery fixes for multicast messages, and its Probe action.
inline const QString WsDiscoveryTo = QStringLiteral("urn:schemas-xmlsoap-org:ws:2005:04:discovery");
inline const QString WsDiscoveryProbeAction = QStringLiteral("http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");

// The scope prefix of the ONVIF Core Specification ("onvif://www.onvif.org/name/...").
inline const QString OnvifScopePrefix = QStringLiteral("onvif://www.onvif.org/");

// A SOAP action: the operation's WSDL namespace, a slash and the operation name.
inline QString action(const QString& wsdlNamespace, const QString& operation)
{
    return wsdlNamespace + QLatin1Char('/') + operation;
}

}
