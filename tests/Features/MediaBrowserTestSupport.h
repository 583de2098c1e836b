#pragma once

#include <memory>

#include <QDir>
#include <QTest>

#include "Config/CameraConfig.h"
#include "Data/AppDatabase.h"
#include "support/TestHome.h"

// What the gallery and timeline tests share: cameras known only by id and name, and a media
// database of their own in the test's private home.
namespace MediaBrowserTestSupport {

inline CameraConfig namedCamera(const QString& id, const QString& name)
{
    CameraConfig camera;
    camera.id = id;
    camera.name = name;
    return camera;
}

// "ostrel.sqlite" in the home's application-support folder; null (with a test failure) when it
// cannot be opened.
inline std::shared_ptr<DatabaseQueue> openDatabase(const TestHome& home)
{
    QDir().mkpath(home.applicationSupport());
    auto db = AppDatabase::openFile(home.applicationSupport() + QStringLiteral("/ostrel.sqlite"));
    if (!db.ok()) {
        QTest::qFail(qPrintable(db.error().message()), __FILE__, __LINE__);
        return nullptr;
    }
    return db.value();
}

}
