#include "LoopbackHttpSource.h"

// GStreamer and GIO before Qt: GLib's headers use names Qt defines as macros ("signals").
#include <gio/gio.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include <QUrl>

#include "Services/Go2rtcServerTrust.h"
#include "Services/HttpAnswerReader.h"

namespace {

constexpr gint64 MaxBodyBytes = 64 * 1024 * 1024;
constexpr guint IdleTimeoutSeconds = 10;
// From the request to the answer's last byte.
constexpr gint64 AnswerLimitSeconds = 30;
constexpr int MaxRedirects = 5;
constexpr gsize ReadChunk = 16 * 1024;

std::atomic<int> s_requests { 0 };

// Whether the element takes `uri`: every string with an http: or https: scheme (in any case),
// however malformed the rest, so that no other http source of GStreamer's is ever chosen in this
// process (GStreamer, and hlsdemux for a part whose URI the kept source refused, offer a URI the
// element refuses to the next source that names the scheme). What it then fetches is decided per
// request (fetchable()): a URI with no host, or one that does not parse at all, ends there with an
// error and no connection.
bool httpScheme(const gchar* uri, GError** error)
{
    const bool ok = uri && (g_ascii_strncasecmp(uri, "http:", 5) == 0 || g_ascii_strncasecmp(uri, "https:", 6) == 0);
    if (!ok)
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL, "not an http:// or https:// URI");
    return ok;
}

// The port as the URI's text writes it after the host ("" for "127.0.0.1:/x"); none when the
// authority has no port.
std::optional<std::string_view> writtenPort(const gchar* uri)
{
    const gchar* authority = std::strstr(uri, "://");
    if (!authority)
        return std::nullopt;
    authority += 3;
    std::string_view rest(authority, std::strcspn(authority, "/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(close + 1);
    }
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return rest.substr(colon + 1);
}

// Whether a request to `parsed` (the URI `uri`) may go out now: plain http to one of the names the
// go2rtc trust gate knows for this machine's loopback address (127.0.0.1, localhost, ::1), without
// user information, on a port a socket can have, and, on go2rtc's port, only while the server there
// is ours.
bool fetchable(const gchar* uri, GstUri* parsed, GError** error)
{
    const gchar* host = gst_uri_get_host(parsed);
    const gchar* scheme = gst_uri_get_scheme(parsed);
    if (!scheme || g_ascii_strcasecmp(scheme, "http") != 0 || gst_uri_get_userinfo(parsed) || !host
        || !Go2rtcServerTrust::isServerHost(QString::fromUtf8(host))) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL,
            "only http:// on this machine's loopback address (127.0.0.1, localhost, ::1) is fetched here");
        return false;
    }
    // The URI goes out as written: nothing in it may end or break the request line.
    for (const gchar* c = uri; *c; ++c) {
        if (guchar(*c) <= 0x20 || guchar(*c) >= 0x7f) {
            g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "the URI has characters a request cannot carry");
            return false;
        }
    }
    // The parser takes any number as the port; the socket would take it modulo 65536 (67520 would
    // reach go2rtc's 1984 past the check below).
    const guint port = gst_uri_get_port(parsed);
    if (port > 65535) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "the URI's port is out of range");
        return false;
    }
    // The parser gives port 0 and an empty port ("127.0.0.1:/x") as no port (GST_URI_NO_PORT is
    // 0), which would go to port 80: both are read from the text.
    const std::optional<std::string_view> written = writtenPort(uri);
    if (written && written->find_first_not_of('0') == std::string_view::npos) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "the URI's port is empty or 0");
        return false;
    }
    QUrl server;
    server.setScheme(QStringLiteral("http"));
    server.setHost(QString::fromUtf8(host));
    if (port != GST_URI_NO_PORT)
        server.setPort(int(port));
    if (!Go2rtcServerTrust::allows(server)) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_REFERENCE,
            "the server on this port is not the one the program started");
        return false;
    }
    return true;
}

