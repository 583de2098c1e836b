#include "QuitDeadline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <unistd.h>

namespace QuitDeadline {

namespace {

// When the quit's last part began, in milliseconds of the monotonic clock; 0 before arm(). Plain
// data only: the deadline's thread and the exit handler may run while static objects are destroyed.
std::atomic<long long> armedAtMs { 0 };
std::atomic<int> armedLimitMs { RestLimitMs };

long long nowMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// With write(2) alone: neither stdio's nor Qt's state can be trusted this late.
void say(const char* text, long long value)
{
    char line[160];
    const int length = std::snprintf(line, sizeof line, text, DoneLine, value);
    if (length > 0)
        (void)!::write(STDERR_FILENO, line, std::size_t(length) < sizeof line ? std::size_t(length) : sizeof line - 1);
}

} // namespace

void install()
{
    std::atexit([] {
        if (const long long armed = armedAtMs.load())
            say("%s (%lld ms after the event loop ended)\n", nowMs() - armed);
    });
}

void arm(int status, int limitMs)
{
    if (armedAtMs.exchange(nowMs()) != 0)
        return;
    armedLimitMs.store(limitMs);
    std::thread([status, limitMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(limitMs));
        say("%s (cut short %lld ms after the event loop ended: the web engine or a worker thread was still busy)\n",
            limitMs);
        ::_exit(status);
    }).detach();
}

int waitWithinBound(int wantedMs)
{
    const long long armed = armedAtMs.load();
    if (armed == 0)
        return wantedMs;
    const long long left = armed + armedLimitMs.load() - LastPartMs - nowMs();
    return int(std::clamp<long long>(left, 0, wantedMs));
}

}
