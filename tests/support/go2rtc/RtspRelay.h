#pragma once

#include <QList>
#include <QString>

#include "StandInConfig.h"

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GSource GSource;

// go2rtc's RTSP re-stream: rtsp://<rtsp listen>/<id> relays the stream's RTSP source (H.264),
// shared by all readers of one id. Served by gst-rtsp-server on GLib's default main context,
// which Qt's event loop runs.
class RtspRelay
{
public:
    RtspRelay() = default;
    ~RtspRelay();
    RtspRelay(const RtspRelay&) = delete;
    RtspRelay& operator=(const RtspRelay&) = delete;

    // Whether a reader's pipeline can be built; else `error` names what is missing ("no element
    // \"rtspsrc\""). gst-rtsp-server builds it only as a reader asks, and then answers a missing
    // element with a bare "503 Service Unavailable".
    static bool canBuild(QString* error);
    // Listens and mounts one path per stream. False with `error` set when it cannot listen.
    bool start(const ListenAddress& address, const QList<std::pair<QString, QString>>& streams, QString* error);
    quint16 port() const { return m_port; }

private:
    GstRTSPServer* m_server = nullptr;
    GSource* m_source = nullptr;
    quint16 m_port = 0;
};