// The request target exactly as the URI writes it (path and query, in their order and spelling),
// without the fragment; "/" when the URI names none.
gchar* requestTarget(const gchar* uri)
{
    const gchar* rest = std::strstr(uri, "://");
    rest = rest ? rest + 3 : uri;
    rest += std::strcspn(rest, "/?#");
    const int length = int(std::strcspn(rest, "#"));
    if (length == 0)
        return g_strdup("/");
    if (rest[0] == '?')
        return g_strdup_printf("/%.*s", length, rest);
    return g_strndup(rest, gsize(length));
}

} // namespace

struct OstrelLoopbackHttpSrc {
    GstPushSrc parent;

    // Guards uri, finalUri and cancellable: the URI is set and the element unlocked from other
    // threads than the streaming one.
    GMutex lock;
    gchar* uri;
    gchar* finalUri; // after redirects; null until a request was answered
    GCancellable* cancellable;

    // Streaming thread only (and start/stop, which never run beside it).
    GSocketConnection* connection;
    HttpAnswerReader* reader; // the answer on `connection`
    gint64 deadline; // monotonic time (µs) by which the answer must have been read
    bool closedByServer;
    gint64 bodyRead;
};

struct OstrelLoopbackHttpSrcClass {
    GstPushSrcClass parent;
};

static void ostrelLoopbackHttpSrcUriHandlerInit(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(OstrelLoopbackHttpSrc, ostrel_loopback_http_src, GST_TYPE_PUSH_SRC,
    G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, ostrelLoopbackHttpSrcUriHandlerInit))

namespace {

enum { PropLocation = 1 };

GstStaticPadTemplate s_srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

OstrelLoopbackHttpSrc* self(gpointer object)
{
    return reinterpret_cast<OstrelLoopbackHttpSrc*>(object);
}

GCancellable* takeCancellable(OstrelLoopbackHttpSrc* src)
{
    g_mutex_lock(&src->lock);
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(src->cancellable));
    g_mutex_unlock(&src->lock);
    return cancellable;
}

void freshCancellable(OstrelLoopbackHttpSrc* src)
{
    g_mutex_lock(&src->lock);
    g_clear_object(&src->cancellable);
    src->cancellable = g_cancellable_new();
    g_mutex_unlock(&src->lock);
}

void closeConnection(OstrelLoopbackHttpSrc* src)
{
    if (src->connection) {
        g_io_stream_close(G_IO_STREAM(src->connection), nullptr, nullptr);
        g_clear_object(&src->connection);
    }
    delete std::exchange(src->reader, nullptr);
    src->closedByServer = false;
    src->bodyRead = 0;
}

// Bounds the next wait on the connection by the idle limit and by what is left of the whole
// answer's time (in whole seconds, as sockets count). False, with `error` set, once that is spent.
bool boundNextWait(OstrelLoopbackHttpSrc* src, GError** error)
{
    const gint64 left = src->deadline - g_get_monotonic_time();
    if (left <= 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the answer took longer than %d s",
            int(AnswerLimitSeconds));
        return false;
    }
    const guint seconds = guint(std::min<gint64>(IdleTimeoutSeconds, (left + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC));
    g_socket_set_timeout(g_socket_connection_get_socket(src->connection), seconds);
    return true;
}

// A wait on the connection timed out: says which limit ended it, the whole answer's time or the
// silence on the connection (both come from the socket as the same error).
void nameTimeout(OstrelLoopbackHttpSrc* src, GError** error)
{
    if (!error || !g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return;
    g_clear_error(error);
    if (g_get_monotonic_time() >= src->deadline)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the answer took longer than %d s",
            int(AnswerLimitSeconds));
    else
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "nothing arrived for %u s", IdleTimeoutSeconds);
}

