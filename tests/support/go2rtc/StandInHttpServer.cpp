/*
 * Accepts TCP connections, parses HTTP requests from them by hand and answers in the manner of
 * go2rtc's API. Bytes gather in a connection's buffer until readRequest() can cut out a whole
 * request, which dispatch() routes by method and path to a serve method. Frames, HLS and WebRTC
 * come from the three session members, some of them through callbacks or a timer long after the
 * request was read. The responses all go out through answer(), which also frees the connection for
 * its next request, so a serve method has to reach it exactly once unless the client has gone.
 * Sockets are passed as QPointers because a client may leave in between.
 */
#include "StandInHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// Applies while the blank line that ends the headers has not arrived.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
// Compared with the announced Content-Length, before the body is waited for.
constexpr qsizetype kMaxBodyBytes = 1024 * 1024;
// How long a new HLS session may take to write its first segment. Its ffmpeg's start takes
// seconds on a busy machine, and that is no fault of the source; a source that does not answer
// makes ffmpeg give up by itself (its -timeout), and an ended session is answered at once.
constexpr int kHlsStartLimitMs = 60000;

// Statuses not listed, such as a forced 503, get a placeholder phrase; the number is what carries
// the meaning.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    default:
        return "Status";
    }
}

} // namespace

// The parameters are moved from, so later initialisers read the members instead. This relies on
// m_config, m_configPath and m_switches being declared before the members built from them, as
// initialisation follows declaration order.
StandInHttpServer::StandInHttpServer(
    StandInConfig config, QString configPath, StandInSwitches switches, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_configPath(std::move(configPath))
    , m_switches(std::move(switches))
    , m_rtspListen(m_config.rtspListen)
    , m_hls(m_config.ffmpegPath, QFileInfo(m_configPath).absolutePath(), m_switches.hlsIdleMs, m_switches.hlsShared)
    , m_frames(m_config.ffmpegPath, m_switches.frameIdleMs)
    , m_webrtc(m_switches.webrtcDir, m_switches.webrtcNoMedia, m_switches.webrtcStopAfterMs)
{
    connect(&m_server, &QTcpServer::newConnection, this, &StandInHttpServer::acceptConnections);
}

// With port 0 the system picks a free port, which port() then reports.
bool StandInHttpServer::listen(const ListenAddress& address, QString* error)
{
    if (m_server.listen(QHostAddress(address.host), address.port))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

void StandInHttpServer::acceptConnections()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        m_connections.insert(socket, std::make_shared<Connection>());
        // By now the socket is being destroyed, so the pointer serves as a key and must not be
        // dereferenced.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_connections.remove(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
    }
}

