#include "SoundServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QFile>

namespace {

// Whether a server listens on the Unix socket at `path`. The connection is not waited for: a
// server too busy to take it at once still counts.
bool answers(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address {};
    if (native.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const bool taken = result == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return taken;
}

// PULSE_SERVER: servers separated by spaces, each a socket path, "unix:" and a path, or another
// transport ("tcp:host", "{machine}unix:..."). Whether one of them may take sound.
bool pulseServerListAnswers(const QString& list)
{
    const QStringList servers = list.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& server : servers) {
        if (server.startsWith(QLatin1Char('/'))) {
            if (answers(server))
                return true;
        } else if (server.startsWith(QLatin1String("unix:"))) {
            if (answers(server.mid(5)))
                return true;
        } else {
            return true; // a server elsewhere: not checked from here
        }
    }
    return false;
}

bool alsaHasCard(const QString& path)
{
    QFile cards(path);
    if (!cards.open(QIODevice::ReadOnly))
        return false;
    // One line per card, " 0 [PCH ]: ..."; " --- no soundcards ---" when there is none.
    const QByteArray text = cards.read(4096).trimmed();
    return !text.isEmpty() && !text.startsWith("---");
}

} // namespace

bool SoundServer::canPlaySound(const QProcessEnvironment& environment, const Places& places)
{
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    // PULSE_SERVER, where set, is the only PulseAudio server libpulse tries.
    const QString pulseServer = environment.value(QStringLiteral("PULSE_SERVER")).trimmed();
    if (!pulseServer.isEmpty()) {
        if (pulseServerListAnswers(pulseServer))
            return true;
    } else {
        const QString pulseRuntime = environment.value(QStringLiteral("PULSE_RUNTIME_PATH"),
            runtime.isEmpty() ? QString() : runtime + QStringLiteral("/pulse"));
        if (!pulseRuntime.isEmpty() && answers(pulseRuntime + QStringLiteral("/native")))
            return true;
        if (answers(places.systemPulseSocket))
            return true;
    }

    const QString pipeWireRuntime = environment.value(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime);
    const QString pipeWireRemote = environment.value(QStringLiteral("PIPEWIRE_REMOTE"), QStringLiteral("pipewire-0"));
    if (!pipeWireRuntime.isEmpty()
        && answers(pipeWireRemote.startsWith(QLatin1Char('/')) ? pipeWireRemote
                                                              : pipeWireRuntime + QLatin1Char('/') + pipeWireRemote))
        return true;

    return alsaHasCard(places.alsaCards);
}