// Reads once more from the connection into the answer's reader. False, with `error` set, on a read
// error or when time is up; a close by the server is handed to the reader.
bool readMore(OstrelLoopbackHttpSrc* src, GCancellable* cancellable, GError** error)
{
    if (!boundNextWait(src, error))
        return false;
    guint8 chunk[ReadChunk];
    const gssize n = g_input_stream_read(
        g_io_stream_get_input_stream(G_IO_STREAM(src->connection)), chunk, sizeof chunk, cancellable, error);
    if (n < 0) {
        nameTimeout(src, error);
        return false;
    }
    if (n == 0) {
        src->closedByServer = true;
        src->reader->closed();
    } else {
        src->reader->feed(QByteArrayView(reinterpret_cast<const char*>(chunk), n));
    }
    return true;
}

// Connects to `uri` and sends the request. The connection is the element's on success.
bool sendRequest(OstrelLoopbackHttpSrc* src, const gchar* uri, GCancellable* cancellable, GError** error)
{
    GstUri* parsed = uri ? gst_uri_from_string(uri) : nullptr;
    if (!parsed) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not a well-formed http:// URI");
        return false;
    }
    if (!fetchable(uri, parsed, error)) {
        gst_uri_unref(parsed);
        return false;
    }
    const gchar* host = gst_uri_get_host(parsed);
    guint port = gst_uri_get_port(parsed);
    if (port == GST_URI_NO_PORT)
        port = 80;
    const bool named = g_ascii_strcasecmp(host, "localhost") == 0;
    GInetAddress* address = named ? g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4) : g_inet_address_new_from_string(host);
    GSocketAddress* socketAddress = g_inet_socket_address_new(address, guint16(port));
    g_object_unref(address);

    src->deadline = g_get_monotonic_time() + AnswerLimitSeconds * G_USEC_PER_SEC;
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, IdleTimeoutSeconds);
    // The server is on this machine: never through a proxy the session names (http_proxy).
    g_socket_client_set_enable_proxy(client, FALSE);
    src->connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(socketAddress), cancellable, error);
    g_object_unref(client);
    g_object_unref(socketAddress);
    if (!src->connection) {
        nameTimeout(src, error);
        gst_uri_unref(parsed);
        return false;
    }
    ++s_requests;
    src->reader = new HttpAnswerReader(MaxBodyBytes);
    src->closedByServer = false;

    gchar* target = requestTarget(uri);
    // The host as the URI names it: an IPv6 address in brackets, the port when the URI has one.
    const bool ipv6 = std::strchr(host, ':') != nullptr;
    gchar* hostHeader = gst_uri_get_port(parsed) == GST_URI_NO_PORT
        ? g_strdup_printf(ipv6 ? "[%s]" : "%s", host)
        : g_strdup_printf(ipv6 ? "[%s]:%u" : "%s:%u", host, port);
    gchar* request = g_strdup_printf("GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Ostrel\r\nAccept: */*\r\n"
                                     "Connection: close\r\n\r\n",
        target, hostHeader);
    g_free(hostHeader);
    g_free(target);
    gst_uri_unref(parsed);
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(src->connection));
    const bool sent = boundNextWait(src, error)
        && g_output_stream_write_all(output, request, std::strlen(request), nullptr, cancellable, error);
    g_free(request);
    if (!sent)
        nameTimeout(src, error);
    return sent;
}

// Reads up to the end of the final answer's head.
bool readHead(OstrelLoopbackHttpSrc* src, GCancellable* cancellable, GError** error)
{
    while (src->reader->state() == HttpAnswerReader::State::Head) {
        if (!readMore(src, cancellable, error))
            return false;
    }
    if (src->reader->state() == HttpAnswerReader::State::Refused) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", src->reader->refusal());
        return false;
    }
    return true;
}

