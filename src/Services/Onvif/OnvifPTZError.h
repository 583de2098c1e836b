#pragma once

#include <QString>

#include "OnvifSoapClient.h"

// Failures of PTZ commands, each with the text the PTZ overlay shows.
class OnvifPTZError
{
public:
    enum class Kind {
        HttpStatus,
        MissingDeviceURL,
        NoPTZService,
        NoProfile,
        InvalidResponse,
        // The device accepted the request (2xx) but answered with a SOAP Fault; shown by its reason.
        Fault,
        // The network layer's own failure (refused, unreachable, timed out, TLS), shown by its text.
        Transport,
    };

    static OnvifPTZError httpStatus(int status) { return { Kind::HttpStatus, status, {} }; }
    static OnvifPTZError missingDeviceURL() { return { Kind::MissingDeviceURL, 0, {} }; }
    static OnvifPTZError noPTZService() { return { Kind::NoPTZService, 0, {} }; }
    static OnvifPTZError noProfile() { return { Kind::NoProfile, 0, {} }; }
    static OnvifPTZError invalidResponse() { return { Kind::InvalidResponse, 0, {} }; }
    static OnvifPTZError transport(const QString& text) { return { Kind::Transport, 0, text }; }
    static OnvifPTZError fault(const QString& reason) { return { Kind::Fault, 0, reason }; }

    static OnvifPTZError fromSoap(const OnvifSoapFailure& failure)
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
        case Kind::HttpStatus:
            return QStringLiteral("HTTP ") + QString::number(m_status) + QStringLiteral(" no PTZ ONVIF.");
        case Kind::MissingDeviceURL:
            return QStringLiteral("URL ONVIF da câmera não configurada.");
        case Kind::NoPTZService:
            return QStringLiteral("Câmera sem serviço PTZ ONVIF.");
        case Kind::NoProfile:
            return QStringLiteral("Nenhum perfil PTZ encontrado.");
        case Kind::InvalidResponse:
            return QStringLiteral("Resposta PTZ inválida.");
        case Kind::Fault:
            return m_text.isEmpty() ? QStringLiteral("A câmera recusou o comando PTZ.") : m_text;
        case Kind::Transport:
            // Our words first; the network layer's own description after them.
            return QStringLiteral("A câmera não respondeu ao comando PTZ")
                + (m_text.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + m_text);
        }
        return m_text;
    }

    bool operator==(const OnvifPTZError& other) const = default;

private:
    OnvifPTZError(Kind kind, int status, QString text)
        : m_kind(kind)
        , m_status(status)
        , m_text(std::move(text))
    { }

    Kind m_kind;
    int m_status;
    QString m_text;
};
