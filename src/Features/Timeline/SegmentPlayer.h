#pragma once

#include <QString>

class QWidget;

// What the timeline's video area needs of a player: one file at a time, shown paused at a moment.
class SegmentPlayer
{
public:
    virtual ~SegmentPlayer() = default;
    // Opens a file (replacing what was loaded); nothing plays.
    virtual void load(const QString& filePath) = 0;
    // Moves to `seconds` into the file and pauses there.
    virtual void seekAndPause(double seconds) = 0;
    // Stops and lets go of the file.
    virtual void stop() = 0;
    virtual QWidget* widget() = 0;
};
