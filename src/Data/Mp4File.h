#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

// A look at an MP4 file's top-level boxes, without a child process: whether the file is whole
// (every box lies inside the file, a movie header "moov" and media data "mdat" are both there)
// and how long its movie lasts. A file of more boxes than ours ever have, or whose length is out
// of all reason (more than a week), is not taken for one. A file cut short while it was written (a full disk, a killed
// writer: "moov atom not found") is not whole.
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

}
