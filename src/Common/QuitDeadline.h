#pragma once

// The end of a quit. A quit of ours (the tray, Ctrl+Q, SIGTERM) ends the event loop only once the
// recordings are finished and stored and go2rtc has ended (AppDelegate::applicationWillTerminate,
// LocalRuntime::stop); a quit from outside leaves the ffmpegs to finish under their guards. What is
// left after the event loop (the web engine's teardown with the live pages and their profile, work
// still on a worker thread, the objects' destructors) keeps nothing the user needs, and on a
// starved machine it may take long. So it gets a bound: past it the process ends as it is.
//
// Either way the program says on its standard error, as its last word, that its quit is done
// (DoneLine, then how long that part took). What follows is the system's teardown of the process,
// which on a busy machine may itself take seconds for one that held a web engine.
namespace QuitDeadline {

// How long the rest of a quit may take once the event loop has ended.
constexpr int RestLimitMs = 5000;

// Within that, how long anything may still wait for the media database (another program holding
// its lock): rows still waiting are given up then, and said so, well before the bound above.
constexpr int DatabaseWaitMs = 1000;

// The last part of the bound, kept for what follows every wait: what was given up is said, the
// objects go.
constexpr int LastPartMs = 1000;

// How long a row may wait for a task of this program that holds the database (a purge, another
// row): those end soon once the waits above do, so this wait may take the rest of the bound, less
// its last part.
constexpr int OwnDatabaseTasksWaitMs = RestLimitMs - LastPartMs;

// The start of the line that ends a quit.
constexpr char DoneLine[] = "Ostrel: quit done";

// Called once at the start of main(), before the application object: the done line is written
// after everything made later has been destroyed, and only by a process whose quit began (arm()).
void install();

// Called once the event loop has ended: from now on the process ends with `status` at the latest
// `limitMs` later.
void arm(int status, int limitMs = RestLimitMs);

// How long a wait that comes after the event loop may take: `wantedMs`, and once the quit's last
// part has begun (arm()) no longer than what is left of the bound less LastPartMs (0 once that
// has passed).
int waitWithinBound(int wantedMs);

}
