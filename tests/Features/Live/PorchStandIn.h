#pragma once

#include <memory>

#include <QMap>
#include <QString>
#include <QTest>

#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

// Starts the RTSP test camera and the go2rtc stand-in serving it as the stream "porch", with the
// stand-in's `environment` (its configuration is written into `home`). Fails the test when either
// does not start.
inline void startPorchStandIn(const TestHome& home, const QMap<QString, QString>& environment,
    std::unique_ptr<RtspTestCamera>& camera, std::unique_ptr<Go2rtcStandIn>& go2rtc)
{
    camera = std::make_unique<RtspTestCamera>();
    const QString url = camera->start();
    QVERIFY2(!url.isEmpty(), qPrintable(camera->errorString()));
    const QString config = home.home() + QStringLiteral("/go2rtc.yaml");
    QVERIFY(Go2rtcStandIn::writeConfig(config, { { QStringLiteral("porch"), url } }));
    go2rtc = std::make_unique<Go2rtcStandIn>();
    QVERIFY2(go2rtc->startDirect(config, environment), qPrintable(go2rtc->errorString()));
}