// Runs on new data, and again from answer() when bytes of a further request are already buffered.
// It may be called with an incomplete request: nothing is taken from the buffer until headers and
// body are all there.
void StandInHttpServer::readRequest(QTcpSocket* socket)
{
    // Holding the shared pointer keeps `buffer` valid even if the table entry goes away meanwhile.
    const std::shared_ptr<Connection> connection = m_connections.value(socket);
    if (!connection)
        return;
    QByteArray& buffer = connection->buffer;
    // Read before the busy check, so that data arriving during a request is kept for later.
    buffer += socket->readAll();
    // The next request waits until the one before is answered.
    if (connection->busy)
        return;
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > kMaxHeaderBytes)
            socket->abort();
        return;
    }

    // Splitting at '\n' leaves a '\r' on the lines, which the trimmed() calls remove.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    qsizetype contentLength = 0;
    bool closeAsked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
        // A length that is not a number converts to 0 and counts as no body.
        if (name == "content-length")
            contentLength = lines.at(i).mid(colon + 1).trimmed().toLongLong();
        else if (name == "connection")
            closeAsked = lines.at(i).mid(colon + 1).trimmed().toLower().contains("close");
    }
    if (contentLength < 0 || contentLength > kMaxBodyBytes) {
        socket->abort();
        return;
    }
    // The 4 is the blank line's "\r\n\r\n": with headerEnd 100 and a length of 20, 124 bytes are
    // needed. Returning here changes nothing, and the next data has the headers parsed again.
    if (buffer.size() < headerEnd + 4 + contentLength)
        return; // the body is still coming

    // Stays set until answer() clears it, which keeps responses in the order of their requests.
    connection->busy = true;
    // value(2) is empty when the request line is too short, so such a connection closes after its
    // answer.
    connection->keepAlive = requestLine.value(2) == "HTTP/1.1" && !closeAsked;
    Request request;
    // Otherwise method and target stay empty, which leads to the 400 below.
    if (requestLine.size() == 3) {
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
        const QUrl url(QString::fromLatin1(request.target));
        request.path = url.path();
        request.query = QUrlQuery(url);
    }
    request.body = buffer.mid(headerEnd + 4, contentLength);
    // Removes just this request; bytes of a following one stay in the buffer.
    buffer.remove(0, headerEnd + 4 + contentLength);
    logRequest(request);

    // Becomes null once the socket is deleted, which may happen before a delayed or asynchronous
    // answer is ready.
    const Socket guarded(socket);
    if (request.method.isEmpty() || !request.target.startsWith('/')) {
        answer(guarded, 400, "text/plain", "bad request\n");
        return;
    }
    if (m_switches.answerDelayMs > 0) {
        QTimer::singleShot(m_switches.answerDelayMs, this, [this, guarded, request] { dispatch(guarded, request); });
        return;
    }
    dispatch(guarded, request);
}

void StandInHttpServer::logRequest(const Request& request) const
{
    // Called before the request is checked, so malformed and later refused ones are logged as
    // well. The target is written as sent, still percent-encoded.
    if (m_switches.requestLogPath.isEmpty())
        return;
    // Opened for each line so a test can read the file at any time.
    QFile log(m_switches.requestLogPath);
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(request.method + ' ' + request.target + '\n');
}

void StandInHttpServer::dispatch(const Socket& socket, const Request& request)
{
    // The client may have left during the answer delay.
    if (!socket)
        return;
    // Comes before the routing, so it overrides the other switches that shape an answer, such as
    // garbageFrames and webrtcStatus.
    if (m_switches.forcedStatus != 0) {
        answer(socket, m_switches.forcedStatus, "text/plain",
            "stand-in answers " + QByteArray::number(m_switches.forcedStatus) + '\n');
        return;
    }

    const QString& path = request.path;
    if (request.method == "GET") {
        if (path == QLatin1String("/api"))
            return serveApi(socket);
        if (path == QLatin1String("/api/frame.jpeg"))
            return serveFrame(socket, request);
        if (path == QLatin1String("/api/stream.m3u8"))
            return serveHlsMaster(socket, request);
        if (path == QLatin1String("/api/hls/playlist.m3u8"))
            return serveHlsPlaylist(socket, request);
        if (path == QLatin1String("/api/hls/init.mp4"))
            return serveHlsFile(socket, request, QStringLiteral("init.mp4"), "video/mp4");
        // The number in the query selects the file: n=3 asks the session for segment3.ts.
        if (path == QLatin1String("/api/hls/segment.ts"))
            return serveHlsFile(socket, request,
                QStringLiteral("segment%1.ts").arg(request.query.queryItemValue(QStringLiteral("n"))), "video/mp2t");
        if (path == QLatin1String("/api/hls/segment.m4s"))
            return serveHlsFile(socket, request,
                QStringLiteral("segment%1.m4s").arg(request.query.queryItemValue(QStringLiteral("n"))),
                "video/iso.segment");
    }
    if (request.method == "POST" && path == QLatin1String("/api/webrtc"))
        return serveWebRtc(socket, request);
    // A known path with another method ends here too, for example a POST to /api.
    answer(socket, 404, "text/plain", "404 page not found\n");
}

