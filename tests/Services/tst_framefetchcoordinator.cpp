#include <atomic>
#include <optional>

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include "Services/FixedHttpServer.h"
#include "Services/FrameFetchCoordinator.h"

namespace {

const QByteArray FrameA("\xFF\xD8\xAA", 3);
const QByteArray FrameB("\xFF\xD8\xBB", 3);

// One caller's view of a fetch: whether and what it was answered.
struct Outcome
{
    bool answered = false;
    std::optional<QByteArray> frame;
};

QByteArray sourceOf(const QByteArray& target)
{
    const qsizetype start = target.indexOf("src=") + 4;
    return target.mid(start, target.indexOf('&', start) - start);
}

}

class TestFrameFetchCoordinator final : public QObject
{
    Q_OBJECT

private slots:
    void callersWithinTheWindowShareOneRequest();
    void batchUsesTheLargestTimeout_data();
    void batchUsesTheLargestTimeout();
    void camerasAreIndependent();
    void callerDuringAFlightGetsItsOwnRequest();
    void batchUsesTheOpenersClient();
    void callerDestroyedWhileWaiting();
    void callersOnOtherThreadsJoinTheSameBatch();

private:
    static void fetch(FrameFetchCoordinator& coordinator, const QString& cameraId, const Go2rtcClient& client,
        double timeout, QObject* context, Outcome& outcome)
    {
        coordinator.fetch(cameraId, client, timeout, context, [&outcome](std::optional<QByteArray> jpeg) {
            QVERIFY(!outcome.answered);
            outcome.answered = true;
            outcome.frame = std::move(jpeg);
        });
    }
};

void TestFrameFetchCoordinator::callersWithinTheWindowShareOneRequest()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(FixedHttpServer::response(200, FrameA));
    const Go2rtcClient client(server.baseURL());
    FrameFetchCoordinator coordinator;
    Outcome first, second;

    QElapsedTimer clock;
    clock.start();
    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, this, first);
    fetch(coordinator, QStringLiteral("cam1"), client, 5.0, this, second);
    QVERIFY(!first.answered); // never answered from inside the call
    QTRY_VERIFY(first.answered && second.answered);
    QVERIFY(clock.elapsed() >= FrameFetchCoordinator::BatchWindowMs);
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(first.frame, std::optional<QByteArray>(FrameA));
    QCOMPARE(second.frame, first.frame);

    // Nothing is cached: the next call, right after, makes a new request.
    Outcome third;
    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, this, third);
    QTRY_VERIFY(third.answered);
    QCOMPARE(server.requestCount(), 2);
    QCOMPARE(third.frame, std::optional<QByteArray>(FrameA));
}

void TestFrameFetchCoordinator::batchUsesTheLargestTimeout_data()
{
    QTest::addColumn<double>("firstTimeout");
    QTest::addColumn<double>("laterTimeout");
    QTest::newRow("larger joins later") << 0.2 << 1.2;
    QTest::newRow("larger opens the batch") << 1.2 << 0.2;
}

void TestFrameFetchCoordinator::batchUsesTheLargestTimeout()
{
    QFETCH(double, firstTimeout);
    QFETCH(double, laterTimeout);

    FixedHttpServer silent; // accepts, never answers: each request ends by its own timeout
    QVERIFY(silent.listen());
    const Go2rtcClient client(silent.baseURL());
    FrameFetchCoordinator coordinator;
    Outcome first, later;

    QElapsedTimer clock;
    clock.start();
    fetch(coordinator, QStringLiteral("cam1"), client, firstTimeout, this, first);
    fetch(coordinator, QStringLiteral("cam1"), client, laterTimeout, this, later);
    QTRY_VERIFY_WITH_TIMEOUT(first.answered && later.answered, 10000);
    QVERIFY2(clock.elapsed() >= 1100, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(silent.requestCount(), 1);
    QVERIFY(!first.frame && !later.frame);
}

void TestFrameFetchCoordinator::camerasAreIndependent()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(FixedHttpServer::response(200, FrameA));
    const Go2rtcClient client(server.baseURL());
    FrameFetchCoordinator coordinator;
    Outcome front, back, front2;

    fetch(coordinator, QStringLiteral("front"), client, 2.0, this, front);
    fetch(coordinator, QStringLiteral("back"), client, 2.0, this, back);
    fetch(coordinator, QStringLiteral("front"), client, 2.0, this, front2);
    QTRY_VERIFY(front.answered && back.answered && front2.answered);
    QCOMPARE(server.requestCount(), 2);
    QList<QByteArray> sources = { sourceOf(server.targets().at(0)), sourceOf(server.targets().at(1)) };
    std::sort(sources.begin(), sources.end());
    QCOMPARE(sources, (QList<QByteArray> { "back", "front" }));
    QVERIFY(front.frame && back.frame && front2.frame);
}

