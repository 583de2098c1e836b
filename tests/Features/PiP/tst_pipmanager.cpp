#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "Features/PiP/SilentSurface.h"
#include "Features/PiP/PiPManager.h"
#include "Features/PiP/PiPWindowController.h"
#include "Runtime/FakePowerPolicy.h"
#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

CameraConfig cameraConfig(const QString& id)
{
    CameraConfig camera;
    camera.id = id;
    camera.name = QStringLiteral("Câmera ") + id;
    return camera;
}

}

class TestPiPManager final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void restoredFrame_data();
    void restoredFrame();
    void initialFrame_data();
    void initialFrame();
    void onScreen_data();
    void onScreen();
    void presentOpensOneWindowPerCamera();
    void everyCloseSavesAndReportsOnce();
    void closeAllSavesEveryFrame();
    void pauseOnLock_data();
    void pauseOnLock();
    void newWindowStartsMuted();

private:
    std::optional<TestHome> m_home;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<FakePowerPolicy> m_power;
    std::unique_ptr<PiPManager> m_manager;
};

void TestPiPManager::init()
{
    m_home.emplace();
    m_settings = std::make_unique<QSettings>(m_home->home() + QStringLiteral("/pip.conf"), QSettings::IniFormat);
    m_power = std::make_unique<FakePowerPolicy>();
    m_manager = std::make_unique<PiPManager>(&m_power->policy, m_settings.get(), silentStreams(&m_power->policy));
}

void TestPiPManager::cleanup()
{
    m_manager.reset();
    m_power.reset();
    m_settings.reset();
    m_home.reset();
}

void TestPiPManager::restoredFrame_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QRect>("frame"); // null: none
    const QVariantMap good { { QStringLiteral("x"), 100.0 }, { QStringLiteral("y"), 50.0 },
        { QStringLiteral("w"), 400.0 }, { QStringLiteral("h"), 300.0 } };
    QTest::newRow("missing key") << QVariant() << QRect();
    QTest::newRow("good record") << QVariant(good) << QRect(100, 50, 400, 300);
    QVariantMap text = good;
    text.insert(QStringLiteral("w"), QStringLiteral("400"));
    QTest::newRow("text value") << QVariant(text) << QRect();
    QVariantMap noHeight = good;
    noHeight.remove(QStringLiteral("h"));
    QTest::newRow("missing h") << QVariant(noHeight) << QRect();
    QTest::newRow("not a record") << QVariant(QStringLiteral("100,50,400,300")) << QRect();
}

void TestPiPManager::restoredFrame()
{
    QFETCH(QVariant, stored);
    QFETCH(QRect, frame);
    if (stored.isValid())
        m_settings->setValue(QStringLiteral("ostrel.pip.frame.cam"), stored);
    m_settings->sync();
    // Read back from the file, as after a restart.
    QSettings reread(m_settings->fileName(), QSettings::IniFormat);
    const auto restored = PiPWindowController::restoredFrame(reread, QStringLiteral("cam"));
    QCOMPARE(restored.value_or(QRect()), frame);
}

void TestPiPManager::initialFrame_data()
{
    QTest::addColumn<QRect>("stored"); // null: none stored
    QTest::addColumn<QRect>("expected");
    // A main screen at x = 1920 (a second monitor left of it), its top bar 32 high.
    const QRect main(1920, 32, 1280, 768);
    QTest::newRow("default: bottom-right, 24 in")
        << QRect() << QRect(1920 + 1280 - 360 - 24, 32 + 768 - 220 - 24, 360, 220);
    QTest::newRow("stored on an attached screen") << QRect(100, 100, 500, 300) << QRect(100, 100, 500, 300);
    QTest::newRow("stored below the minimum is raised") << QRect(100, 100, 100, 80) << QRect(100, 100, 240, 140);
    QTest::newRow("stored on a missing screen: onto the main one")
        << QRect(5000, 2000, 400, 250) << QRect(1920 + 1280 - 400, 32 + 768 - 250, 400, 250);
    QTest::newRow("larger than the main screen") << QRect(-4000, 0, 3000, 2000) << QRect(1920, 32, 1280, 768);
}