// Makes the request, following redirects, up to the start of a 2xx body. Posts the error and
// returns the flow to end with otherwise.
GstFlowReturn openRequest(OstrelLoopbackHttpSrc* src)
{
    g_mutex_lock(&src->lock);
    gchar* uri = g_strdup(src->uri);
    g_mutex_unlock(&src->lock);
    GCancellable* cancellable = takeCancellable(src);
    GstFlowReturn flow = GST_FLOW_ERROR;
    for (int hop = 0; hop <= MaxRedirects; ++hop) {
        GError* error = nullptr;
        const bool answered = sendRequest(src, uri, cancellable, &error) && readHead(src, cancellable, &error);
        if (!answered) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                flow = GST_FLOW_FLUSHING;
            } else {
                GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not read %s.", uri),
                    ("%s", error ? error->message : "no reason given"));
            }
            g_clear_error(&error);
            closeConnection(src);
            break;
        }
        const int status = src->reader->status();
        const QByteArray location = src->reader->location();
        const bool redirect
            = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && !location.isEmpty();
        if (redirect && hop < MaxRedirects) {
            gchar* next = gst_uri_join_strings(uri, location.constData());
            closeConnection(src);
            g_free(uri);
            uri = next;
            if (!uri) {
                GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not follow a redirect."), (nullptr));
                break;
            }
            continue;
        }
        if (status < 200 || status > 299) {
            if (status == 404)
                GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("The server answered 404 for %s.", uri), (nullptr));
            else
                GST_ELEMENT_ERROR(src, RESOURCE, READ, ("The server answered %d for %s.", status, uri), (nullptr));
            closeConnection(src);
            break;
        }
        g_mutex_lock(&src->lock);
        g_free(src->finalUri);
        src->finalUri = g_strdup(uri);
        g_mutex_unlock(&src->lock);
        flow = GST_FLOW_OK;
        break;
    }
    g_object_unref(cancellable);
    g_free(uri);
    return flow;
}

GstFlowReturn create(GstPushSrc* push, GstBuffer** out)
{
    OstrelLoopbackHttpSrc* src = self(push);
    if (!src->connection) {
        const GstFlowReturn opened = openRequest(src);
        if (opened != GST_FLOW_OK)
            return opened;
    }
    HttpAnswerReader* reader = src->reader;
    while (!reader->hasBody()) {
        if (reader->state() == HttpAnswerReader::State::Complete)
            return GST_FLOW_EOS;
        if (reader->state() == HttpAnswerReader::State::Refused) {
            GST_ELEMENT_ERROR(src, RESOURCE, READ, ("The answer could not be read."), ("%s", reader->refusal()));
            return GST_FLOW_ERROR;
        }
        GError* error = nullptr;
        GCancellable* cancellable = takeCancellable(src);
        const bool read = !src->closedByServer && readMore(src, cancellable, &error);
        g_object_unref(cancellable);
        if (!read) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                // Part-read: a create() after the flush starts a new request.
                g_clear_error(&error);
                closeConnection(src);
                return GST_FLOW_FLUSHING;
            }
            GST_ELEMENT_ERROR(src, RESOURCE, READ, ("The answer ended early."),
                ("%s", error ? error->message : "the server closed the connection"));
            g_clear_error(&error);
            return GST_FLOW_ERROR;
        }
    }
    const QByteArray body = reader->takeBody();
    GstBuffer* buffer = gst_buffer_new_memdup(body.constData(), gsize(body.size()));
    GST_BUFFER_OFFSET(buffer) = guint64(src->bodyRead);
    src->bodyRead += body.size();
    *out = buffer;
    return GST_FLOW_OK;
}

gboolean start(GstBaseSrc* base)
{
    OstrelLoopbackHttpSrc* src = self(base);
    closeConnection(src);
    freshCancellable(src);
    return TRUE;
}

gboolean stop(GstBaseSrc* base)
{
    closeConnection(self(base));
    return TRUE;
}

gboolean unlock(GstBaseSrc* base)
{
    OstrelLoopbackHttpSrc* src = self(base);
    g_mutex_lock(&src->lock);
    g_cancellable_cancel(src->cancellable);
    g_mutex_unlock(&src->lock);
    return TRUE;
}

gboolean unlockStop(GstBaseSrc* base)
{
    freshCancellable(self(base));
    return TRUE;
}

gboolean isSeekable(GstBaseSrc*)
{
    return FALSE;
}