void TestFrameFetchCoordinator::callerDuringAFlightGetsItsOwnRequest()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setDelay(300);
    server.setAnswer(FixedHttpServer::response(200, FrameA));
    const Go2rtcClient client(server.baseURL());
    FrameFetchCoordinator coordinator;
    Outcome early, late;

    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, this, early);
    QTRY_COMPARE(server.requestCount(), 1); // the first batch is in flight now
    server.setAnswer(FixedHttpServer::response(200, FrameB));
    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, this, late);
    QTRY_VERIFY(early.answered && late.answered);
    QCOMPARE(server.requestCount(), 2);
    QCOMPARE(early.frame, std::optional<QByteArray>(FrameA));
    QCOMPARE(late.frame, std::optional<QByteArray>(FrameB));
}

void TestFrameFetchCoordinator::batchUsesTheOpenersClient()
{
    FixedHttpServer opener, joiner;
    QVERIFY(opener.listen());
    QVERIFY(joiner.listen());
    opener.setAnswer(FixedHttpServer::response(200, FrameA));
    joiner.setAnswer(FixedHttpServer::response(200, FrameB));
    FrameFetchCoordinator coordinator;
    Outcome first, second;

    fetch(coordinator, QStringLiteral("cam1"), Go2rtcClient(opener.baseURL()), 2.0, this, first);
    fetch(coordinator, QStringLiteral("cam1"), Go2rtcClient(joiner.baseURL()), 2.0, this, second);
    QTRY_VERIFY(first.answered && second.answered);
    QCOMPARE(opener.requestCount(), 1);
    QCOMPARE(joiner.requestCount(), 0);
    QCOMPARE(second.frame, std::optional<QByteArray>(FrameA));
}

void TestFrameFetchCoordinator::callerDestroyedWhileWaiting()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setDelay(300);
    server.setAnswer(FixedHttpServer::response(200, FrameA));
    const Go2rtcClient client(server.baseURL());
    FrameFetchCoordinator coordinator;
    Outcome gone, goneInFlight, alive;

    // One caller leaves before the launch, another while the request is in flight.
    auto* shortLived = new QObject;
    auto* inFlight = new QObject;
    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, shortLived, gone);
    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, inFlight, goneInFlight);
    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, this, alive);
    delete shortLived;
    QTRY_COMPARE(server.requestCount(), 1);
    delete inFlight;

    QTRY_VERIFY(alive.answered);
    QCOMPARE(alive.frame, std::optional<QByteArray>(FrameA));
    QVERIFY(!gone.answered);
    QVERIFY(!goneInFlight.answered);
}

void TestFrameFetchCoordinator::callersOnOtherThreadsJoinTheSameBatch()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setDelay(50);
    server.setAnswer(FixedHttpServer::response(200, FrameA));
    const Go2rtcClient client(server.baseURL());
    FrameFetchCoordinator coordinator;

    QThread worker;
    worker.start();
    auto* workerContext = new QObject;
    workerContext->moveToThread(&worker);
    std::atomic<bool> workerAnswered = false;
    std::atomic<bool> answeredOnWorker = false;
    QByteArray workerFrame;

    // The worker's call hops to the coordinator's thread; the main caller, right after, opens the
    // batch that the worker's request then joins.
    QMetaObject::invokeMethod(
        workerContext,
        [&, workerContext] {
            coordinator.fetch(QStringLiteral("cam1"), client, 2.0, workerContext, [&](std::optional<QByteArray> jpeg) {
                answeredOnWorker = QThread::currentThread() == &worker;
                workerFrame = jpeg.value_or(QByteArray());
                workerAnswered = true;
            });
        },
        Qt::BlockingQueuedConnection);
    Outcome mainCaller;
    fetch(coordinator, QStringLiteral("cam1"), client, 2.0, this, mainCaller);

    QTRY_VERIFY(mainCaller.answered && workerAnswered.load());
    QVERIFY(answeredOnWorker.load());
    QCOMPARE(workerFrame, FrameA);
    QCOMPARE(server.requestCount(), 1);

    QMetaObject::invokeMethod(
        workerContext, [workerContext] { delete workerContext; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

QTEST_GUILESS_MAIN(TestFrameFetchCoordinator)
#include "tst_framefetchcoordinator.moc"
