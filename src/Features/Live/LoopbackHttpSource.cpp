#include "LoopbackHttpSource.h"

// GStreamer and GIO before Qt: GLib's headers use names Qt defines as macros ("signals").
#include <gio/gio.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstring>

#include <QUrl>

#include "Services/Go2rtcServerTrust.h"

namespace {

constexpr gsize MaxHeadBytes = 64 * 1024;
constexpr gint64 MaxBodyBytes = 64 * 1024 * 1024;
constexpr guint IdleTimeoutSeconds = 10;
constexpr int MaxRedirects = 5;
constexpr gsize ReadChunk = 64 * 1024;

std::atomic<int> s_requests { 0 };

bool isLoopbackHost(const gchar* host)
{
    if (!host)
        return false;
    if (g_ascii_strcasecmp(host, "localhost") == 0)
        return true;
    GInetAddress* address = g_inet_address_new_from_string(host);
    if (!address)
        return false;
    const bool loopback = g_inet_address_get_is_loopback(address);
    g_object_unref(address);
    return loopback;
}

// Whether `uri` is one this element may fetch: http, a loopback host, and go2rtc's port only while
// the server there is ours.
bool acceptable(const gchar* uri, GError** error)
{
    GstUri* parsed = uri ? gst_uri_from_string(uri) : nullptr;
    const bool http = parsed && g_strcmp0(gst_uri_get_scheme(parsed), "http") == 0;
    const bool loopback = parsed && isLoopbackHost(gst_uri_get_host(parsed));
    if (parsed)
        gst_uri_unref(parsed);
    if (!http || !loopback) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL,
            "only http:// on this machine's loopback address is fetched here");
        return false;
    }
    if (!Go2rtcServerTrust::allows(QUrl(QString::fromUtf8(uri)))) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_REFERENCE,
            "the server on this port is not the one the program started");
        return false;
    }
    return true;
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
    GByteArray* pending; // body bytes read together with the response head
    gint64 remaining; // body bytes still to come; -1 when the server did not say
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
    g_byte_array_set_size(src->pending, 0);
    src->remaining = -1;
    src->bodyRead = 0;
}

struct ResponseHead {
    int status = 0;
    gint64 contentLength = -1;
    gchar* location = nullptr;
};

// Reads up to the blank line ending the response head; body bytes read with it go to
// src->pending. Returns false with `error` set on a read error, a timeout, a head over the limit or
// one that is not HTTP.
bool readHead(OstrelLoopbackHttpSrc* src, GInputStream* input, GCancellable* cancellable, ResponseHead& head,
    GError** error)
{
    GByteArray* bytes = g_byte_array_new();
    guint8 chunk[4096];
    gssize headLength = -1;
    while (headLength < 0) {
        const gssize n = g_input_stream_read(input, chunk, sizeof chunk, cancellable, error);
        if (n < 0) {
            g_byte_array_unref(bytes);
            return false;
        }
        if (n == 0) {
            g_byte_array_unref(bytes);
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the server closed before its answer");
            return false;
        }
        const guint searchFrom = bytes->len >= 3 ? bytes->len - 3 : 0;
        g_byte_array_append(bytes, chunk, guint(n));
        for (guint i = searchFrom; i + 3 < bytes->len; ++i) {
            if (std::memcmp(bytes->data + i, "\r\n\r\n", 4) == 0) {
                headLength = gssize(i) + 4;
                break;
            }
        }
        if (headLength < 0 && bytes->len > MaxHeadBytes) {
            g_byte_array_unref(bytes);
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "the answer's head is over 64 KiB");
            return false;
        }
    }
    g_byte_array_append(src->pending, bytes->data + headLength, bytes->len - guint(headLength));
    gchar* text = g_strndup(reinterpret_cast<const gchar*>(bytes->data), gsize(headLength));
    g_byte_array_unref(bytes);

    gchar** lines = g_strsplit(text, "\r\n", -1);
    g_free(text);
    bool ok = false;
    if (lines[0] && g_str_has_prefix(lines[0], "HTTP/1.")) {
        const gchar* code = std::strchr(lines[0], ' ');
        head.status = code ? int(g_ascii_strtoll(code + 1, nullptr, 10)) : 0;
        ok = head.status >= 100 && head.status <= 599;
    }
    for (int i = 1; ok && lines[i] && *lines[i]; ++i) {
        const gchar* colon = std::strchr(lines[i], ':');
        if (!colon)
            continue;
        gchar* name = g_ascii_strdown(lines[i], colon - lines[i]);
        gchar* value = g_strstrip(g_strdup(colon + 1));
        if (std::strcmp(name, "content-length") == 0) {
            gchar* end = nullptr;
            const gint64 length = g_ascii_strtoll(value, &end, 10);
            if (end && *end == '\0' && length >= 0)
                head.contentLength = length;
        } else if (std::strcmp(name, "location") == 0) {
            g_free(head.location);
            head.location = g_strdup(value);
        }
        g_free(value);
        g_free(name);
    }
    g_strfreev(lines);
    if (!ok)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the answer is not HTTP");
    return ok;
}

