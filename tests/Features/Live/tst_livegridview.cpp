/*
 * Checks the grid's widgets against fake sources, with no server or camera behind them. A typical
 * test fills the world of a Screen and calls build(), which shows the view and so starts its
 * refresh loop, then stops that loop so that only the test changes the tiles. It acts through
 * clicks, bus events or change notices and reads the result from the model, from child widgets
 * found by object name, or from grabbed pixels. The first few tests build tiles directly and need
 * no Screen.
 */
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "Common/EventBus.h"
#include "Features/Live/CameraTileView.h"
#include "Features/Live/GridFakes.h"
#include "Features/Live/LiveGridView.h"
#include "Runtime/RuntimeError.h"
#include "UI/NotchTheme.h"
#include "UI/SymbolIcons.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

// The panel's background behind the grid, so the screenshots look as on the panel.
class PanelHost final : public QWidget
{
public:
    // The layout makes content a child of this widget, which then deletes it. The margins take 14
    // pixels from each side, so the content ends up 28 smaller than size both ways; tests that
    // need an exact grid size add those 28 back.
    explicit PanelHost(QWidget* content, QSize size)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->addWidget(content);
        resize(size);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), NotchTheme::panelFill());
    }
};

QString savePng(QWidget* widget, const QString& name)
{
    const QString path = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    Screenshots::grabSettled(widget).save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

// One grid with everything its callbacks reach. The callbacks capture this, so a Screen has to
// stay where it is once build() has run. The host is declared after the world and the bus, so the
// view inside it is destroyed before them.
struct Screen
{
    GridWorld world;
    EventBus bus;
    int onboardingRequests = 0;
    QList<QString> pinned;
    // Owned by the host through its layout; null until build() has run.
    LiveGridView* view = nullptr;
    std::unique_ptr<PanelHost> host;

    // Shows the view at the end, and showing starts the refresh loop and opens the player of an
    // active camera. Whatever a test wants in place at that moment, such as cameras, statuses or a
    // start-up error, has to be set before this call.
    void build(QSize size = QSize(920 - 200, 468))
    {
        LiveGridView::Bindings bindings;
        bindings.model = world.sources();
        // Read through a callback and not copied, so a test can change the error later and have
        // the view ask again.
        bindings.bootstrapError = [this] { return world.bootstrapError; };
        bindings.requestOnboarding = [this] { ++onboardingRequests; };
        bindings.documentCameras = [this] { return document; };
        bindings.bus = &bus;
        view = new LiveGridView(bindings);
        view->setPinHandler([this](const CameraConfig& camera) { pinned.append(camera.id); });
        host = std::make_unique<PanelHost>(view, size);
        host->show();
    }

    QList<CameraConfig> document;
};

// Needs build() to have run and the view to have a widget of this object name. The colour is read
// from the widget's property and not from pixels, so it compares exactly, alpha included.
QColor dotColor(LiveGridView* view)
{
    return view->findChild<QWidget*>(QStringLiteral("statusDot"))->property("dotColor").value<QColor>();
}

QString labelText(LiveGridView* view, const char* name)
{
    return view->findChild<QLabel*>(QLatin1String(name))->text();
}

}

class TestLiveGridView : public QObject
{
    Q_OBJECT

