#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include "Data/AppDatabase.h"
#include "Features/Live/GridFakes.h"
#include "Features/Live/LiveGridViewModel.h"
#include "Runtime/MotionMonitor.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/TestHome.h"

namespace {

// A go2rtc look-alike on a free port, HTTP/1.1 with kept-alive connections: /api answers at once;
// frames are 1280 × 720 JPEGs (160 × 90 when asked with "width=160") held back `delayMs`, or a 500
// for the ids in `failing`. It counts the frame requests per camera, keeps the width each asked
// for ("" for none), and the most it had under way at once.
class CountingFrameServer final : public QTcpServer
{
public:
    QSet<QString> failing;
    int delayMs = 150;
    QHash<QString, int> requests;
    QHash<QString, QStringList> widths;
    int underWay = 0;
    int mostUnderWay = 0;

    CountingFrameServer()
        : m_jpeg(jpegBytes(1280, 720))
        , m_smallJpeg(jpegBytes(160, 90))
    {
        QVERIFY(listen(QHostAddress::LocalHost, 0));
    }
    QUrl baseURL() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(serverPort())); }
    int total() const
    {
        int sum = 0;
        for (int n : requests)
            sum += n;
        return sum;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto* buffer = new QByteArray;
        connect(socket, &QObject::destroyed, this, [buffer] { delete buffer; });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray target = buffer->left(buffer->indexOf("\r\n")).split(' ').value(1);
            buffer->remove(0, end + 4);
            answer(socket, QUrl(QString::fromLatin1(target)));
        });
    }

private:
    void answer(QTcpSocket* socket, const QUrl& target)
    {
        auto respond = [socket](const QByteArray& status, const QByteArray& body) {
            socket->write(
                "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
        if (target.path() != QLatin1String("/api/frame.jpeg"))
            return respond("200 OK", "{}");
        const QUrlQuery query(target);
        const QString id = query.queryItemValue(QStringLiteral("src"));
        const QString width = query.queryItemValue(QStringLiteral("width"));
        QVERIFY(width.isEmpty() || width == QLatin1String("160"));
        QVERIFY(query.hasQueryItem(QStringLiteral("_")));
        ++requests[id];
        widths[id].append(width);
        mostUnderWay = std::max(mostUnderWay, ++underWay);
        const QPointer<QTcpSocket> guarded(socket);
        const QByteArray& jpeg = width.isEmpty() ? m_jpeg : m_smallJpeg;
        QTimer::singleShot(delayMs, this, [this, guarded, respond, id, jpeg] {
            --underWay;
            if (!guarded)
                return;
            if (failing.contains(id))
                respond("500 Internal Server Error", "no frame");
            else
                respond("200 OK", jpeg);
        });
    }

    QByteArray m_jpeg;
    QByteArray m_smallJpeg;
};

const QString Full;
const QString Small = QStringLiteral("160");

}

// The grid and the motion monitor on one frame-fetch coordinator and a go2rtc look-alike: each
// frame is fetched once and decoded once, and both consumers get what they need from it.
class TestFramePath : public QObject
{
    Q_OBJECT

