#pragma once

#include <memory>

#include <QList>
#include <QString>

#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/EventRecord.h"
#include "Data/MediaRepository.h"
#include "FixedHttpServer.h"
#include "Runtime/MediaRows.h"
#include "Services/Go2rtcClient.h"
#include "support/TestHome.h"

// What the media services (snapshots, clips) need around them: a private home with the
// program's folders, its database file opened there, and a local HTTP server in go2rtc's place.
struct MediaServiceHome
{
    std::unique_ptr<TestHome> home;
    std::shared_ptr<DatabaseQueue> queue;
    std::unique_ptr<FixedHttpServer> server;

    // Empty when everything is up, else what failed.
    QString open()
    {
        home = std::make_unique<TestHome>();
        if (!OstrelPaths::ensureDirectories().ok())
            return QStringLiteral("cannot create the program's folders");
        auto opened = AppDatabase::openFile(home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
        if (!opened.ok())
            return opened.errorText();
        queue = opened.value();
        server = std::make_unique<FixedHttpServer>();
        if (!server->listen())
            return QStringLiteral("the HTTP server cannot listen");
        return {};
    }

    // The server first, the home last: nothing may still write into the folders it removes.
    void close()
    {
        server.reset();
        queue.reset();
        home.reset();
    }

    MediaRepository media() const { return MediaRepository(queue); }
    Go2rtcClient client() const { return Go2rtcClient(server->baseURL()); }

    // Every row of the events table, oldest first (none when they do not read back).
    QList<EventRecord> events() const
    {
        const auto read = MediaRows::eventRecords(*queue);
        return read ? read.value() : QList<EventRecord>();
    }
};