    // Before any settings are read: QSettings keeps the first folder it was given for the process.
    TestHome m_home;

private slots:
    void placeholderSymbol_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("car") << QStringLiteral("car") << QStringLiteral("car.fill");
        QTest::newRow("sofa") << QStringLiteral("sofa") << QStringLiteral("sofa.fill");
        QTest::newRow("door") << QStringLiteral("door") << QStringLiteral("door.left.hand.closed");
        QTest::newRow("house") << QStringLiteral("house") << QStringLiteral("house.fill");
        QTest::newRow("camera") << QStringLiteral("camera") << QStringLiteral("video.fill");
        QTest::newRow("capital") << QStringLiteral("Door") << QStringLiteral("video.fill");
        QTest::newRow("empty") << QString() << QStringLiteral("video.fill");
    }

    // The icon name is matched exactly: "Door" with a capital gets the same symbol as an empty
    // name. The second check makes sure that a mapped symbol has artwork of its own; only
    // video.fill may come from the fallback source.
    void placeholderSymbol()
    {
        QFETCH(QString, icon);
        QFETCH(QString, symbol);
        QCOMPARE(CameraTileView::placeholderSymbol(icon), symbol);
        QVERIFY(
            SymbolIcons::sourceOf(symbol) != SymbolIcons::Source::Fallback || symbol == QLatin1String("video.fill"));
    }

    // Opening from the menu and a left click on the tile share one callback, so selects ends at 2:
    // one from the first action and one from the click. The second action raises pins alone.
    void tileMenuAndClick()
    {
        int selects = 0, pins = 0;
        LiveGridTile tile { QStringLiteral("a"), gridCamera(QStringLiteral("a")), QImage(), CameraStatus::Online, 0 };
        CameraTileView withPin(
            tile, [&] { ++selects; }, [&] { ++pins; });
        withPin.resize(240, 150);
        withPin.show();
        std::unique_ptr<QMenu> menu = withPin.createContextMenu();
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions()[0]->text(), QStringLiteral("Abrir player"));
        QCOMPARE(menu->actions()[1]->text(), QStringLiteral("Fixar (PiP)"));
        menu->actions()[0]->trigger();
        menu->actions()[1]->trigger();
        QTest::mouseClick(&withPin, Qt::LeftButton, {}, QPoint(120, 75));
        QCOMPARE(selects, 2);
        QCOMPARE(pins, 1);

        // Without a pin callback the menu has no pin entry at all, so code that uses the second
        // action has to supply one.
        CameraTileView withoutPin(tile, [&] { ++selects; });
        menu = withoutPin.createContextMenu();
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions()[0]->text(), QStringLiteral("Abrir player"));
    }

    // The tile's look: rounded corners, the caption, the dot colours, image and placeholder.
    void tileLook()
    {
        QWidget row;
        row.setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, NotchTheme::panelFill());
        row.setPalette(palette);
        // Room for three tiles of 232 with 8 pixels before, between and after them: they start at
        // x 8, 248 and 488, and the last ends 8 short of the 728 width.
        row.resize(3 * 232 + 32, 166);
        QImage frame(640, 360, QImage::Format_RGB32);
        frame.fill(QColor(0x3a, 0x6e, 0x8f));
        QPainter painter(&frame);
        painter.fillRect(QRect(0, 200, 640, 160), QColor(0x5a, 0x8f, 0x4e));
        // Painting has to be finished before the image is copied into the tiles below.
        painter.end();

        const QList<LiveGridTile> tiles = {
            { QStringLiteral("a"), gridCamera(QStringLiteral("a")), frame, CameraStatus::Online, 0 },
            { QStringLiteral("b"), gridCamera(QStringLiteral("b"), true, QStringLiteral("door")), QImage(),
                CameraStatus::Offline, 2 },
            { QStringLiteral("c"), gridCamera(QStringLiteral("c"), false, QStringLiteral("car")), QImage(),
                CameraStatus::Disabled, 0 },
        };
        QList<CameraTileView*> views;
        for (int i = 0; i < tiles.size(); ++i) {
            LiveGridTile tile = tiles[i];
            // The middle tile has no location, so the screenshot also shows a caption without one.
            if (i == 1)
                tile.camera.location.clear();
            // The row is the parent and deletes the tiles. The empty braces stand for the pin
            // callback, which this test leaves out.
            auto* view = new CameraTileView(
                tile, [] {}, {}, &row);
            view->setGeometry(8 + i * 240, 8, 232, 145);
            views.append(view);
        }
        row.show();
        // The positions used below are widget coordinates, which match the shot's pixels at a
        // device pixel ratio of 1.
        const QImage shot = row.grab().toImage();
        savePng(&row, QStringLiteral("tiles"));

        // The corner pixel of a tile is the panel, not the picture.
        const QColor corner = shot.pixelColor(8, 8);
        // The top of the test picture has red 58 and green 110, so a square corner would break
        // both limits.
        QVERIFY2(corner.red() < 30 && corner.green() < 30, qPrintable(corner.name()));
        // The dot colours: online accent, offline red, disabled grey.
        auto near = [](QColor a, QColor b) {
            return qAbs(a.red() - b.red()) < 40 && qAbs(a.green() - b.green()) < 40 && qAbs(a.blue() - b.blue()) < 40;
        };
        auto dotPixel = [&](int index) {
            const CameraTileView* view = views[index];
            // Search the dot's row for the most saturated pixel in the first 24 pixels.
            QColor best;
            // For a tile 145 high this covers y 105 to 136 and x 10 to 17. Brightness is added to
            // saturation so that the grey dot, which has almost no saturation, still wins over the
            // darker pixels around it.
            for (int y = view->height() - 40; y < view->height() - 8; ++y) {
                for (int x = 10; x < 18; ++x) {
                    const QColor c = shot.pixelColor(view->x() + x, view->y() + y);
                    if (!best.isValid() || c.saturation() + c.value() > best.saturation() + best.value())
                        best = c;
                }
            }
            return best;
        };
        QVERIFY2(near(dotPixel(0), NotchTheme::accent()), qPrintable(dotPixel(0).name()));
        QVERIFY2(dotPixel(1).red() > 150 && dotPixel(1).green() < 110, qPrintable(dotPixel(1).name()));
        // Low saturation alone would also fit a dark background pixel; the lower limit on
        // brightness rules that out.
        QVERIFY2(dotPixel(2).saturation() < 40 && dotPixel(2).value() > 70, qPrintable(dotPixel(2).name()));
    }

    // Which dot and label the status bar shows.
    void statusRule_data()
    {
        QTest::addColumn<bool>("up");
        QTest::addColumn<int>("onlineCameras");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("dot");
        QTest::newRow("server down") << false << 3 << QStringLiteral("Streaming offline")
                                     << QStringLiteral("3/3 online") << QStringLiteral("red");
        QTest::newRow("up, one of three")
            << true << 1 << QStringLiteral("Streaming") << QStringLiteral("1/3 online") << QStringLiteral("accent");
        QTest::newRow("up, none online") << true << 0 << QStringLiteral("Servidor OK · câmera offline")
                                         << QStringLiteral("0/3 online") << QStringLiteral("orange");
    }

    void statusRule()
    {
        QFETCH(bool, up);
        QFETCH(int, onlineCameras);
        QFETCH(QString, label);
        QFETCH(QString, count);
        QFETCH(QString, dot);

        Screen screen;
        for (int i = 0; i < 3; ++i) {
            const QString id = QStringLiteral("cam%1").arg(i);
            screen.world.cameras.append(gridCamera(id));
            // The first onlineCameras ids are online and the rest offline; with 1, cam0 is online
            // while cam1 and cam2 are not.
            screen.world.statuses[id] = i < onlineCameras ? CameraStatus::Online : CameraStatus::Offline;
        }
        // The header may follow the health monitor, the supervisor's readiness or a pass's own
        // question. All three get the same value here, so the expected label does not depend on
        // which one is consulted.
        screen.world.healthOnline = up;
        screen.world.apiReady = up;
        screen.world.up = up;
        screen.build();
        // Nothing fetched: the tiles keep the health monitor's statuses.
        screen.view->viewModel()->stopRefreshing();
        screen.view->viewModel()->rebuildTiles();
        QCOMPARE(labelText(screen.view, "serverLabel"), label);
        QCOMPARE(labelText(screen.view, "countLabel"), count);
        const QColor expected = dot == QLatin1String("red") ? SystemColors::withOpacity(SystemColors::red(), 0.85)
            : dot == QLatin1String("accent")                ? NotchTheme::accent()
                                                            : SystemColors::withOpacity(SystemColors::orange(), 0.9);
        QCOMPARE(dotColor(screen.view), expected);
        // With cameras present and no start-up error, neither the message nor the empty state has
        // a reason to show.
        QVERIFY(!screen.view->findChild<QLabel*>(QStringLiteral("messageLabel"))->isVisible());
        QVERIFY(!screen.view->findChild<QWidget*>(QStringLiteral("emptyState"))->isVisible());
    }

    void startupErrorInStatusBar()
    {
        Screen screen;
        screen.world.cameras = { gridCamera(QStringLiteral("a")) };
        screen.world.bootstrapError = QStringLiteral("go2rtc não respondeu em 5 segundos.");
        screen.build();
        screen.view->viewModel()->stopRefreshing();
        auto* message = screen.view->findChild<QLabel*>(QStringLiteral("messageLabel"));
        QVERIFY(message->isVisible());
        QCOMPARE(message->text(), screen.world.bootstrapError);
        QCOMPARE(message->palette().color(QPalette::WindowText), SystemColors::orange());
        // The message keeps to one line, so its full text has to be available in the tooltip.
        QVERIFY(!message->wordWrap());
        QCOMPARE(message->toolTip(), screen.world.bootstrapError);
    }

    // A start-up error names cameras, whose names come from outside: shown as written, in the
    // line and in its tooltip.
    void startupErrorWithMarkupIsPlainText()
    {
        Screen screen;
        screen.world.cameras = { gridCamera(QStringLiteral("a")) };
        screen.world.bootstrapError
            = QStringLiteral("Senha RTSP não encontrada para <b>Garagem</b> & <img src=/usr/share/x.png>.");
        screen.build();
        screen.view->viewModel()->stopRefreshing();
        auto* message = screen.view->findChild<QLabel*>(QStringLiteral("messageLabel"));
        QCOMPARE(message->textFormat(), Qt::PlainText);
        // Qt shows a tooltip as rich text when it looks like markup, so the tooltip is read back
        // here the same way. Unescaped, the tags would be taken as formatting and be missing from
        // the plain text, and the comparison would fail.
        QTextDocument tooltip;
        tooltip.setHtml(message->toolTip());
        QCOMPARE(tooltip.toPlainText(), screen.world.bootstrapError);
    }

    // A message longer than the row (what to do when go2rtc is missing) ends in "…" inside the
    // grid's column, the whole text in its tooltip.
    void longStartupErrorIsCutWithAnEllipsis()
    {
        Screen screen;
        screen.world.cameras = { gridCamera(QStringLiteral("a")) };
        // The text includes the folder path, which helps to make it longer than the row.
        screen.world.bootstrapError = RuntimeError::go2rtcMissingText(QStringLiteral("/home/ana/.local/share/Ostrel/Binaries"));
        screen.build();
        screen.view->viewModel()->stopRefreshing();
        // Lets pending layout work finish, so that the label has its final width before its text
        // and geometry are read.
        QCoreApplication::processEvents();
        auto* message = screen.view->findChild<QLabel*>(QStringLiteral("messageLabel"));
        auto* bar = screen.view->findChild<QWidget*>(QStringLiteral("statusBar"));
        QVERIFY(message->isVisible());
        QVERIFY2(message->text().endsWith(QStringLiteral("…")), qPrintable(message->text()));
        // The cut is made at the end, so the start of the message, which says what went wrong,
        // stays readable.
        QVERIFY(message->text().startsWith(QStringLiteral("go2rtc não encontrado: o streaming")));
        QCOMPARE(message->toolTip(), screen.world.bootstrapError);
        QVERIFY(message->geometry().right() <= bar->width());
        savePng(screen.host.get(), QStringLiteral("grid-long-error"));
    }

    // With no cameras, the empty state replaces the status bar, so the start-up error needs a
    // label of its own there.
    void emptyState()
    {
        Screen screen;
        screen.world.bootstrapError = QStringLiteral("Não foi possível iniciar o go2rtc.");
        screen.build();
        // Passes at once if the loop is not running; otherwise it waits until the first pass has
        // asked whether the server is up.
        QTRY_VERIFY(!screen.view->viewModel()->isRefreshing() || screen.world.isUpCalls > 0);
        QVERIFY(screen.view->findChild<QWidget*>(QStringLiteral("emptyState"))->isVisible());
        QVERIFY(!screen.view->findChild<QWidget*>(QStringLiteral("statusBar"))->isVisible());
        auto* error = screen.view->findChild<QLabel*>(QStringLiteral("emptyError"));
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), screen.world.bootstrapError);
        savePng(screen.host.get(), QStringLiteral("grid-empty"));

        auto* button = screen.view->findChild<QPushButton*>(QStringLiteral("setupButton"));
        QCOMPARE(button->text(), QStringLiteral("Configurar câmera"));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(screen.onboardingRequests, 1);

        // Without an error the line is gone.
        screen.world.bootstrapError.clear();
        // Clearing the text in the world does not notify the view; this call makes it read the
        // error again.
        screen.view->bootstrapErrorDidChange();
        QVERIFY(!error->isVisible());
    }

    void sevenCamerasInThreeColumns()
    {
        Screen screen;
        for (int i = 0; i < 7; ++i)
            screen.world.cameras.append(gridCamera(QStringLiteral("cam%1").arg(i)));
        // The 28 makes up for the host's margins, leaving the view exactly 700 x 440.
        screen.build(QSize(700 + 28, 440 + 28));
        screen.view->viewModel()->stopRefreshing();
        QCOMPARE(screen.view->size(), QSize(700, 440));
        const QList<CameraTileView*> tiles = screen.view->tileViews();
        QCOMPARE(tiles.size(), 7);
        // Tiles fill the rows from left to right: 0, 1 and 2 share the first row, and 3 begins the
        // second under tile 0.
        QCOMPARE(tiles[1]->y(), tiles[0]->y());
        QCOMPARE(tiles[2]->y(), tiles[0]->y());
        QVERIFY(tiles[3]->y() > tiles[0]->y());
        QCOMPARE(tiles[3]->x(), tiles[0]->x());
        for (CameraTileView* tile : tiles)
            QVERIFY(tile->height() >= LiveGridView::MinimumTileHeight);
        // Width and height are whole pixels, so the ratio can only come close to 1.6.
        QVERIFY(qAbs(double(tiles[0]->width()) / tiles[0]->height() - 1.6) < 0.02);
    }

    // Every row the layout rule chose is on screen: two cameras stacked in one column both show,
    // each tile 1.6 : 1 fitted into its cell.
    void everyRowFits_data()
    {
        QTest::addColumn<int>("count");
        for (const int count : { 2, 3, 4, 6, 9 })
            QTest::newRow(qPrintable(QString::number(count))) << count;
    }

    void everyRowFits()
    {
        QFETCH(int, count);
        Screen screen;
        for (int i = 0; i < count; ++i)
            screen.world.cameras.append(gridCamera(QStringLiteral("cam%1").arg(i)));
        screen.build(QSize(700 + 28, 440 + 28));
        screen.view->viewModel()->stopRefreshing();
        const QList<CameraTileView*> tiles = screen.view->tileViews();
        QCOMPARE(tiles.size(), count);
        // The parent's own rectangle is in the coordinates that the tiles' geometry uses, so the
        // two can be compared directly.
        const QRect grid = tiles[0]->parentWidget()->rect();
        for (CameraTileView* tile : tiles) {
            QVERIFY2(grid.contains(tile->geometry()),
                qPrintable(QStringLiteral("tile %1,%2 %3x%4 outside %5x%6")
                               .arg(tile->x())
                               .arg(tile->y())
                               .arg(tile->width())
                               .arg(tile->height())
                               .arg(grid.width())
                               .arg(grid.height())));
            // Rounding weighs more on small tiles: one pixel of width on a tile 100 high already
            // moves the ratio by 0.01.
            QVERIFY(qAbs(double(tile->width()) / tile->height() - 1.6) < 0.03);
        }
    }

    // A camera id is looked up among the tiles first and then in the document. An id found in
    // neither, a value that is not a string and a missing key all leave the player closed.
    void openCameraRule_data()
    {
        QTest::addColumn<QVariant>("cameraId");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<bool>("openedEnabled");
        // A tile's camera is the runtime copy, paused here.
        QTest::newRow("tile") << QVariant(QStringLiteral("a")) << QStringLiteral("a") << false;
        QTest::newRow("document only") << QVariant(QStringLiteral("new")) << QStringLiteral("new") << true;
        QTest::newRow("unknown") << QVariant(QStringLiteral("nope")) << QString() << false;
        QTest::newRow("not a string") << QVariant(42) << QString() << false;
        QTest::newRow("missing") << QVariant() << QString() << false;
    }

    void openCameraRule()
    {
        QFETCH(QVariant, cameraId);
        QFETCH(QString, opened);
        QFETCH(bool, openedEnabled);

        Screen screen;
        screen.world.cameras = { gridCamera(QStringLiteral("a"), false) };
        // Camera a is enabled here but paused in the world, so the enabled flag of the opened
        // camera tells which of the two copies was used.
        screen.document = { gridCamera(QStringLiteral("a")), gridCamera(QStringLiteral("new")) };
        screen.build();
        screen.view->viewModel()->stopRefreshing();
        QVariantMap info;
        // An invalid variant stands for a message without the key, so nothing is inserted for it.
        if (cameraId.isValid())
            info.insert(QStringLiteral("cameraId"), cameraId);
        // The selection is read on the next line without running the event loop, so the bus has to
        // deliver before post() returns.
        screen.bus.post(EventNames::OpenCamera, info);
        const auto selected = screen.view->viewModel()->selectedCamera();
        if (opened.isEmpty()) {
            QVERIFY(!selected);
            QVERIFY(!screen.view->playerWidget());
            return;
        }
        QVERIFY(selected);
        QCOMPARE(selected->id, opened);
        QCOMPARE(selected->enabled, openedEnabled);
        QVERIFY(screen.view->playerWidget());
        QVERIFY(screen.view->playerWidget()->isVisible());
    }

    // Opens and closes the player in each way the view offers, and checks at the end that each
    // opening and closing was reported exactly once and in order.
    void playerLayer()
    {
        Screen screen;
        for (int i = 0; i < 3; ++i)
            screen.world.cameras.append(gridCamera(QStringLiteral("cam%1").arg(i)));
        screen.build();
        screen.view->viewModel()->stopRefreshing();
        // The brightest pixel of the status bar, before and after the backdrop covers it.
        auto statusBarBrightness = [&] {
            // Grabbing the view draws its children too, so a backdrop lying over the status bar
            // darkens these pixels.
            const QImage shot = screen.view->grab(QRect(0, 0, 200, 16)).toImage();
            int brightest = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x)
                    brightest = std::max(brightest, shot.pixelColor(x, y).value());
            return brightest;
        };
        const int before = statusBarBrightness();
        QTest::mouseClick(screen.view->tileViews()[1], Qt::LeftButton);
        // The brightest pixel has to lose more than 40 percent: from 200 it must fall below 120.
        QVERIFY2(statusBarBrightness() < before * 0.6, qPrintable(QString::number(before)));
        QWidget* player = screen.view->playerWidget();
        QVERIFY(player);
        QCOMPARE(screen.view->viewModel()->selectedCamera()->id, QStringLiteral("cam1"));
        QCOMPARE(screen.world.activeCamera.cameraId(), std::optional(QStringLiteral("cam1")));
        // The player leaves 20 pixels of backdrop on each side. At the default size the view is
        // 692 x 440, which makes the player 652 x 400.
        QCOMPARE(player->geometry(), screen.view->rect().adjusted(20, 20, -20, -20));
        savePng(screen.host.get(), QStringLiteral("grid-player"));

        // A click inside the player does not close it; the backdrop does.
        QWidget* layer = screen.view->findChild<QWidget*>(QStringLiteral("playerLayer"));
        // QTest delivers the click to the layer itself and not to the player lying on it, so the
        // layer has to tell from the position that the point is inside the player.
        QTest::mouseClick(layer, Qt::LeftButton, {}, player->geometry().center());
        QVERIFY(screen.view->viewModel()->selectedCamera());
        // The point 5, 5 lies in the 20 pixel border around the player.
        QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!screen.view->viewModel()->selectedCamera());
        QVERIFY(!layer->isVisible());

        // The player's own close control does the same.
        screen.bus.post(EventNames::OpenCamera, { { QStringLiteral("cameraId"), QStringLiteral("cam2") } });
        QVERIFY(screen.view->playerWidget());
        auto* close = screen.view->playerWidget()->findChild<QAbstractButton*>(QStringLiteral("close"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!screen.view->viewModel()->selectedCamera());
        QVERIFY(!screen.world.activeCamera.cameraId());
        // The click inside the player must add no event, and the player opened through the bus is
        // reported like the one opened by a click.
        const QList<QPair<QString, QString>> events = {
            { QStringLiteral("player_opened"), QStringLiteral("cam1") },
            { QStringLiteral("player_closed"), QStringLiteral("cam1") },
            { QStringLiteral("player_opened"), QStringLiteral("cam2") },
            { QStringLiteral("player_closed"), QStringLiteral("cam2") },
        };
        QCOMPARE(screen.world.events, events);
    }

    // Shown again after a collapse with a player open: the active camera's player opens.
    void showingOpensTheActiveCamera()
    {
        Screen screen;
        screen.world.cameras = { gridCamera(QStringLiteral("a")), gridCamera(QStringLiteral("b")) };
        // Set before build(), because the active camera is looked up when the view is shown.
        screen.world.activeCamera.setCameraId(QStringLiteral("b"));
        screen.build();
        QVERIFY(screen.view->viewModel()->isRefreshing());
        QCOMPARE(screen.view->viewModel()->selectedCamera()->id, QStringLiteral("b"));
        // Hiding the host hides the view with it, which stops the loop but keeps the selection for
        // the next time it is shown.
        screen.host->hide();
        QVERIFY(!screen.view->viewModel()->isRefreshing());
        // Hiding does not close the player.
        QCOMPARE(screen.world.activeCamera.cameraId(), std::optional(QStringLiteral("b")));
    }

    void reactsToDocumentAndPrivacy()
    {
        Screen screen;
        screen.world.cameras = { gridCamera(QStringLiteral("a")) };
        screen.build();
        // With the loop stopped, the changes below can reach the tiles only through the two
        // notices under test.
        screen.view->viewModel()->stopRefreshing();
        screen.world.cameras.append(gridCamera(QStringLiteral("b")));
        screen.view->documentDidChange();
        QCOMPARE(screen.view->tileViews().size(), 2);
        screen.world.cameras[1].enabled = false;
        // The event carries no data: the view reads the cameras again and finds the second one
        // paused.
        screen.bus.post(EventNames::PrivacyPolicyDidChange);
        QCOMPARE(screen.view->viewModel()->tiles()[1].status, CameraStatus::Disabled);
        // The model and the tile widget are checked separately, since a widget left with its old
        // tile would still show the camera as active.
        QCOMPARE(screen.view->tileViews()[1]->tile().status, CameraStatus::Disabled);
    }

    void pinCallsTheHook()
    {
        Screen screen;
        screen.world.cameras = { gridCamera(QStringLiteral("a")) };
        screen.build();
        // The pin entry is there because build() set a pin handler on the view. Triggering it has
        // to pass on the camera of this very tile, which the handler records by id.
        std::unique_ptr<QMenu> menu = screen.view->tileViews()[0]->createContextMenu();
        QCOMPARE(menu->actions().size(), 2);
        menu->actions()[1]->trigger();
        QCOMPARE(screen.pinned, QList<QString> { QStringLiteral("a") });
    }
};

QTEST_MAIN(TestLiveGridView)
#include "tst_livegridview.moc"
