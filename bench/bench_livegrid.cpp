// The live grid's refresh pass with large frames.
//
// A child process (this program with --serve) plays go2rtc's HTTP API: "api" answers at once and
// "api/frame.jpeg" answers a 1920 x 1080 JPEG for every camera. The grid itself runs here,
// offscreen, with the real view, view model, frame-fetch coordinator, decoder and widget publisher
// (into a temporary home).
//
// BENCH_DEBUG=1 prints each pass's UI-thread time split into the pass and the repaint after it.
//
// 1. 16 cameras, passes one after another: the UI thread's CPU time per pass (the pass plus the
//    repaint it causes; target < 4 ms), the whole pass's wall time, and, in separate passes with a
//    1 ms heartbeat timer on the UI thread, the longest stretch the UI thread was busy (target < 8 ms).
// 2. 8 cameras at the 2000 ms floor for 60 s: the CPU share of this process (target < 3 % of one core).
//
//    cmake --build build --target bench_livegrid && QT_QPA_PLATFORM=offscreen build/bench/bench_livegrid

#include <cstdio>
#include <ctime>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "Features/Live/LiveGridView.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Go2rtcClient.h"

#include "BenchSupport.h"

namespace {

using namespace BenchSupport;

QByteArray largeJpeg()
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1920, 1080);
    gradient.setColorAt(0, QColor(40, 90, 140));
    gradient.setColorAt(1, QColor(160, 120, 60));
    painter.fillRect(image.rect(), gradient);
    // Detail, so the JPEG has a camera-like size: 3000 small squares give about 190 KB, like a
    // 1080p frame from go2rtc; BENCH_DETAILS=20000 gives a harsh 650 KB.
    auto* random = QRandomGenerator::global();
    const int details
        = qEnvironmentVariableIntValue("BENCH_DETAILS") > 0 ? qEnvironmentVariableIntValue("BENCH_DETAILS") : 3000;
    for (int i = 0; i < details; ++i)
        painter.fillRect(
            QRect(random->bounded(1920), random->bounded(1080), 6, 6), QColor::fromRgb(random->generate()));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// The child: a minimal HTTP/1.1 server on 127.0.0.1 that closes each connection after one answer.
