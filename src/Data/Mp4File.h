#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

// A look at an MP4 file's top-level boxes, without a child process: whether the file is whole
// (a movie header "moov" and media data "mdat" both lie whole inside the file, whatever bytes
// follow them) and how long its movie lasts. A file of more boxes than ours ever have, or whose
// length is out of all reason (more than a week), is not taken for one. A file cut short while it
// was written (a full disk, a killed writer: "moov atom not found") is not whole.
namespace Mp4File {

// The movie's length in seconds when the file is whole and says a length above zero; nothing
// otherwise (also for a file that cannot be read). Reads a few headers, never the media.
std::optional<double> playableSeconds(const QString& path);

struct Movie
{
    double seconds = 0;
    // The movie header's creation time (whole seconds, UTC); nothing when the writer left it at
    // zero. ffmpeg writes the moment it opened the file when told "-metadata creation_time=now".
    std::optional<QDateTime> createdAt;
};

// The same look, with the movie header's creation time.
std::optional<Movie> movie(const QString& path);

struct Look
{
    // The movie, when the file was read and is whole.
    std::optional<Movie> movie;
    // Why the file could not be opened or read (the system's words): then nothing is known of it,
    // not that it is not whole. Empty when it was read.
    QString unreadable;
};

// The same look, telling a file that could not be read from one that is not whole.
Look look(const QString& path);

}
