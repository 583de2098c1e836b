#pragma once

#include <QProcessEnvironment>
#include <QString>

// Whether sound can be played here. The media player's sound goes to a PulseAudio server
// (PipeWire's stands in for one), else straight to ALSA; with neither a server nor a card, making
// its sound output only fills the terminal with the sound libraries' errors (every player start) and
// plays nothing. Checked afresh at each call: a server may start or end while the program runs.
namespace SoundServer {

struct Places
{
    // The system-wide PulseAudio server's socket.
    QString systemPulseSocket = QStringLiteral("/run/pulse/native");
    // ALSA's list of sound cards.
    QString alsaCards = QStringLiteral("/proc/asound/cards");
};

// True when a PulseAudio or PipeWire server answers on its local socket (found as libpulse and
// libpipewire find it: PULSE_SERVER, PULSE_RUNTIME_PATH, PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE,
// XDG_RUNTIME_DIR), when PULSE_SERVER names a server elsewhere (taken on trust), or when ALSA
// lists a sound card. Quick: no more than a few local connections, each refused or taken at once.
bool canPlaySound(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
    const Places& places = Places());

}