// Writes the response and finishes the request: the connection either closes or becomes ready for
// the next one. Does nothing if the client is gone, so callbacks need not check.
void StandInHttpServer::answer(const Socket& socket, int status, const QByteArray& contentType, const QByteArray& body)
{
    if (!socket)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    const std::shared_ptr<Connection> connection = m_connections.value(socket.data());
    const bool keepAlive = connection && connection->keepAlive;
    head += keepAlive ? "Cache-Control: no-cache\r\n\r\n" : "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    if (!keepAlive) {
        // Closes after the pending data has been written, unlike abort(), which would discard it.
        socket->disconnectFromHost();
        return;
    }
    connection->busy = false;
    // A request that came while this one was served.
    if (!connection->buffer.isEmpty())
        QMetaObject::invokeMethod(
            this,
            [this, socket] {
                if (socket)
                    readRequest(socket.data());
            },
            Qt::QueuedConnection);
}

void StandInHttpServer::serveApi(const Socket& socket)
{
    // The RTSP address is the configured one until setRtspListen() replaces it.
    const QJsonObject info {
        { QStringLiteral("config_path"), m_configPath },
        { QStringLiteral("host"), m_config.apiListen },
        { QStringLiteral("pid"), QCoreApplication::applicationPid() },
        { QStringLiteral("rtsp"),
            QJsonObject { { QStringLiteral("listen"), m_rtspListen },
                { QStringLiteral("default_query"), QStringLiteral("video&audio") } } },
        { QStringLiteral("version"), QStringLiteral("1.9.4") },
        { QStringLiteral("revision"), QStringLiteral("ostrel-test-stand-in") },
    };
    answer(socket, 200, "application/json", QJsonDocument(info).toJson(QJsonDocument::Compact));
}

void StandInHttpServer::serveFrame(const Socket& socket, const Request& request)
{
    // Checked before the id, so even an unknown stream gets this 200.
    if (m_switches.garbageFrames)
        return answer(socket, 200, "image/jpeg", "<html><body>not a picture</body></html>\n");
    const QString id = request.query.queryItemValue(QStringLiteral("src"), QUrl::FullyDecoded);
    // Empty for an unknown id and for a stream without a source; both are answered as not found.
    const QString source = m_config.source(id);
    if (source.isEmpty())
        return answer(socket, 404, "text/plain", "stream not found\n");
    // As go2rtc: the long name first, its short form when it is absent; anything but a positive
    // number counts as not given.
    auto side = [&request](const QString& name, const QString& shortName) {
        // Presence decides, not the value: "width=0&w=320" gives 0, and w is not looked at. "abc"
        // and "-5" give 0 as well.
        const QString value = request.query.hasQueryItem(name) ? request.query.queryItemValue(name)
                                                               : request.query.queryItemValue(shortName);
        return std::max(0, value.toInt());
    };
    const FrameScale scale { side(QStringLiteral("width"), QStringLiteral("w")),
        side(QStringLiteral("height"), QStringLiteral("h")) };
    // An empty picture signals failure, with the reason in the second argument.
    m_frames.requestFrame(id, source, scale, [this, socket](const QByteArray& jpeg, const QByteArray& failure) {
        if (jpeg.isEmpty())
            return answer(socket, 500, "text/plain", "no frame: " + failure + '\n');
        answer(socket, 200, "image/jpeg", jpeg);
    });
}

