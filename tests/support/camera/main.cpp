// ostrel-test-camera: an RTSP camera for tests, served by gst-rtsp-server on 127.0.0.1.
//
//   ostrel-test-camera [--port N] [--path /stream] [--user U --password P] [--pattern N] [--size WxH]
//                      [--fps N] [--bitrate KBIT] [--clock-sei]
//
// Prints "READY rtsp://127.0.0.1:<port><path>" once it listens, or "FAILED <why>" when it cannot
// serve (a GStreamer element it needs is missing). SIGUSR1 toggles between the chosen picture and
// a very different one (for motion tests), for every client at once. SIGTERM and SIGINT end it.
// With --clock-sei every frame carries the wall-clock moment it was captured, in an SEI message of
// its own (see ClockSei), which a stream copy keeps.
//
// GStreamer's sources are attached to GLib's default main context, which is the one Qt's event
// dispatcher runs on the main thread, so QCoreApplication::exec() drives the server.

#include <csignal>
#include <cstdio>

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

namespace {

// The SEI "user data unregistered" message every frame carries with --clock-sei: this identifier,
// then the capture moment in milliseconds since 1970 (UTC) as 13 decimal digits. Neither holds a
// zero byte, so the message needs no emulation prevention and is found in a file as it stands.
constexpr char ClockSeiId[] = "OstrelWallClock!";

// Before the first picture slice of each access unit (one frame per buffer).
GstPadProbeReturn addClockSei(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    const QByteArray frame(reinterpret_cast<const char*>(map.data), qsizetype(map.size));
    gst_buffer_unmap(buffer, &map);
    // The capture moment: the buffer's running time (the encoder shifts its timestamps by a
    // segment of its own) on the pipeline clock, moved to the wall clock.
    qint64 capturedMs = g_get_real_time() / 1000;
    GstElement* element = gst_pad_get_parent_element(pad);
    GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (element && segmentEvent && GST_BUFFER_PTS_IS_VALID(buffer)) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(segmentEvent, &segment);
        const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        GstClock* clock = gst_element_get_clock(element);
        if (clock && running != GST_CLOCK_TIME_NONE) {
            const GstClockTime now = gst_clock_get_time(clock);
            const GstClockTime at = gst_element_get_base_time(element) + running;
            capturedMs -= (qint64(now) - qint64(at)) / 1000000;
        }
        if (clock)
            gst_object_unref(clock);
    }
    if (segmentEvent)
        gst_event_unref(segmentEvent);
    if (element)
        gst_object_unref(element);
    const QByteArray digits = QByteArray::number(capturedMs).rightJustified(13, '0');
    QByteArray sei("\x06\x05", 2);
    sei.append(char(sizeof(ClockSeiId) - 1 + digits.size()));
    sei.append(ClockSeiId, sizeof(ClockSeiId) - 1);
    sei.append(digits);
    sei.append('\x80');
    // The encoder gives a byte stream (start codes) or, as negotiated with the payloader, units
    // each after its 4-byte length.
    const bool byteStream
        = frame.startsWith(QByteArray("\x00\x00\x01", 3)) || frame.startsWith(QByteArray("\x00\x00\x00\x01", 4));
    qsizetype slice = -1;
    QByteArray unit;
    if (byteStream) {
        for (qsizetype i = 0; i + 3 < frame.size(); ++i) {
            if (frame.at(i) == 0 && frame.at(i + 1) == 0 && frame.at(i + 2) == 1) {
                const int type = frame.at(i + 3) & 0x1f;
                if (type == 1 || type == 5) {
                    slice = (i > 0 && frame.at(i - 1) == 0) ? i - 1 : i;
                    break;
                }
            }
        }
        unit = QByteArray("\x00\x00\x00\x01", 4) + sei;
    } else {
        for (qsizetype i = 0; i + 4 < frame.size();) {
            const quint32 length = (quint32(quint8(frame.at(i))) << 24) | (quint32(quint8(frame.at(i + 1))) << 16)
                | (quint32(quint8(frame.at(i + 2))) << 8) | quint32(quint8(frame.at(i + 3)));
            const int type = frame.at(i + 4) & 0x1f;
            if (type == 1 || type == 5) {
                slice = i;
                break;
            }
            i += 4 + qsizetype(length);
        }
        const quint32 length = quint32(sei.size());
        unit = QByteArray(1, char(length >> 24)) + char(length >> 16) + char(length >> 8) + char(length) + sei;
    }
    if (slice < 0)
        return GST_PAD_PROBE_OK;
    const QByteArray stamped = frame.left(slice) + unit + frame.mid(slice);
    GstBuffer* replacement = gst_buffer_new_memdup(stamped.constData(), gsize(stamped.size()));
    gst_buffer_copy_into(replacement, buffer,
        GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0, gsize(-1));
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_OK;
}

