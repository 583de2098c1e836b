#pragma once

#include <QThreadPool>

// Ostrel's own threads for work that blocks. QThreadPool::globalInstance() is left to Qt: its
// raster engine splits large fills across that pool and the painting thread waits for them, so a
// task of ours waiting there (for the database's lock, a process, the secret store) can stop the
// UI. Each kind of wait has a pool of its own, so that one kind waiting long never holds up
// another: a locked database does not delay a port probe or a thumbnail.
namespace WorkerThreads {

// Everything that runs statements on the media database (rows written, lists read, purges):
// these may wait up to the busy time-out for another program's lock. Nothing that waits on
// another program (ffprobe, the secret store) runs here.
QThreadPool& database();

// Short checks of the loopback and of processes: is a port listened on, does a process still
// run. Bounded by their own time-outs; never queued behind a wait of another kind.
QThreadPool& probes();

// Files: scans, writes of small files, image decoding and conversion (the timeline's posters,
// which wait up to seconds for ffmpeg, among them).
QThreadPool& files();

// The pictures of live video, frame by frame (the HLS player's conversion to an image), and
// nothing else: a frame is due every few tens of milliseconds, and a person sees at once when it
// is late, so it never queues behind files() work such as a poster that waits for ffmpeg.
QThreadPool& frames();

// Answers of another program that may take long: the secret store (a locked keyring waits for
// its password).
QThreadPool& secrets();

// Waits until every pool above is idle, at most `msecs` in all (-1: no limit). Returns whether
// they all are.
bool waitForDone(int msecs = -1);

}
