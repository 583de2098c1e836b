/*
 * Drives the real settings window and the application's commands through Qt Test, checking tabs,
 * sizes, menu entries, shortcuts and the typed retention value. Each test opens the window through
 * a static call that hands back the one already open, so the tests depend on the previous window
 * being fully gone; a shared cleanup step sees to that. Tests that need media pages or stored
 * recordings first install an environment made of a camera source, a database source and a folder,
 * and clear it after closing the window. The database is opened once at the start and shared, so
 * the retention test empties the recordings before adding its own.
 */
#include <optional>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Features/Gallery/GalleryView.h"
#include "Features/Settings/AppCommands.h"
#include "Features/Settings/GeneralSettingsView.h"
#include "Features/Settings/SettingsWindow.h"
#include "Features/Timeline/TimelineView.h"
#include "Services/RecordingRetention.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"
#include "UI/Components/SettingsForm.h"

// The settings window and the application's commands, offscreen.
class TestSettingsWindow final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the first test, and cleanup() after each test function
    // and again after each data row.
    void initTestCase();
    void cleanup();
    void sixTabsInOrderAndAScreenshot();
    void cannotBeMadeSmallerThanItsMinimum();
    void openingAgainFrontsTheSameWindow();
    void closingLeavesTheApplicationRunning();
    void applicationMenuHasNoAboutItem();
    void commandsRunTheirHandlers();
    void quitInTheAboutTabIsTheApplicationsQuit();
    void galleryAndTimelineTabsShowTheMediaViews();
    void opensWithEveryPageWholeAndRemembersItsSize();
    // Qt Test pairs this with the slot of the same name without "_data" and runs that slot once
    // for each row added here.
    void retentionTypedWithPausesPurgesOnlyPastTheFinalValue_data();
    void retentionTypedWithPausesPurgesOnlyPastTheFinalValue();

private:
    // Names appended by the command handlers in the order they run, so one comparison checks both
    // which handlers ran and how often.
    QStringList m_calls;
    // Optional so that the home is made in initTestCase() and not along with the test object; it
    // then lives until that object is destroyed.
    std::optional<TestHome> m_home;
};

void TestSettingsWindow::initTestCase()
{
    // The media database is opened once per process: in a home that lasts the whole run.
    m_home.emplace();
    QVERIFY(m_home->isValid());
    const auto database = AppDatabase::shared();
    QVERIFY2(database.ok(), qPrintable(database.errorText()));
}

void TestSettingsWindow::cleanup()
{
    if (SettingsWindow* window = SettingsWindow::current())
        window->close();
    // Closing does not remove the window at once, so the event loop has to run until current() is
    // null. Otherwise the next test would be handed the old window, with its tab selection and the
    // environment it was built in.
    QTRY_VERIFY(!SettingsWindow::current());
    m_calls.clear();
}

void TestSettingsWindow::sixTabsInOrderAndAScreenshot()
{
    SettingsWindow* window = SettingsWindow::showSettingsWindow();
    QVERIFY(window->isVisible());
    QTabWidget* tabs = window->tabs();
    const QStringList labels { QStringLiteral("Câmeras"), QStringLiteral("Galeria"), QStringLiteral("Timeline"),
        QStringLiteral("Geral"), QStringLiteral("Privacidade"), QStringLiteral("Sobre") };
    // Checked before the loop: a failed QCOMPARE leaves the function, so labels.at(i) is not
    // reached with an index past the six labels.
    QCOMPARE(tabs->count(), 6);
    for (int i = 0; i < tabs->count(); ++i)
        QCOMPARE(tabs->tabText(i), labels.at(i));
    QCOMPARE(SettingsWindow::tabLabels(), labels);
    QCOMPARE(SettingsWindow::tabSymbols(),
        (QStringList { QStringLiteral("video"), QStringLiteral("photo.on.rectangle"),
            QStringLiteral("timeline.selection"), QStringLiteral("gearshape"), QStringLiteral("moon.zzz"),
            QStringLiteral("info.circle") }));
    for (int i = 0; i < tabs->count(); ++i)
        QVERIFY2(!tabs->tabIcon(i).isNull(), qPrintable(labels.at(i)));
    // No stored selection: the first tab.
    QCOMPARE(tabs->currentIndex(), 0);

    const QString path = QDir::currentPath() + QStringLiteral("/settings-window.png");
    QVERIFY(Screenshots::grabSettled(window).save(path));
    tabs->setCurrentIndex(5);
    const QString about = QDir::currentPath() + QStringLiteral("/settings-window-about.png");
    QVERIFY(Screenshots::grabSettled(window).save(about));
    qInfo("screenshots: %s %s", qPrintable(path), qPrintable(about));
}