int serve()
{
    const QByteArray jpeg = qEnvironmentVariableIsSet("BENCH_SMALL")
        ? QByteArray::fromBase64(
            "/9j/4AAQSkZJRgABAQAAAQABAAD/"
            "2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/"
            "wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==")
        : largeJpeg();
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &jpeg] {
                const QByteArray request = socket->peek(8192);
                if (!request.contains("\r\n\r\n"))
                    return;
                socket->readAll();
                const bool frame = request.startsWith("GET /api/frame.jpeg");
                const QByteArray body = frame ? jpeg : QByteArrayLiteral("{\"version\":\"bench\"}");
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: " + QByteArray(frame ? "image/jpeg" : "application/json")
                    + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n");
                socket->write(body);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    std::printf("PORT %d %lld\n", int(server.serverPort()), qint64(jpeg.size()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::unique_ptr<LiveGridView> makeGrid(
    int count, const Go2rtcClient& client, FrameFetchCoordinator* coordinator, QList<CameraConfig>* cameras)
{
    for (int i = 0; i < count; ++i) {
        CameraConfig camera;
        camera.id = QStringLiteral("cam%1").arg(i + 1);
        camera.name = QStringLiteral("Câmera %1").arg(i + 1);
        camera.location = QStringLiteral("Casa");
        camera.icon = QStringLiteral("camera");
        cameras->append(camera);
    }
    LiveGridView::Bindings bindings;
    LiveGridViewModel::Sources& s = bindings.model;
    s.runtimeCameras = [cameras] { return *cameras; };
    s.refreshSnapshotMs = [] { return qint64(500); };
    s.cameraStatuses = [] { return QHash<QString, CameraStatus>(); };
    s.healthGo2rtcOnline = [] { return true; };
    s.apiReady = [] { return true; };
    s.bootstrapError = [] { return QString(); };
    s.isUp = [client, coordinator](QObject* context, std::function<void(bool)> done) {
        LiveGridViewModel::checkServer(client, coordinator, context, std::move(done));
    };
    // As the application's: fetched and decoded at the tile's size on the coordinator's thread.
    s.fetchImage = [client, coordinator](const QString& id, double timeout, QSize size, QObject* context,
                       std::function<void(QImage)> done) {
        LiveGridViewModel::fetchThroughCoordinator(coordinator, client, id, timeout, size, context, std::move(done));
    };
    s.publishTiles = &LiveGridViewModel::publishToWidget;
    s.logEvent = [](const QString&, const QString&) {};
    bindings.bootstrapError = [] { return QString(); };
    bindings.requestOnboarding = [] {};
    bindings.documentCameras = [cameras] { return *cameras; };
    auto view = std::make_unique<LiveGridView>(bindings);
    // The grid module of the expanded 920 x 520 panel.
    view->resize(700, 440);
    return view;
}

}

int main(int argc, char* argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0) {
        QCoreApplication app(argc, argv);
        return serve();
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QApplication app(argc, argv);

    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--serve") });
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    const QList<QByteArray> ready = server.readLine().trimmed().split(' ');
    const int port = ready.value(1).toInt();
    std::printf("frame: 1920 x 1080 JPEG of %lld bytes\n", ready.value(2).toLongLong());
    const Go2rtcClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    // The application's coordinator, on the thread it lives on there.
    FrameFetchCoordinator& coordinator = FrameFetchCoordinator::shared();

    // 1. Sixteen cameras, one pass after another.
    {
        QList<CameraConfig> cameras;
        auto view = makeGrid(16, client, &coordinator, &cameras);
        LiveGridViewModel* model = view->viewModel();
        // Shown without starting the loop: the passes are driven here.
        view->show();
        model->stopRefreshing();

        auto onePass = [&](double* uiMs, double* wallMs) {
            bool ended = false;
            QElapsedTimer wall;
            wall.start();
            const double cpuBefore = threadCpuMs();
            // A real event loop: spinning would put its own CPU time on the UI thread.
            QEventLoop loop;
            model->refresh([&] {
                ended = true;
                loop.quit();
            });
            if (!ended)
                loop.exec();
            const double wallEnd = double(wall.nsecsElapsed()) / 1e6;
            const double passCpu = threadCpuMs() - cpuBefore;
            // The repaint the new tiles cause.
            QCoreApplication::processEvents();
            if (qEnvironmentVariableIsSet("BENCH_DEBUG"))
                std::printf("pass %.2f ms, repaint %.2f ms\n", passCpu, threadCpuMs() - cpuBefore - passCpu);
            *uiMs = threadCpuMs() - cpuBefore;
            *wallMs = wallEnd;
            return model->onlineCount() == 16;
        };

        double ui = 0, wall = 0;
        onePass(&ui, &wall); // warm-up: connections, first decodes
        QList<double> uiTimes, wallTimes;
        for (int i = 0; i < 10; ++i) {
            if (!onePass(&ui, &wall)) {
                std::fprintf(stderr, "not every camera came online\n");
                return 1;
            }
            uiTimes.append(ui);
            wallTimes.append(wall);
        }

        // The longest stretch the UI thread was busy.
        UiStretchMeter meter;
        for (int i = 0; i < 5; ++i) {
            meter.start();
            onePass(&ui, &wall);
            meter.stop();
        }
        const double longest = meter.longest();

        std::sort(uiTimes.begin(), uiTimes.end());
        std::printf("16 cameras, 1920x1080 JPEG frames, 10 passes\n");
        std::printf(
            "  UI-thread CPU per pass: median %.2f ms, max %.2f ms (target < 4 ms)\n", median(uiTimes), uiTimes.last());
        std::printf("  longest UI-thread stretch over 5 passes: %.2f ms (target < 8 ms)\n", longest);
        std::printf("  whole pass (wall): median %.0f ms\n", median(wallTimes));
        std::fflush(stdout);
    }

    // 2. Eight cameras at the 2000 ms floor, for 60 seconds.
    {
        QList<CameraConfig> cameras;
        auto view = makeGrid(8, client, &coordinator, &cameras);
        view->show();
        spinUntil([&] { return view->viewModel()->onlineCount() == 8; }, 15000);
        const double cpuBefore = processCpuSeconds(QCoreApplication::applicationPid());
        QElapsedTimer clock;
        clock.start();
        int passes = 0;
        QObject::connect(view->viewModel(), &LiveGridViewModel::passFinished, view.get(), [&] { ++passes; });
        QEventLoop loop;
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = processCpuSeconds(QCoreApplication::applicationPid()) - cpuBefore;
        const double seconds = double(clock.elapsed()) / 1000.0;
        std::printf("8 cameras at the 2000 ms floor for %.0f s: %d passes, process CPU %.2f %% of one core "
                    "(target < 3 %%)\n",
            seconds, passes, 100.0 * cpu / seconds);
    }

    server.kill();
    server.waitForFinished();
    return 0;
}
