#pragma once

#include <QString>

#include "OnvifSoapClient.h"

// Failures of ONVIF discovery and stream-address resolution, each with the text the discovery
// sheet shows.
class OnvifDiscoveryError
{
public:
    enum class Kind {
        SocketFailed,
        HttpStatus,
        InvalidResponse,
        NoProfiles,
        NoStreamURI,
        // The network layer's own failure (refused, unreachable, timed out, TLS), shown by its text.
        Transport,
    };

    static OnvifDiscoveryError socketFailed(const QString& text) { return { Kind::SocketFailed, 0, text }; }
    static OnvifDiscoveryError httpStatus(int status) { return { Kind::HttpStatus, status, {} }; }
    static OnvifDiscoveryError invalidResponse() { return { Kind::InvalidResponse, 0, {} }; }
    static OnvifDiscoveryError noProfiles() { return { Kind::NoProfiles, 0, {} }; }
    static OnvifDiscoveryError noStreamURI() { return { Kind::NoStreamURI, 0, {} }; }
    static OnvifDiscoveryError transport(const QString& text) { return { Kind::Transport, 0, text }; }

    static OnvifDiscoveryError fromSoap(const OnvifSoapFailure& failure)
    {
        switch (failure.kind) {
        case OnvifSoapFailure::Kind::HttpStatus:
            return httpStatus(failure.status);
        case OnvifSoapFailure::Kind::InvalidResponse:
            return invalidResponse();
        case OnvifSoapFailure::Kind::Transport:
            break;
        }
        return transport(failure.text);
    }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }

    QString message() const
    {
        switch (m_kind) {
        case Kind::SocketFailed:
            return m_text;
        // Our words first; the network layer's own description (a system text) after them.
        case Kind::Transport:
            return QStringLiteral("A câmera ONVIF não respondeu") + detail();
        case Kind::HttpStatus:
            return QStringLiteral("HTTP ") + QString::number(m_status) + QStringLiteral(" na câmera ONVIF.");
        case Kind::InvalidResponse:
            return QStringLiteral("Resposta ONVIF inválida.");
        case Kind::NoProfiles:
            return QStringLiteral("Nenhum perfil de mídia encontrado.");
        case Kind::NoStreamURI:
            return QStringLiteral("Câmera não retornou URL RTSP.");
        }
        return m_text;
    }

    bool operator==(const OnvifDiscoveryError& other) const = default;

private:
    QString detail() const { return m_text.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + m_text; }

    OnvifDiscoveryError(Kind kind, int status, QString text)
        : m_kind(kind)
        , m_status(status)
        , m_text(std::move(text))
    { }

    Kind m_kind;
    int m_status;
    QString m_text;
};