struct Camera
{
    bool clockSei = false;
    int basePattern = 0;
    bool changed = false;
    // The test source of every media that is running now (one per reader).
    QList<GstElement*> sources;

    int currentPattern() const
    {
        if (!changed)
            return basePattern;
        // Black against anything bright, white against black: a change no motion threshold misses.
        return basePattern == 2 ? 3 : 2;
    }

    void applyPattern()
    {
        for (GstElement* source : std::as_const(sources))
            g_object_set(source, "pattern", currentPattern(), nullptr);
    }
};

void onMediaUnprepared(GstRTSPMedia* media, gpointer data)
{
    auto* camera = static_cast<Camera*>(data);
    auto* source = static_cast<GstElement*>(g_object_get_data(G_OBJECT(media), "ostrel-source"));
    if (source && camera->sources.removeOne(source))
        gst_object_unref(source);
}

void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    auto* camera = static_cast<Camera*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name(GST_BIN(bin), "src");
    GstElement* encoder = camera->clockSei ? gst_bin_get_by_name(GST_BIN(bin), "enc") : nullptr;
    gst_object_unref(bin);
    if (encoder) {
        GstPad* pad = gst_element_get_static_pad(encoder, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, addClockSei, nullptr, nullptr);
        gst_object_unref(pad);
        gst_object_unref(encoder);
    }
    if (!source)
        return;
    g_object_set(source, "pattern", camera->currentPattern(), nullptr);
    camera->sources.append(source);
    g_object_set_data(G_OBJECT(media), "ostrel-source", source);
    g_signal_connect(media, "unprepared", G_CALLBACK(onMediaUnprepared), camera);
}

// Why the camera cannot serve, on standard error and as the "FAILED" line the test harness reads
// in place of "READY".
void failToStart(const char* why)
{
    std::fprintf(stderr, "ostrel-test-camera: %s\n", why);
    std::printf("FAILED %s\n", why);
    std::fflush(stdout);
}

gboolean onQuitSignal(gpointer)
{
    QCoreApplication::quit();
    return G_SOURCE_CONTINUE;
}

