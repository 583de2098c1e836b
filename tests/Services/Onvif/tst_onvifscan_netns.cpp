#include <QHash>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "FakeOnvifDevice.h"
#include "NetnsGuard.h"
#include "Services/Onvif/OnvifSubnetScan.h"

using namespace OnvifSubnetScan;

namespace {

QHostAddress loopback(int n)
{
    return QHostAddress(QStringLiteral("127.0.0.") + QString::number(n));
}

QString host(int n)
{
    return loopback(n).toString();
}

// Accepts connections and reads requests but never answers; counts hosts with an open request.
class SilentServers final : public QObject
{
public:
    bool listen(const QHostAddress& address, quint16 port)
    {
        auto* server = new QTcpServer(this);
        if (!server->listen(address, port))
            return false;
        const QString name = address.toString();
        connect(server, &QTcpServer::newConnection, this, [this, server, name] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, name] {
                    socket->readAll();
                    if (socket->property("counted").toBool())
                        return;
                    socket->setProperty("counted", true);
                    ++m_open[name];
                    requested.insert(name);
                    m_maxBusy = qMax(m_maxBusy, busy());
                });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket, name] {
                    if (socket->property("counted").toBool())
                        --m_open[name];
                    socket->deleteLater();
                });
            }
        });
        return true;
    }

    int busy() const
    {
        int count = 0;
        for (int open : m_open)
            count += open > 0 ? 1 : 0;
        return count;
    }

    int maxBusy() const { return m_maxBusy; }
    QSet<QString> requested;

private:
    QHash<QString, int> m_open;
    int m_maxBusy = 0;
};

FakeOnvifDevice::Response page(int status, const QByteArray& body, QList<QPair<QByteArray, QByteArray>> headers = {})
{
    FakeOnvifDevice::Response response;
    response.status = status;
    response.body = body;
    response.headers = std::move(headers);
    return response;
}

// A device that answers by path.
FakeOnvifDevice* device(QObject* parent, int n, quint16 port, QHash<QByteArray, FakeOnvifDevice::Response> byPath)
{
    auto* fake = new FakeOnvifDevice(parent);
    if (!fake->listen(loopback(n), port))
        return nullptr;
    fake->setHandler([byPath](const FakeOnvifDevice::Request& request) -> std::optional<FakeOnvifDevice::Response> {
        return byPath.value(request.path, page(404, "not found"));
    });
    return fake;
}

const QByteArray kDateTime = "<env:Envelope><env:Body><tds:GetSystemDateAndTimeResponse><tt:UTCDateTime/>"
                             "</tds:GetSystemDateAndTimeResponse></env:Body></env:Envelope>";

}

class TestOnvifScanNetns final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findsDevicesByPortPathAndVerdict();
    void keepsAtMost64ProbesInFlight();
};

void TestOnvifScanNetns::initTestCase()
{
    if (!inPrivateNetworkNamespace())
        QSKIP("binds port 80 on loopback addresses: runs only in a network namespace of its own");
}

void TestOnvifScanNetns::findsDevicesByPortPathAndVerdict()
{
    QObject servers;
    // .10: ONVIF at the first path on port 80.
    QVERIFY(device(&servers, 10, 80, { { "/onvif/device_service", page(200, kDateTime) } }));
    // .11: only the second path answers.
    QVERIFY(device(&servers, 11, 80, { { "/onvif/services", page(200, kDateTime) } }));
    // .12: port 80 is a web page; port 8000 demands Digest.
    QVERIFY(device(&servers, 12, 80, { { "/onvif/device_service", page(200, "<html>router</html>") } }));
    QVERIFY(device(&servers, 12, 8000,
        { { "/onvif/device_service", page(401, {}, { { "WWW-Authenticate", "Digest realm=\"x\"" } }) } }));
    // .13: accepts the connection but never answers.
    SilentServers silent;
    QVERIFY(silent.listen(loopback(13), 80));
    // .14: a redirect to a device is not followed.
    QVERIFY(device(&servers, 14, 80,
        { { "/onvif/device_service",
              page(302, "Envelope", { { "Location", "http://127.0.0.10/onvif/device_service" } }) },
            { "/onvif/services", page(403, "Fault") } }));
    // .15: a fault with status 500 counts.
    QVERIFY(
        device(&servers, 15, 8000, { { "/onvif/device_service", page(500, "<s:Envelope><s:Fault/></s:Envelope>") } }));

    QStringList hosts;
    for (int n = 2; n <= 40; ++n)
        hosts.append(host(n));

    QObject context;
    std::optional<QList<ScanHit>> hits;
    scanHosts(hosts, ScanOptions(), &context, [&](QList<ScanHit> result) { hits = result; });
    QTRY_VERIFY_WITH_TIMEOUT(hits.has_value(), 20000);

    QHash<QString, QString> found;
    for (const ScanHit& hit : *hits) {
        QVERIFY2(!found.contains(hit.host), qPrintable(hit.host));
        found.insert(hit.host, hit.url.toString());
    }
    const QHash<QString, QString> expected {
        { host(10), QStringLiteral("http://127.0.0.10/onvif/device_service") },
        { host(11), QStringLiteral("http://127.0.0.11/onvif/services") },
        { host(12), QStringLiteral("http://127.0.0.12:8000/onvif/device_service") },
        { host(15), QStringLiteral("http://127.0.0.15:8000/onvif/device_service") },
    };
    QCOMPARE(found, expected);
    QVERIFY(silent.requested.contains(host(13)));
}

void TestOnvifScanNetns::keepsAtMost64ProbesInFlight()
{
    // 70 hosts that accept and then keep every request waiting: the first 64 are asked at once,
    // the other six only when a slot frees up.
    SilentServers silent;
    QStringList hosts;
    for (int n = 100; n < 170; ++n) {
        QVERIFY(silent.listen(loopback(n), 80));
        hosts.append(host(n));
    }

    QObject context;
    std::optional<QList<ScanHit>> hits;
    ScanOptions options;
    scanHosts(hosts, options, &context, [&](QList<ScanHit> result) { hits = result; });
    QTRY_COMPARE(silent.busy(), 64);
    QTRY_VERIFY_WITH_TIMEOUT(hits.has_value(), 20000);
    QVERIFY(hits->isEmpty());
    QCOMPARE(silent.maxBusy(), 64);
    QCOMPARE(silent.requested.size(), 70);
}

QTEST_GUILESS_MAIN(TestOnvifScanNetns)
#include "tst_onvifscan_netns.moc"