void StandInHttpServer::serveHlsMaster(const Socket& socket, const Request& request)
{
    const QString id = request.query.queryItemValue(QStringLiteral("src"), QUrl::FullyDecoded);
    const QString source = m_config.source(id);
    if (source.isEmpty())
        return answer(socket, 404, "text/plain", "stream not found\n");
    // As go2rtc: every request is a session of its own, which starts where the source is now
    // (unless sessions are shared).
    const QString session = m_hls.sessionFor(id, source, request.query.hasQueryItem(QStringLiteral("mp4")));

    // The playlist is handed out once ffmpeg has written a first segment, so a player that
    // gets it can start at once; while it waits, the session is in use.
    auto* poll = new QTimer(this);
    const QDeadlineTimer deadline(kHlsStartLimitMs);
    connect(poll, &QTimer::timeout, this, [this, poll, deadline, socket, session] {
        // The client left: polling ends, and with it the keep() calls that mark the session as in
        // use.
        if (!socket) {
            poll->deleteLater();
            return;
        }
        m_hls.keep(session);
        // Tested before hasEnded(), so a session that ended but is playable still gets its
        // playlist.
        if (m_hls.isPlayable(session)) {
            poll->deleteLater();
            // The relative address resolves against /api/stream.m3u8 to /api/hls/playlist.m3u8, a
            // path dispatch() knows; the id leads back to this session.
            answer(socket, 200, "application/vnd.apple.mpegurl",
                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nhls/playlist.m3u8?id=" + session.toLatin1() + '\n');
        } else if (m_hls.hasEnded(session) || deadline.hasExpired()) {
            poll->deleteLater();
            answer(socket, 500, "text/plain", "no playlist from the source\n");
        }
    });
    // The first check comes after 100 ms, even for a shared session that is already playable.
    poll->start(100);
}

void StandInHttpServer::serveWebRtc(const Socket& socket, const Request& request)
{
    // Concerns WebRTC offers alone, and comes before the stream lookup.
    if (m_switches.webrtcStatus != 0)
        return answer(socket, m_switches.webrtcStatus, "text/plain",
            "stand-in answers " + QByteArray::number(m_switches.webrtcStatus) + '\n');
    const QString id = request.query.queryItemValue(QStringLiteral("src"), QUrl::FullyDecoded);
    const QString source = m_config.source(id);
    if (source.isEmpty())
        return answer(socket, 404, "text/plain", "stream not found\n");
    // As go2rtc: a JSON offer {"type":"offer","sdp":...} gets a JSON answer, plain SDP gets SDP.
    const QJsonDocument json = QJsonDocument::fromJson(request.body);
    const bool asJson = json.isObject();
    // A JSON object without an "sdp" string gives an empty offer and so a 400.
    const QByteArray offer = asJson ? json.object().value(QStringLiteral("sdp")).toString().toUtf8() : request.body;
    if (offer.isEmpty())
        return answer(socket, 400, "text/plain", "no offer\n");
    // The callback may run before this call returns, as with an unreadable offer, or later from
    // the session's gathering timer. `asJson` is captured so that the reply takes the form of the
    // offer.
    m_webrtc.answer(id, source, offer, [this, socket, asJson](const QByteArray& sdp, const QByteArray& failure) {
        if (sdp.isEmpty())
            return answer(socket, 500, "text/plain", "webrtc: " + failure + '\n');
        if (!asJson)
            return answer(socket, 200, "application/sdp", sdp);
        const QJsonObject reply { { QStringLiteral("type"), QStringLiteral("answer") },
            { QStringLiteral("sdp"), QString::fromUtf8(sdp) } };
        answer(socket, 200, "application/json", QJsonDocument(reply).toJson(QJsonDocument::Compact));
    });
}

void StandInHttpServer::serveHlsPlaylist(const Socket& socket, const Request& request)
{
    // The id is the one serveHlsMaster() put into the master playlist.
    const QString session = request.query.queryItemValue(QStringLiteral("id"));
    const QByteArray playlist = m_hls.playlist(session);
    if (playlist.isEmpty())
        return answer(socket, 404, "text/plain", "session not found\n");
    answer(socket, 200, "application/vnd.apple.mpegurl", playlist);
}

void StandInHttpServer::serveHlsFile(
    const Socket& socket, const Request& request, const QString& name, const QByteArray& type)
{
    const QByteArray contents = m_hls.file(request.query.queryItemValue(QStringLiteral("id")), name);
    // Empty contents stand for a missing file, so a file that exists but is still empty would be a
    // 404 too.
    if (contents.isEmpty())
        return answer(socket, 404, "text/plain", "segment not found\n");
    answer(socket, 200, type, contents);
}