void TestPiPManager::initialFrame()
{
    QFETCH(QRect, stored);
    QFETCH(QRect, expected);
    const QRect main(1920, 32, 1280, 768);
    const QList<QRect> screens { QRect(0, 0, 1920, 1080), main };
    const auto frame = PiPWindowController::initialFrame(
        stored.isNull() ? std::nullopt : std::optional<QRect>(stored), main, screens);
    QCOMPARE(frame, expected);
}

void TestPiPManager::onScreen_data()
{
    QTest::addColumn<QRect>("dropped");
    QTest::addColumn<QRect>("expected");
    // As above: a 1920 × 1080 screen, and the main one right of it with its top bar.
    QTest::newRow("whole on a screen: kept") << QRect(100, 100, 360, 220) << QRect(100, 100, 360, 220);
    QTest::newRow("past the right edge of the last screen")
        << QRect(3000, 300, 360, 220) << QRect(1920 + 1280 - 360, 300, 360, 220);
    QTest::newRow("past the bottom") << QRect(2000, 700, 360, 220) << QRect(2000, 32 + 768 - 220, 360, 220);
    QTest::newRow("under the top bar") << QRect(2000, 10, 360, 220) << QRect(2000, 32, 360, 220);
    QTest::newRow("past the top-left corner") << QRect(-200, -100, 360, 220) << QRect(0, 0, 360, 220);
    // Across the two screens: onto the one under its centre.
    QTest::newRow("mostly on the left screen") << QRect(1700, 500, 360, 220) << QRect(1920 - 360, 500, 360, 220);
    QTest::newRow("mostly on the main screen") << QRect(1800, 500, 360, 220) << QRect(1920, 500, 360, 220);
    QTest::newRow("on no screen: onto the main one")
        << QRect(8000, 8000, 360, 220) << QRect(1920 + 1280 - 360, 32 + 768 - 220, 360, 220);
    QTest::newRow("larger than its screen: top-left on it")
        << QRect(2500, 100, 1500, 900) << QRect(1920, 32, 1500, 900);
}

void TestPiPManager::onScreen()
{
    QFETCH(QRect, dropped);
    QFETCH(QRect, expected);
    const QRect main(1920, 32, 1280, 768);
    QCOMPARE(PiPWindowController::onScreen(dropped, { QRect(0, 0, 1920, 1080), main }, main), expected);
}

void TestPiPManager::presentOpensOneWindowPerCamera()
{
    QSignalSpy changed(m_manager.get(), &PiPManager::openCameraIdsChanged);
    m_manager->present(cameraConfig(QStringLiteral("a")));
    m_manager->present(cameraConfig(QStringLiteral("a")));
    QCOMPARE(m_manager->openCameraIds(), QSet<QString> { QStringLiteral("a") });
    QCOMPARE(changed.size(), 1);
    m_manager->present(cameraConfig(QStringLiteral("b")));
    m_manager->present(cameraConfig(QStringLiteral("c")));
    QCOMPARE(m_manager->openCameraIds().size(), 3);
    for (const QString& id : { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }) {
        QWidget* window = m_manager->controller(id)->window();
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Câmera ") + id);
        QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(window->windowFlags() & Qt::WindowDoesNotAcceptFocus);
        QCOMPARE(window->minimumSize(), PiPWindowController::MinimumSize);
    }
}