void TestSettingsWindow::cannotBeMadeSmallerThanItsMinimum()
{
    SettingsWindow* window = SettingsWindow::showSettingsWindow();
    window->resize(100, 100);
    // The minimum is stated for the tab widget, not the window, so the tabs are measured after
    // asking for a far too small 100 by 100. The check is retried because the layout may settle
    // only after some events.
    QTRY_VERIFY(window->tabs()->width() >= SettingsWindow::MinimumTabWidth);
    QVERIFY(window->tabs()->height() >= SettingsWindow::MinimumTabHeight);
    // It may be enlarged.
    window->resize(1000, 800);
    QTRY_COMPARE(window->width(), 1000);
}

void TestSettingsWindow::openingAgainFrontsTheSameWindow()
{
    SettingsWindow* first = SettingsWindow::showSettingsWindow();
    // A tab other than the first is chosen so that a rebuilt window would be noticed: it would
    // start at 0, not 3.
    first->tabs()->setCurrentIndex(3);
    first->showMinimized();
    SettingsWindow* second = SettingsWindow::showSettingsWindow();
    QCOMPARE(second, first);
    QVERIFY(!second->isMinimized());
    QCOMPARE(second->tabs()->currentIndex(), 3);
    int windows = 0;
    // Counts hidden windows too, so a second instance that was made but not shown would still fail
    // the test.
    for (QWidget* widget : QApplication::topLevelWidgets())
        windows += qobject_cast<SettingsWindow*>(widget) ? 1 : 0;
    QCOMPARE(windows, 1);
}

void TestSettingsWindow::closingLeavesTheApplicationRunning()
{
    // With this at its default of true, Qt itself may quit once the last window closes, and the
    // spy below could no longer tell what the settings window does on its own. The setting belongs
    // to the whole application and outlasts this test.
    QApplication::setQuitOnLastWindowClosed(false);
    QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
    // A QPointer turns null when its object is destroyed, so the check below proves that the
    // window was deleted and not merely hidden.
    QPointer<SettingsWindow> window = SettingsWindow::showSettingsWindow();
    window->close();
    QTRY_VERIFY(!window); // it goes away
    // Gives a quit request that was only queued the time to arrive before the signals are counted.
    QTest::qWait(50);
    QCOMPARE(quitting.count(), 0);
    // A new one is made the next time, with its tabs built afresh.
    SettingsWindow* again = SettingsWindow::showSettingsWindow();
    QVERIFY(again);
    QCOMPARE(again->tabs()->currentIndex(), 0);
}

void TestSettingsWindow::applicationMenuHasNoAboutItem()
{
    // The three handlers are, in order, settings, updates and quit. They can stay empty here
    // because the test reads the actions and triggers none.
    AppCommands commands({ {}, {}, {} });
    SettingsWindow* window = SettingsWindow::showSettingsWindow(&commands);
    auto* bar = window->findChild<QMenuBar*>();
    QVERIFY(bar);
    QCOMPARE(bar->actions().size(), 1);
    QMenu* menu = bar->actions().at(0)->menu();
    QStringList items;
    // Each entry becomes its text, a space and its shortcut, so one without a shortcut ends in a
    // space, as "Verificar atualizações… " does below. PortableText keeps "Ctrl+," the same on
    // every platform.
    for (QAction* action : menu->actions())
        items.append(action->isSeparator()
                ? QStringLiteral("-")
                : action->text() + u' ' + action->shortcut().toString(QKeySequence::PortableText));
    QCOMPARE(items,
        (QStringList { QStringLiteral("Preferências… Ctrl+,"), QStringLiteral("-"),
            QStringLiteral("Verificar atualizações… "), QStringLiteral("Encerrar Ostrel Ctrl+Q") }));
    // The role is checked as well as the text, since on macOS Qt moves an action with AboutRole
    // into the application menu whatever it is called.
    for (QAction* action : menu->actions())
        QVERIFY(!action->text().contains(QStringLiteral("Sobre")) && action->menuRole() != QAction::AboutRole);
}