    TestHome m_home;

private slots:
    void gridAndMotionShareOneFrame()
    {
        CountingFrameServer server;
        server.failing = { QStringLiteral("e") };
        const Go2rtcClient client(server.baseURL());
        FrameFetchCoordinator coordinator;

        GridWorld world;
        for (const char* id : { "a", "b", "c", "d", "e" })
            world.cameras.append(gridCamera(QString::fromLatin1(id)));
        LiveGridViewModel::Sources sources = world.sources();
        sources.fetchImage
            = [&](const QString& id, double timeout, QSize size, QObject* context, std::function<void(QImage)> done) {
                  LiveGridViewModel::fetchThroughCoordinator(
                      &coordinator, client, id, timeout, size, context, std::move(done));
              };
        LiveGridViewModel grid(sources);
        grid.setFrameSize(QSize(320, 200));

        auto pass = [&] {
            bool ended = false;
            grid.refresh([&] { ended = true; });
            QVERIFY(QTest::qWaitFor([&] { return ended; }, 10000));
        };
        pass();
        // At most three frames under way, one request per camera.
        QCOMPARE(server.mostUnderWay, LiveGridViewModel::MaxConcurrentFetches);
        QCOMPARE(server.total(), 5);
        for (const LiveGridTile& tile : grid.tiles()) {
            if (tile.id == QStringLiteral("e")) {
                QVERIFY(tile.image.isNull());
                continue;
            }
            // Decoded on arrival at the tile's size, never the full frame.
            QVERIFY(!tile.image.isNull());
            QVERIFY(tile.image.width() >= 320 && tile.image.width() < 1280);
            QCOMPARE(tile.status, CameraStatus::Online);
        }
        // The offline rule: the second failure in a row turns "e" offline.
        pass();
        QCOMPARE(server.total(), 10);
        // The tiles need the full picture.
        QCOMPARE(server.widths.value(QStringLiteral("a")), QStringList({ Full, Full }));
        const auto e = std::find_if(grid.tiles().cbegin(), grid.tiles().cend(),
            [](const LiveGridTile& tile) { return tile.id == QStringLiteral("e"); });
        QCOMPARE(e->status, CameraStatus::Offline);
        QCOMPARE(e->failCount, 2);

        // The motion monitor right after the grid's pass takes the grid's frames: no request for
        // a camera the grid has just fetched, one for "e", which gave the grid nothing.
        auto db = AppDatabase::openFile(m_home.home() + QStringLiteral("/media.sqlite"));
        QVERIFY(db.ok());
        MotionMonitor::Dependencies deps;
        deps.go2rtc = client;
        deps.media = MediaRepository(db.value());
        deps.coordinator = &coordinator;
        deps.camerasProvider = [&] { return world.cameras; };
        MotionMonitor motion(std::move(deps));
        QSignalSpy ticked(&motion, &MotionMonitor::tickFinished);
        motion.tick();
        QVERIFY(ticked.wait(10000));
        QCOMPARE(server.requests.value(QStringLiteral("a")), 2);
        QCOMPARE(server.requests.value(QStringLiteral("d")), 2);
        QCOMPARE(server.requests.value(QStringLiteral("e")), 3);
        // With no tile waiting, motion asks go2rtc for a small frame: its samples need no more.
        QCOMPARE(server.widths.value(QStringLiteral("e")), QStringList({ Full, Full, Small }));

        // The same frame is never compared twice: the next motion pass asks go2rtc, for a small
        // frame, and compares it with the baseline taken from the grid's full one.
        motion.tick();
        QVERIFY(ticked.wait(10000));
        QCOMPARE(server.requests.value(QStringLiteral("a")), 3);
        QCOMPARE(server.widths.value(QStringLiteral("a")), QStringList({ Full, Full, Small }));

        // Motion alone, asked directly: the small frame gives the samples, and no image.
        std::optional<std::optional<FrameFetchCoordinator::Frame>> alone;
        FrameFetchCoordinator::Request lumaOnly;
        lumaOnly.timeout = 2.0;
        lumaOnly.luma = true;
        coordinator.fetchFrame(QStringLiteral("c"), client, lumaOnly, this,
            [&](std::optional<FrameFetchCoordinator::Frame> frame) { alone = frame; });
        QTRY_VERIFY(alone.has_value());
        QVERIFY(alone->has_value());
        QCOMPARE((*alone)->luma.size(), FrameFetchCoordinator::LumaWidth * FrameFetchCoordinator::LumaHeight);
        QVERIFY((*alone)->image.isNull());
        QCOMPARE(QImage::fromData((*alone)->jpeg).width(), FrameFetchCoordinator::SmallFrameWidth);
        QCOMPARE(server.widths.value(QStringLiteral("c")).last(), Small);

        // Asked together within the batch window, a tile and the motion monitor share one request
        // and one decode: the luma samples come from the tile's image.
        std::optional<std::optional<FrameFetchCoordinator::Frame>> forTile, forMotion;
        FrameFetchCoordinator::Request tileRequest;
        tileRequest.timeout = 5.0;
        tileRequest.imageSize = QSize(320, 200);
        FrameFetchCoordinator::Request motionRequest;
        motionRequest.timeout = 2.0;
        motionRequest.luma = true;
        coordinator.fetchFrame(QStringLiteral("b"), client, tileRequest, this,
            [&](std::optional<FrameFetchCoordinator::Frame> frame) { forTile = frame; });
        coordinator.fetchFrame(QStringLiteral("b"), client, motionRequest, this,
            [&](std::optional<FrameFetchCoordinator::Frame> frame) { forMotion = frame; });
        QTRY_VERIFY(forTile.has_value() && forMotion.has_value());
        QCOMPARE(server.requests.value(QStringLiteral("b")), 4);
        // The tile in the batch needs the full picture.
        QCOMPARE(server.widths.value(QStringLiteral("b")).last(), Full);
        QVERIFY(forTile->has_value() && forMotion->has_value());
        QCOMPARE((*forTile)->serial, (*forMotion)->serial);
        QCOMPARE((*forMotion)->luma.size(), FrameFetchCoordinator::LumaWidth * FrameFetchCoordinator::LumaHeight);
        QVERIFY(!(*forMotion)->image.isNull());
        QVERIFY((*forTile)->image.width() >= 320);

        // Likewise the bare bytes (the health monitor's probe) in a batch with motion: full size.
        std::optional<std::optional<QByteArray>> forProbe;
        std::optional<std::optional<FrameFetchCoordinator::Frame>> withProbe;
        coordinator.fetch(QStringLiteral("d"), client, 3.0, this,
            [&](std::optional<QByteArray> jpeg) { forProbe = jpeg; });
        coordinator.fetchFrame(QStringLiteral("d"), client, motionRequest, this,
            [&](std::optional<FrameFetchCoordinator::Frame> frame) { withProbe = frame; });
        QTRY_VERIFY(forProbe.has_value() && withProbe.has_value());
        QCOMPARE(server.widths.value(QStringLiteral("d")).last(), Full);
        QVERIFY(forProbe->has_value());
        QCOMPARE(QImage::fromData(**forProbe).width(), 1280);
        QCOMPARE((*withProbe)->luma.size(), FrameFetchCoordinator::LumaWidth * FrameFetchCoordinator::LumaHeight);
    }
};

QTEST_MAIN(TestFramePath)
#include "tst_framepath.moc"