void TestPiPManager::everyCloseSavesAndReportsOnce()
{
    m_manager->present(cameraConfig(QStringLiteral("a")));
    m_manager->present(cameraConfig(QStringLiteral("b")));
    QPointer<PiPWindowController> a = m_manager->controller(QStringLiteral("a"));
    QPointer<PiPWindowController> b = m_manager->controller(QStringLiteral("b"));

    // The window manager's close button.
    a->window()->setGeometry(QRect(QPoint(300, 200), a->window()->size()));
    a->window()->close();
    QVERIFY(!m_manager->openCameraIds().contains(QStringLiteral("a")));
    QCOMPARE(PiPWindowController::restoredFrame(*m_settings, QStringLiteral("a"))->topLeft(), QPoint(300, 200));
    // A second close of any kind changes nothing.
    a->close();
    QCOMPARE(m_manager->openCameraIds(), QSet<QString> { QStringLiteral("b") });
    QTRY_VERIFY(!a);

    // The window's own close control.
    b->window()->resize(420, 260);
    b->close();
    QVERIFY(m_manager->openCameraIds().isEmpty());
    QCOMPARE(PiPWindowController::restoredFrame(*m_settings, QStringLiteral("b"))->size(), QSize(420, 260));
    QTRY_VERIFY(!b);

    // Presented again: where it was left.
    m_manager->present(cameraConfig(QStringLiteral("a")));
    QCOMPARE(m_manager->controller(QStringLiteral("a"))->window()->geometry().topLeft(), QPoint(300, 200));
}

void TestPiPManager::closeAllSavesEveryFrame()
{
    m_manager->closeAll();
    QVERIFY(m_manager->openCameraIds().isEmpty());
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("cam%1").arg(i);
        m_manager->present(cameraConfig(id));
        QWidget* window = m_manager->controller(id)->window();
        window->setGeometry(QRect(QPoint(100 + 50 * i, 100), window->size()));
    }
    m_manager->closeAll();
    QVERIFY(m_manager->openCameraIds().isEmpty());
    for (int i = 0; i < 3; ++i) {
        const auto frame = PiPWindowController::restoredFrame(*m_settings, QStringLiteral("cam%1").arg(i));
        QVERIFY(frame);
        QCOMPARE(frame->topLeft(), QPoint(100 + 50 * i, 100));
    }
}

void TestPiPManager::pauseOnLock_data()
{
    QTest::addColumn<bool>("pauseOnLock");
    QTest::newRow("pause-on-lock on") << true;
    QTest::newRow("pause-on-lock off") << false;
}

void TestPiPManager::pauseOnLock()
{
    QFETCH(bool, pauseOnLock);
    AppSettings::create()->setValue(SettingsKeys::PauseOnLockEnabled, pauseOnLock);
    m_manager->present(cameraConfig(QStringLiteral("a")));
    m_manager->present(cameraConfig(QStringLiteral("b")));
    QWidget* a = m_manager->controller(QStringLiteral("a"))->window();
    QWidget* b = m_manager->controller(QStringLiteral("b"))->window();

    m_power->lock->announce(true);
    QTRY_COMPARE(m_manager->isPaused(), pauseOnLock);
    QCOMPARE(a->isVisible(), !pauseOnLock);
    QCOMPARE(b->isVisible(), !pauseOnLock);
    // Other power changes never show hidden windows.
    m_power->battery->setOnBattery(true);
    QTest::qWait(50);
    QCOMPARE(a->isVisible(), !pauseOnLock);

    m_power->lock->announce(false);
    QTRY_VERIFY(!m_manager->isPaused());
    QVERIFY(a->isVisible());
    QVERIFY(b->isVisible());
}

void TestPiPManager::newWindowStartsMuted()
{
    m_manager->present(cameraConfig(QStringLiteral("a")));
    PiPWindowController* a = m_manager->controller(QStringLiteral("a"));
    QVERIFY(a->isMuted());
    QVERIFY(a->streamView()->isMuted());
    QVERIFY(!a->streamView()->isTalking());
    a->setMuted(false);
    QVERIFY(!a->streamView()->isMuted());
    Screenshots::save(a->window(), QStringLiteral("pip-window"));
}

QTEST_MAIN(TestPiPManager)
#include "tst_pipmanager.moc"