void TestSettingsWindow::commandsRunTheirHandlers()
{
    AppCommands commands({ [this] { m_calls.append(QStringLiteral("settings")); },
        [this] { m_calls.append(QStringLiteral("updates")); }, [this] { m_calls.append(QStringLiteral("quit")); } });
    QCOMPARE(commands.preferencesAction()->shortcutContext(), Qt::ApplicationShortcut);
    QCOMPARE(commands.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    commands.preferencesAction()->trigger();
    commands.checkForUpdatesAction()->trigger();
    commands.quitAction()->trigger();
    QCOMPARE(m_calls, (QStringList { QStringLiteral("settings"), QStringLiteral("updates"), QStringLiteral("quit") }));

    // Ctrl+, pressed in a window of ours that carries the commands.
    m_calls.clear();
    // Declared after the commands, so it is destroyed before them when the test ends.
    QWidget other;
    commands.attachTo(&other);
    other.show();
    QApplication::setActiveWindow(&other);
    // Qt matches shortcuts against the active window, so the key press below would do nothing if
    // sent before activation.
    QVERIFY(QTest::qWaitForWindowActive(&other, 20000));
    QTest::keyClick(&other, Qt::Key_Comma, Qt::ControlModifier);
    // Exactly one entry: the shortcut reached its action once, and no other handler ran.
    QCOMPARE(m_calls, QStringList { QStringLiteral("settings") });
}

void TestSettingsWindow::quitInTheAboutTabIsTheApplicationsQuit()
{
    // "Encerrar Ostrel" in "Sobre" takes the entry's orderly path (the handler), never a bare quit.
    AppCommands commands({ {}, {}, [this] { m_calls.append(QStringLiteral("quit")); } });
    QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
    SettingsWindow* window = SettingsWindow::showSettingsWindow(&commands);
    window->tabs()->setCurrentIndex(SettingsWindow::tabLabels().indexOf(QStringLiteral("Sobre")));
    QPushButton* quit = nullptr;
    // Only the current page is searched, so a button with the same text elsewhere in the window
    // cannot be picked by mistake.
    for (QPushButton* button : window->tabs()->currentWidget()->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Encerrar Ostrel"))
            quit = button;
    }
    QVERIFY(quit);
    QTest::mouseClick(quit, Qt::LeftButton);
    QCOMPARE(m_calls, QStringList { QStringLiteral("quit") });
    QTest::qWait(50);
    QCOMPARE(quitting.count(), 0);
}

void TestSettingsWindow::galleryAndTimelineTabsShowTheMediaViews()
{
    TestHome home;
    CameraConfig camera;
    camera.id = QStringLiteral("garagem");
    camera.name = QStringLiteral("Garagem");
    // Set before the window is opened, so that the pages are built with this camera and database.
    SettingsWindow::setEnvironment(SettingsWindow::Environment { [camera] { return QList<CameraConfig> { camera }; },
        [] { return AppDatabase::shared(); }, OstrelPaths::applicationSupport() });
    SettingsWindow* window = SettingsWindow::showSettingsWindow();
    QVERIFY(qobject_cast<GalleryView*>(window->tabs()->widget(1)));
    QVERIFY(qobject_cast<TimelineView*>(window->tabs()->widget(2)));
    window->tabs()->setCurrentIndex(1);
    QTest::qWait(300);
    const QString path = QDir::currentPath() + QStringLiteral("/settings-window-gallery.png");
    QVERIFY(Screenshots::grabSettled(window).save(path));
    qInfo("screenshot: %s", qPrintable(path));
    window->close();
    // The window must be gone before the environment is cleared and before the local home is
    // destroyed at the end of the test.
    QTRY_VERIFY(!SettingsWindow::current());
    SettingsWindow::setEnvironment(std::nullopt);
}

// The first opening shows every tab's page without a scroll bar; a size the user chose comes back.
void TestSettingsWindow::opensWithEveryPageWholeAndRemembersItsSize()
{
    TestHome home;
    // A size left in the settings would be restored on opening, and this would no longer be a
    // first opening.
    AppSettings::create()->remove(SettingsKeys::SettingsWindowSize);
    SettingsWindow::setEnvironment(SettingsWindow::Environment { [] { return QList<CameraConfig> {}; },
        [] { return AppDatabase::shared(); }, OstrelPaths::applicationSupport() });
    SettingsWindow* window = SettingsWindow::showSettingsWindow();
    QTabWidget* tabs = window->tabs();
    // (The test screen may be smaller than a page: then the window takes the screen's room.)
    const QSize room = window->screen()->availableGeometry().size() * 0.9;
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        // A page that has just become current may not be laid out yet, so it has to settle before
        // its height and scroll bar mean anything.
        Screenshots::settle(window);
        const QSize natural = SettingsForm::naturalSize(tabs->widget(i));
        const bool fitsScreen = natural.height() + 80 <= room.height() && natural.width() <= room.width();
        // Direct children only: the page's own scroll area is judged, while lists deeper inside it
        // may scroll.
        for (const QScrollArea* scroll :
            tabs->widget(i)->findChildren<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly))
            QVERIFY2(!fitsScreen || !scroll->verticalScrollBar()->isVisible(), qPrintable(tabs->tabText(i)));
        // With a room 720 high, a page of natural height 600 must get at least 600, while one of
        // 900 must get at least 640, which is 720 less 80, and may show its scroll bar.
        QVERIFY2(
            tabs->widget(i)->height() >= std::min(natural.height(), room.height() - 80), qPrintable(tabs->tabText(i)));
    }
    tabs->setCurrentIndex(3);
    Screenshots::save(window, QStringLiteral("settings-window-general"));

    window->resize(window->width() + 40, window->height() - 30);
    // Read back instead of computed, because the window may have adjusted the requested size to
    // its own limits.
    const QSize chosen = window->size();
    window->close();
    QTRY_VERIFY(!SettingsWindow::current());
    window = SettingsWindow::showSettingsWindow();
    QCOMPARE(window->size(), chosen);
    AppSettings::create()->remove(SettingsKeys::SettingsWindowSize);
    window->close();
    QTRY_VERIFY(!SettingsWindow::current());
    SettingsWindow::setEnvironment(std::nullopt);
}

