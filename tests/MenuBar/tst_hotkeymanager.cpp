#include <QSignalSpy>
#include <QTest>

#include "Common/AppSettings.h"
#include "MenuBar/HotkeyManager.h"
#include "Platform/FakeKeyGrabber.h"
#include "Platform/X11KeyGrabber.h"
#include "support/TestHome.h"

// The three named shortcuts over a fake key grabber: no default keys, handlers installed once,
// key-up actions queued on the main thread, keys kept in the settings and refusals reported.
class TestHotkeyManager final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void noShortcutHasADefaultKey();
    void configureTwiceKeepsOneHandlerPerShortcut();
    void releaseQueuesTheActionOnTheMainThread();
    void recordedKeysAreKeptAndTakenAtTheNextLaunch();
    void recordingChangingAndClearingTakeEffectAtOnce();
    void aKeyHeldByAnotherProgramIsReported();

private:
    HotkeyManager::Handlers counting();

    std::optional<TestHome> m_home;
    QHash<QString, int> m_runs;
};

void TestHotkeyManager::init()
{
    m_home.emplace();
    m_runs.clear();
}

void TestHotkeyManager::cleanup()
{
    m_home.reset();
}

HotkeyManager::Handlers TestHotkeyManager::counting()
{
    return { [this] { ++m_runs[HotkeyManager::ToggleGrid]; }, [this] { ++m_runs[HotkeyManager::Snapshot]; },
        [this] { ++m_runs[HotkeyManager::Clip]; } };
}

void TestHotkeyManager::noShortcutHasADefaultKey()
{
    FakeKeyGrabber grabber;
    HotkeyManager manager(&grabber);
    QVERIFY(!manager.didRegister());
    manager.configure(counting());
    QVERIFY(manager.didRegister());
    for (const QString& name : HotkeyManager::names()) {
        QVERIFY(manager.shortcut(name).isEmpty());
        QCOMPARE(grabber.key(name), QKeyCombination(Qt::Key_unknown));
    }
    QCOMPARE(HotkeyManager::names(),
        (QStringList {
            QStringLiteral("ostrel.toggleGrid"), QStringLiteral("ostrel.snapshot"), QStringLiteral("ostrel.clip") }));
}

void TestHotkeyManager::configureTwiceKeepsOneHandlerPerShortcut()
{
    FakeKeyGrabber grabber;
    HotkeyManager manager(&grabber);
    manager.configure(counting());
    int secondRuns = 0;
    manager.configure({ [&] { ++secondRuns; }, [&] { ++secondRuns; }, [&] { ++secondRuns; } });
    QVERIFY(manager.setShortcut(HotkeyManager::Snapshot, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S)).ok());
    QCOMPARE(grabber.release(Qt::CTRL | Qt::ALT | Qt::Key_S), 1);
    QTRY_COMPARE(m_runs.value(HotkeyManager::Snapshot), 1);
    QTest::qWait(20);
    QCOMPARE(m_runs.value(HotkeyManager::Snapshot), 1);
    QCOMPARE(secondRuns, 0);
}

void TestHotkeyManager::releaseQueuesTheActionOnTheMainThread()
{
    FakeKeyGrabber grabber;
    HotkeyManager manager(&grabber);
    manager.configure(counting());
    QVERIFY(manager.setShortcut(HotkeyManager::ToggleGrid, QKeySequence(Qt::META | Qt::Key_G)).ok());
    QVERIFY(manager.setShortcut(HotkeyManager::Clip, QKeySequence(Qt::META | Qt::Key_C)).ok());
    grabber.release(Qt::META | Qt::Key_G);
    grabber.release(Qt::META | Qt::Key_C);
    grabber.release(Qt::META | Qt::Key_C);
    // The key-up callback has returned before any action ran.
    QCOMPARE(m_runs.value(HotkeyManager::ToggleGrid), 0);
    QCOMPARE(m_runs.value(HotkeyManager::Clip), 0);
    QTRY_COMPARE(m_runs.value(HotkeyManager::ToggleGrid), 1);
    // Two presses, two independent actions.
    QTRY_COMPARE(m_runs.value(HotkeyManager::Clip), 2);
    QCOMPARE(m_runs.value(HotkeyManager::Snapshot), 0);
}