gboolean onChangePicture(gpointer data)
{
    auto* camera = static_cast<Camera*>(data);
    camera->changed = !camera->changed;
    camera->applyPattern();
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char* argv[])
{
    // The tests' shared plugin registry: a fresh HOME per test would mean a registry built anew at
    // every start. Under CTest it is set already, and only read.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY"))
        qputenv("GST_REGISTRY", OSTREL_TEST_GST_REGISTRY);
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostrel-test-camera"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("RTSP test camera (H.264 from videotestsrc) on 127.0.0.1"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("TCP port, 0 picks a free one"),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption pathOption(
        QStringLiteral("path"), QStringLiteral("mount path"), QStringLiteral("path"), QStringLiteral("/stream"));
    const QCommandLineOption userOption(
        QStringLiteral("user"), QStringLiteral("user for Basic auth"), QStringLiteral("user"));
    const QCommandLineOption passwordOption(
        QStringLiteral("password"), QStringLiteral("password for Basic auth"), QStringLiteral("password"));
    const QCommandLineOption patternOption(QStringLiteral("pattern"), QStringLiteral("videotestsrc pattern number"),
        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption sizeOption(
        QStringLiteral("size"), QStringLiteral("picture size WxH"), QStringLiteral("size"), QStringLiteral("320x240"));
    const QCommandLineOption fpsOption(QStringLiteral("fps"),
        QStringLiteral("frames per second (a key frame every second)"), QStringLiteral("n"), QStringLiteral("25"));
    const QCommandLineOption bitrateOption(QStringLiteral("bitrate"),
        QStringLiteral("H.264 bit rate in kbit/s (default: by picture size)"), QStringLiteral("kbit"));
    const QCommandLineOption clockSeiOption(
        QStringLiteral("clock-sei"), QStringLiteral("every frame carries its capture moment (SEI)"));
    parser.addOptions({ portOption, pathOption, userOption, passwordOption, patternOption, sizeOption, fpsOption,
        bitrateOption, clockSeiOption });
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    bool patternOk = false;
    Camera camera;
    camera.basePattern = parser.value(patternOption).toInt(&patternOk);
    camera.clockSei = parser.isSet(clockSeiOption);
    QString path = parser.value(pathOption);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    if (!portOk || port > 65535 || !patternOk || camera.basePattern < 0) {
        std::fprintf(stderr, "ostrel-test-camera: bad --port or --pattern\n");
        return 2;
    }
    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));
    const int width = size.value(0).toInt();
    const int height = size.value(1).toInt();
    if (size.size() != 2 || width < 16 || height < 16 || width > 3840 || height > 2160) {
        std::fprintf(stderr, "ostrel-test-camera: bad --size\n");
        return 2;
    }
    const int fps = parser.value(fpsOption).toInt();
    const int bitrate
        = parser.isSet(bitrateOption) ? parser.value(bitrateOption).toInt() : qMax(256, width * height / 450);
    if (fps < 1 || fps > 120 || bitrate < 16) {
        std::fprintf(stderr, "ostrel-test-camera: bad --fps or --bitrate\n");
        return 2;
    }
    if (parser.isSet(userOption) != parser.isSet(passwordOption)) {
        std::fprintf(stderr, "ostrel-test-camera: --user and --password go together\n");
        return 2;
    }
    const QByteArray dispatcher = QAbstractEventDispatcher::instance()->metaObject()->className();
    if (!dispatcher.contains("Glib")) {
        std::fprintf(stderr, "ostrel-test-camera: needs Qt's GLib event dispatcher (unset QT_NO_GLIB)\n");
        return 2;
    }

    // Small, slow and with a key frame every second, so a reader gets its first picture quickly
    // and several cameras cost little CPU. Only numbers go into the pipeline text.
    const QByteArray launch = "( videotestsrc name=src is-live=true"
                              " ! video/x-raw,format=I420,width="
        + QByteArray::number(width) + ",height=" + QByteArray::number(height) + ",framerate=" + QByteArray::number(fps)
        + "/1"
          " ! x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max="
        + QByteArray::number(fps) + " bitrate=" + QByteArray::number(bitrate)
        + " ! video/x-h264,profile=constrained-baseline"
          " ! rtph264pay name=pay0 pt=96 config-interval=1 )";
    // gst-rtsp-server builds a reader's pipeline only as the reader asks for it, and answers one
    // it cannot build (x264enc missing from the plugin registry, say) with a bare "503 Service
    // Unavailable". Built once here as it builds it, a missing element is named before the camera
    // says it is ready (the parser leaves such an element out and goes on).
    GError* launchError = nullptr;
    GstElement* trial = gst_parse_launch(launch.constData(), &launchError);
    const bool missing = g_error_matches(launchError, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT);
    if (trial)
        gst_object_unref(trial);
    if (!trial || missing) {
        failToStart(launchError ? launchError->message : "cannot build the pipeline");
        g_clear_error(&launchError);
        return 1;
    }
    g_clear_error(&launchError);

    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, QByteArray::number(port).constData());

    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch.constData());
    // One pipeline per reader: a shared live media is seeked back to zero when a reader joins,
    // which would make the timestamps of readers already watching jump backwards.
    gst_rtsp_media_factory_set_shared(factory, FALSE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigure), &camera);

    if (parser.isSet(userOption)) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
        gchar* basic = gst_rtsp_auth_make_basic(
            parser.value(userOption).toUtf8().constData(), parser.value(passwordOption).toUtf8().constData());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        // Without a default token an unauthenticated client is refused with 401.
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
        gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }

    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, path.toUtf8().constData(), factory);
    g_object_unref(mounts);

    GError* error = nullptr;
    GSource* serverSource = gst_rtsp_server_create_source(server, nullptr, &error);
    if (!serverSource) {
        std::fprintf(stderr, "ostrel-test-camera: cannot listen on 127.0.0.1:%u: %s\n", port,
            error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(server);
        return 1;
    }
    g_source_attach(serverSource, nullptr);

    g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
    g_unix_signal_add(SIGINT, onQuitSignal, nullptr);
    g_unix_signal_add(SIGUSR1, onChangePicture, &camera);

    std::printf("READY rtsp://127.0.0.1:%d%s\n", gst_rtsp_server_get_bound_port(server), path.toUtf8().constData());
    std::fflush(stdout);

    const int status = QCoreApplication::exec();

    g_source_destroy(serverSource);
    g_source_unref(serverSource);
    for (GstElement* source : std::as_const(camera.sources))
        gst_object_unref(source);
    camera.sources.clear();
    g_object_unref(server);
    return status;
}