void TestSettingsWindow::retentionTypedWithPausesPurgesOnlyPastTheFinalValue_data()
{
    QTest::addColumn<QString>("editEnds"); // how the person ends the edit
    QTest::newRow("Enter") << QStringLiteral("enter");
    QTest::newRow("leaving the box") << QStringLiteral("leave");
    QTest::newRow("another tab") << QStringLiteral("tab");
    QTest::newRow("closing the window") << QStringLiteral("close");
}

// "30" typed over "60" in the real "Geral" tab with a person's pause after the "3": nothing is
// stored or purged while typing, however long the pause; once the edit ends only what is older
// than 30 days goes.
void TestSettingsWindow::retentionTypedWithPausesPurgesOnlyPastTheFinalValue()
{
    QFETCH(QString, editEnds);
    auto queue = AppDatabase::shared();
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    const MediaRepository media(queue.value());
    QVERIFY(media.purgeRecordingsOlderThan(0).ok()); // what an earlier row left
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Chosen to tell the values apart: a limit of 60 days removes nothing, 30 removes only the 40,
    // and a purge at the half-typed 3 would leave only the 2. They are in rising order because
    // agesLeft() returns them sorted.
    const QList<int> ages { 2, 5, 10, 20, 40 };
    for (int days : ages) {
        RecordingRecord row;
        row.cameraId = QStringLiteral("garagem");
        row.path = QStringLiteral("recordings/garagem/seg-aged-%1.mp4").arg(days);
        row.endedAt = now.addDays(-days);
        row.startedAt = row.endedAt.addSecs(-60);
        row.durationSeconds = 60;
        const auto inserted = media.insertRecording(row);
        QVERIFY2(inserted.ok(), qPrintable(inserted.errorText()));
    }
    const auto agesLeft = [&] {
        QList<int> left;
        const auto rows = media.listRecordings(QStringLiteral("garagem"), std::nullopt, -1);
        // Turns each end time back into whole days: 864000 seconds give 10. Rounding absorbs any
        // fraction of a second lost in storage.
        for (const RecordingRecord& row : rows.value())
            left.append(qRound(row.endedAt.secsTo(now) / 86400.0));
        std::sort(left.begin(), left.end());
        return left;
    };
    // Stored before the window opens, since the box is expected to start at 60.
    RecordingRetention::setRetentionDays(60);

    SettingsWindow::setEnvironment(SettingsWindow::Environment { [] { return QList<CameraConfig> {}; },
        [] { return AppDatabase::shared(); }, OstrelPaths::applicationSupport() });
    // One of the rows closes the window partway through, so the pointer must be able to turn null
    // by itself.
    QPointer<SettingsWindow> window = SettingsWindow::showSettingsWindow();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    window->tabs()->setCurrentIndex(3);
    // findChild() looks at descendants and not at the page itself, so the cast below covers the
    // case where the page is the view.
    auto* general = window->tabs()->widget(3)->findChild<GeneralSettingsView*>();
    if (!general)
        general = qobject_cast<GeneralSettingsView*>(window->tabs()->widget(3));
    QVERIFY(general);
    QSpinBox* stepper = general->retentionStepper();
    QCOMPARE(stepper->value(), 60);
    stepper->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(stepper->hasFocus());
    // With the old text selected, the "3" replaces "60" instead of being inserted into it.
    stepper->selectAll();

    QTest::keyClick(stepper, '3');
    // The box already reports 3 at this point, so the stored value must not simply follow the
    // box's value.
    QCOMPARE(stepper->value(), 3);
    // The person stops to think: longer than any settling delay would be.
    QTest::qWait(2500);
    QCOMPARE(RecordingRetention::retentionDays(), 60);
    QCOMPARE(agesLeft(), ages);
    QTest::keyClick(stepper, '0');
    QCOMPARE(stepper->value(), 30);
    QCOMPARE(RecordingRetention::retentionDays(), 60);

    // Each row ends the edit differently: a key press, focus moving to another box, the page being
    // hidden, or the window closing with the edit still open. All four must lead to the same
    // result below.
    if (editEnds == QStringLiteral("enter"))
        QTest::keyClick(stepper, Qt::Key_Return);
    else if (editEnds == QStringLiteral("leave"))
        general->refreshStepper()->setFocus(Qt::TabFocusReason);
    else if (editEnds == QStringLiteral("tab"))
        window->tabs()->setCurrentIndex(4);
    else
        window->close();
    // Both checks are retried, since storing the value and purging may finish only after more
    // events have run. Of the five ages only 40 is past 30 days, so the other four stay.
    QTRY_COMPARE(RecordingRetention::retentionDays(), 30);
    QTRY_COMPARE(agesLeft(), (QList<int> { 2, 5, 10, 20 }));

    if (window)
        window->close();
    QTRY_VERIFY(!SettingsWindow::current());
    SettingsWindow::setEnvironment(std::nullopt);
}

// Makes the QApplication and runs the slots. The include after it brings in the moc output that a
// Q_OBJECT class declared in a .cpp file needs.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