gboolean query(GstBaseSrc* base, GstQuery* query)
{
    OstrelLoopbackHttpSrc* src = self(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_URI) {
        g_mutex_lock(&src->lock);
        gst_query_set_uri(query, src->uri);
        if (src->finalUri && g_strcmp0(src->finalUri, src->uri) != 0)
            gst_query_set_uri_redirection(query, src->finalUri);
        g_mutex_unlock(&src->lock);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(ostrel_loopback_http_src_parent_class)->query(base, query);
}

bool setUri(OstrelLoopbackHttpSrc* src, const gchar* uri, GError** error)
{
    if (!httpScheme(uri, error))
        return false;
    g_mutex_lock(&src->lock);
    g_free(src->uri);
    src->uri = g_strdup(uri);
    g_clear_pointer(&src->finalUri, g_free);
    g_mutex_unlock(&src->lock);
    return true;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    if (id == PropLocation) {
        GError* error = nullptr;
        if (!setUri(self(object), g_value_get_string(value), &error)) {
            GST_WARNING_OBJECT(object, "location refused: %s", error->message);
            g_clear_error(&error);
        }
        return;
    }
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    if (id == PropLocation) {
        OstrelLoopbackHttpSrc* src = self(object);
        g_mutex_lock(&src->lock);
        g_value_set_string(value, src->uri);
        g_mutex_unlock(&src->lock);
        return;
    }
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void finalize(GObject* object)
{
    OstrelLoopbackHttpSrc* src = self(object);
    closeConnection(src);
    g_clear_object(&src->cancellable);
    g_free(src->uri);
    g_free(src->finalUri);
    g_mutex_clear(&src->lock);
    G_OBJECT_CLASS(ostrel_loopback_http_src_parent_class)->finalize(object);
}

GstURIType uriType(GType)
{
    return GST_URI_SRC;
}

const gchar* const* uriProtocols(GType)
{
    static const gchar* const protocols[] = { "http", "https", nullptr };
    return protocols;
}

gchar* uriGet(GstURIHandler* handler)
{
    OstrelLoopbackHttpSrc* src = self(handler);
    g_mutex_lock(&src->lock);
    gchar* uri = g_strdup(src->uri);
    g_mutex_unlock(&src->lock);
    return uri;
}

gboolean uriSet(GstURIHandler* handler, const gchar* uri, GError** error)
{
    return setUri(self(handler), uri, error);
}

} // namespace

static void ostrelLoopbackHttpSrcUriHandlerInit(gpointer iface, gpointer)
{
    auto* handler = static_cast<GstURIHandlerInterface*>(iface);
    handler->get_type = uriType;
    handler->get_protocols = uriProtocols;
    handler->get_uri = uriGet;
    handler->set_uri = uriSet;
}

static void ostrel_loopback_http_src_class_init(OstrelLoopbackHttpSrcClass* klass)
{
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;
    g_object_class_install_property(objectClass, PropLocation,
        g_param_spec_string("location", "Location", "The http:// URI on this machine's loopback address to read", nullptr,
            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &s_srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Loopback HTTP source", "Source/Network",
        "Reads http:// URIs on this machine's loopback address, one connection per request", "Ostrel");

    GstBaseSrcClass* baseClass = GST_BASE_SRC_CLASS(klass);
    baseClass->start = start;
    baseClass->stop = stop;
    baseClass->unlock = unlock;
    baseClass->unlock_stop = unlockStop;
    baseClass->is_seekable = isSeekable;
    baseClass->query = query;

    GST_PUSH_SRC_CLASS(klass)->create = create;
}

static void ostrel_loopback_http_src_init(OstrelLoopbackHttpSrc* src)
{
    g_mutex_init(&src->lock);
    src->uri = nullptr;
    src->finalUri = nullptr;
    src->cancellable = g_cancellable_new();
    src->connection = nullptr;
    src->reader = nullptr;
    src->deadline = 0;
    src->closedByServer = false;
    src->bodyRead = 0;
}

bool LoopbackHttpSource::registerElement()
{
    static const bool registered = gst_element_register(
        nullptr, ElementName, GST_RANK_PRIMARY + 100, ostrel_loopback_http_src_get_type());
    return registered;
}

int LoopbackHttpSource::requestsMade()
{
    return s_requests.load();
}
