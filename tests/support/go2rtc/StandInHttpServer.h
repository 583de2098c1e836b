#pragma once

#include <memory>

#include <QHash>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrlQuery>

#include "FrameReaders.h"
#include "HlsSessions.h"
#include "StandInConfig.h"
#include "StandInSwitches.h"
#include "WebRtcSessions.h"

class QTcpSocket;

// go2rtc's HTTP API as far as Ostrel uses it, frames scaled on request ("width"/"w",
// "height"/"h") included.
class StandInHttpServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StandInHttpServer)

public:
    StandInHttpServer(StandInConfig config, QString configPath, StandInSwitches switches, QObject* parent = nullptr);

    bool listen(const ListenAddress& address, QString* error);
    quint16 port() const { return m_server.serverPort(); }
    void setRtspListen(const QString& listen) { m_rtspListen = listen; }

private:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QString path;
        QUrlQuery query;
        QByteArray body;
    };
    using Socket = QPointer<QTcpSocket>;

    // One client connection. As go2rtc's HTTP/1.1 server, a connection stays open for further
    // requests unless the client says "Connection: close" (or speaks HTTP/1.0); its requests are
    // answered one after another.
    struct Connection
    {
        QByteArray buffer;
        bool busy = false;
        bool keepAlive = false;
    };

    void acceptConnections();
    void readRequest(QTcpSocket* socket);
    void logRequest(const Request& request) const;
    void dispatch(const Socket& socket, const Request& request);
    void answer(const Socket& socket, int status, const QByteArray& contentType, const QByteArray& body);

    void serveApi(const Socket& socket);
    void serveFrame(const Socket& socket, const Request& request);
    void serveHlsMaster(const Socket& socket, const Request& request);
    void serveHlsPlaylist(const Socket& socket, const Request& request);
    void serveWebRtc(const Socket& socket, const Request& request);
    void serveHlsFile(const Socket& socket, const Request& request, const QString& name, const QByteArray& type);

    StandInConfig m_config;
    QString m_configPath;
    StandInSwitches m_switches;
    QString m_rtspListen;
    // Declared before the server: the server deletes its sockets as it goes, and each socket's
    // destroyed() handler takes it out of this table, which must still be there then.
    QHash<QTcpSocket*, std::shared_ptr<Connection>> m_connections;
    QTcpServer m_server;
    HlsSessions m_hls;
    FrameReaders m_frames;
    WebRtcSessions m_webrtc;
};