// Connects to `uri` and sends the request. The connection is the element's on success.
bool sendRequest(OstrelLoopbackHttpSrc* src, const gchar* uri, GCancellable* cancellable, GError** error)
{
    if (!acceptable(uri, error))
        return false;
    GstUri* parsed = gst_uri_from_string(uri);
    const gchar* host = gst_uri_get_host(parsed);
    guint port = gst_uri_get_port(parsed);
    if (port == GST_URI_NO_PORT)
        port = 80;
    const bool named = g_ascii_strcasecmp(host, "localhost") == 0;
    GInetAddress* address = named ? g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4) : g_inet_address_new_from_string(host);
    GSocketAddress* socketAddress = g_inet_socket_address_new(address, guint16(port));
    g_object_unref(address);

    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, IdleTimeoutSeconds);
    // The server is on this machine: never through a proxy the session names (http_proxy).
    g_socket_client_set_enable_proxy(client, FALSE);
    src->connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(socketAddress), cancellable, error);
    g_object_unref(client);
    g_object_unref(socketAddress);
    if (!src->connection) {
        gst_uri_unref(parsed);
        return false;
    }
    ++s_requests;

    gchar* target = gst_uri_get_path_string(parsed);
    const gchar* query = gst_uri_get_query_string(parsed);
    gchar* hostHeader = gst_uri_get_port(parsed) == GST_URI_NO_PORT
        ? g_strdup(host)
        : g_strdup_printf(std::strchr(host, ':') ? "[%s]:%u" : "%s:%u", host, port);
    gchar* request = g_strdup_printf("GET %s%s%s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Ostrel\r\nAccept: */*\r\n"
                                     "Connection: close\r\n\r\n",
        target && *target ? target : "/", query ? "?" : "", query ? query : "", hostHeader);
    g_free(hostHeader);
    g_free(target);
    gst_uri_unref(parsed);
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(src->connection));
    const bool sent = g_output_stream_write_all(output, request, std::strlen(request), nullptr, cancellable, error);
    g_free(request);
    return sent;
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
        ResponseHead head;
        const bool answered = sendRequest(src, uri, cancellable, &error)
            && readHead(src, g_io_stream_get_input_stream(G_IO_STREAM(src->connection)), cancellable, head, &error);
        if (!answered) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                flow = GST_FLOW_FLUSHING;
            } else {
                GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not read %s.", uri),
                    ("%s", error ? error->message : "no reason given"));
            }
            g_clear_error(&error);
            closeConnection(src);
            g_free(head.location);
            break;
        }
        const bool redirect = (head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307
                                  || head.status == 308)
            && head.location;
        if (redirect && hop < MaxRedirects) {
            gchar* next = gst_uri_join_strings(uri, head.location);
            g_free(head.location);
            closeConnection(src);
            g_free(uri);
            uri = next;
            if (!uri) {
                GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not follow a redirect."), (nullptr));
                break;
            }
            continue;
        }
        g_free(head.location);
        if (head.status < 200 || head.status > 299) {
            if (head.status == 404)
                GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("The server answered 404 for %s.", uri), (nullptr));
            else
                GST_ELEMENT_ERROR(src, RESOURCE, READ, ("The server answered %d for %s.", head.status, uri), (nullptr));
            closeConnection(src);
            break;
        }
        if (head.contentLength > MaxBodyBytes) {
            GST_ELEMENT_ERROR(src, RESOURCE, READ, ("%s is over 64 MiB.", uri), (nullptr));
            closeConnection(src);
            break;
        }
        src->remaining = head.contentLength;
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
    if (src->remaining == 0)
        return GST_FLOW_EOS;

    gsize want = src->pending->len ? src->pending->len : ReadChunk;
    if (src->remaining > 0 && gint64(want) > src->remaining)
        want = gsize(src->remaining);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, want, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    gssize got = 0;
    GError* error = nullptr;
    if (src->pending->len) {
        std::memcpy(map.data, src->pending->data, want);
        g_byte_array_remove_range(src->pending, 0, guint(want));
        got = gssize(want);
    } else {
        GCancellable* cancellable = takeCancellable(src);
        got = g_input_stream_read(
            g_io_stream_get_input_stream(G_IO_STREAM(src->connection)), map.data, want, cancellable, &error);
        g_object_unref(cancellable);
    }
    gst_buffer_unmap(buffer, &map);

    if (got <= 0) {
        gst_buffer_unref(buffer);
        if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            // Part-read: a create() after the flush starts a new request.
            g_clear_error(&error);
            closeConnection(src);
            return GST_FLOW_FLUSHING;
        }
        if (got < 0 || src->remaining > 0) {
            GST_ELEMENT_ERROR(src, RESOURCE, READ, ("The answer ended early."),
                ("%s", error ? error->message : "the server closed the connection"));
            g_clear_error(&error);
            return GST_FLOW_ERROR;
        }
        return GST_FLOW_EOS; // read to the end of an answer of unstated length
    }
    if (src->bodyRead + got > MaxBodyBytes) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(src, RESOURCE, READ, ("The answer is over 64 MiB."), (nullptr));
        return GST_FLOW_ERROR;
    }
    gst_buffer_set_size(buffer, got);
    GST_BUFFER_OFFSET(buffer) = guint64(src->bodyRead);
    src->bodyRead += got;
    if (src->remaining > 0)
        src->remaining -= got;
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
    if (!acceptable(uri, error))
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
    g_byte_array_unref(src->pending);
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
    static const gchar* const protocols[] = { "http", nullptr };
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
        g_param_spec_string("location", "Location", "The http:// URI on a loopback address to read", nullptr,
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
    src->pending = g_byte_array_new();
    src->remaining = -1;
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