void TestHotkeyManager::recordedKeysAreKeptAndTakenAtTheNextLaunch()
{
    {
        FakeKeyGrabber grabber;
        HotkeyManager manager(&grabber);
        manager.configure(counting());
        QVERIFY(manager.setShortcut(HotkeyManager::Clip, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R)).ok());
    }
    QCOMPARE(AppSettings::create()->value(QStringLiteral("ostrel.clip")).toString(), QStringLiteral("Ctrl+Shift+R"));
    FakeKeyGrabber grabber;
    HotkeyManager manager(&grabber);
    QCOMPARE(grabber.key(HotkeyManager::Clip), QKeyCombination(Qt::Key_unknown)); // nothing before configure
    manager.configure(counting());
    QCOMPARE(grabber.key(HotkeyManager::Clip), Qt::CTRL | Qt::SHIFT | Qt::Key_R);
    QCOMPARE(manager.shortcut(HotkeyManager::Clip), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
}

void TestHotkeyManager::recordingChangingAndClearingTakeEffectAtOnce()
{
    FakeKeyGrabber grabber;
    HotkeyManager manager(&grabber);
    manager.configure(counting());
    QSignalSpy changed(&manager, &HotkeyManager::shortcutChanged);
    // Only the first combination of a sequence is a global shortcut.
    QVERIFY(manager.setShortcut(HotkeyManager::ToggleGrid, QKeySequence(QStringLiteral("Ctrl+1, Ctrl+2"))).ok());
    QCOMPARE(grabber.key(HotkeyManager::ToggleGrid), Qt::CTRL | Qt::Key_1);
    QVERIFY(manager.setShortcut(HotkeyManager::ToggleGrid, QKeySequence(Qt::CTRL | Qt::Key_3)).ok());
    QCOMPARE(grabber.release(Qt::CTRL | Qt::Key_1), 0);
    QCOMPARE(grabber.release(Qt::CTRL | Qt::Key_3), 1);
    QVERIFY(manager.setShortcut(HotkeyManager::ToggleGrid, QKeySequence()).ok());
    QCOMPARE(grabber.key(HotkeyManager::ToggleGrid), QKeyCombination(Qt::Key_unknown));
    QVERIFY(!AppSettings::create()->contains(QStringLiteral("ostrel.toggleGrid")));
    QCOMPARE(changed.count(), 3);
    QVERIFY(!manager.setShortcut(QStringLiteral("ostrel.other"), QKeySequence(Qt::CTRL | Qt::Key_4)).ok());
}

void TestHotkeyManager::aKeyHeldByAnotherProgramIsReported()
{
    FakeKeyGrabber grabber;
    grabber.refuse(Qt::CTRL | Qt::Key_F5);
    HotkeyManager manager(&grabber);
    manager.configure(counting());
    QSignalSpy errors(&manager, &HotkeyManager::grabErrorChanged);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ostrel.snapshot.*not taken")));
    const Result<void> refused = manager.setShortcut(HotkeyManager::Snapshot, QKeySequence(Qt::CTRL | Qt::Key_F5));
    QVERIFY(!refused.ok());
    QCOMPARE(refused.errorText(), X11KeyGrabber::TakenText);
    QCOMPARE(manager.grabError(HotkeyManager::Snapshot), X11KeyGrabber::TakenText);
    // The key stays recorded; another key clears the report.
    QCOMPARE(manager.shortcut(HotkeyManager::Snapshot), QKeySequence(Qt::CTRL | Qt::Key_F5));
    QVERIFY(manager.setShortcut(HotkeyManager::Snapshot, QKeySequence(Qt::CTRL | Qt::Key_F6)).ok());
    QVERIFY(manager.grabError(HotkeyManager::Snapshot).isEmpty());
    QCOMPARE(errors.count(), 2);
}

QTEST_GUILESS_MAIN(TestHotkeyManager)
#include "tst_hotkeymanager.moc"
