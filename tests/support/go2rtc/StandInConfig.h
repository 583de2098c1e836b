#pragma once

#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QString>

// What the go2rtc stand-in takes from go2rtc.yaml: the API and RTSP listen addresses, the ffmpeg
// executable and the streams. Only this small part of YAML is understood: top-level sections,
// "key: value" lines under them, values plain, single- or double-quoted, and a stream source
// given either as a scalar or as a list whose first item is used.
struct StandInConfig
{
    QString apiListen = QStringLiteral(":1984");
    QString rtspListen = QStringLiteral(":8554");
    QString ffmpegPath = QStringLiteral("/usr/bin/ffmpeg");
    QList<std::pair<QString, QString>> streams; // id, source URL, in file order

    // The source of a stream, or empty when there is no stream of that id.
    QString source(const QString& id) const;

    static std::optional<StandInConfig> parse(const QByteArray& text, QString* error);
};

// A "host:port" listen address split up; an empty or wildcard host means loopback here, since the
// stand-in never listens beyond 127.0.0.1.
struct ListenAddress
{
    QString host;
    quint16 port = 0;
    bool enabled = false;

    static std::optional<ListenAddress> parse(const QString& text);
};
