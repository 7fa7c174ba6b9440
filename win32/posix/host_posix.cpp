// Host clocks and waits on POSIX (see platform.h).
#include "platform.h"
#include "port_posix.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <time.h>

namespace {

// The one latency knob: before blocking in poll(), look at the queue for up
// to this long. A reply already on its way is then taken without a sleep and
// a wake-up. The spin is dropped while it keeps missing (see SpinFor).
const uint64_t kSpinUs = 20;
const int kSpinCredit = 8;      // misses in a row before spinning stops
const unsigned kSpinProbe = 64; // while stopped, try again every this many waits

uint64_t NowUs() {
    return standin::MonotonicUs();
}

void SleepUntil(uint64_t deadlineUs) {
    standin::SleepUntilUs(deadlineUs);
}

bool HasInput(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

struct Spin {
    int credit = kSpinCredit;
    unsigned skipped = 0;
};
thread_local Spin t_spin;

// How long this wait may spin: kSpinUs while spins pay off, else nothing but
// an occasional probe.
uint64_t SpinFor() {
    if (t_spin.credit > 0 || ++t_spin.skipped % kSpinProbe == 0) return kSpinUs;
    return 0;
}

void SpinResult(bool hit) {
    if (hit)
        t_spin.credit = kSpinCredit;
    else if (t_spin.credit > 0)
        --t_spin.credit;
}

} // namespace

namespace standin {

uint64_t MonotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void SleepUntilUs(uint64_t deadline) {
    struct timespec ts;
    ts.tv_sec = (time_t)(deadline / 1000000u);
    ts.tv_nsec = (long)(deadline % 1000000u) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace standin

time_t PlatTime(void) {
    return time(nullptr);
}

DWORD PlatTickMs(void) {
    return (DWORD)(NowUs() / 1000u);
}

// Every system call counts here (about a microsecond each on a virtual
// machine, against a round trip of a few tens): no look at the queue that
// the spin or poll() itself makes anyway.
void PlatWaitInput(HANDLE h, DWORD ms) {
    bool inherited = false;
    int fd = standin::PortFd(h, &inherited);
    if (ms == 0) return;
    const uint64_t start = NowUs();
    const uint64_t deadline = start + (uint64_t)ms * 1000u;
    // A forked child's copy of its parent's port never gets input: as for a
    // failed device, the wait is slept out so that no polling loop spins.
    if (inherited) SleepUntil(deadline);
    if (fd < 0) return;

    uint64_t spin = SpinFor();
    if (spin) {
        bool hit;
        do
            hit = HasInput(fd);
        while (!hit && NowUs() - start < spin);
        SpinResult(hit);
        if (hit) return;
    }

    // poll() returns at once when bytes are already queued.
    for (;;) {
        uint64_t now = NowUs();
        if (now >= deadline) return;
        uint64_t left = (deadline - now + 999) / 1000;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        if (r > 0 && !(pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
        // Bytes left behind a hang-up can still be read.
        if (r > 0 && HasInput(fd)) return;
        // A hung-up or failed device wakes poll() at once for ever; sleep out
        // the wait so that the caller's polling loop does not spin.
        SleepUntil(deadline);
        return;
    }
}

void PlatLinesNow(HANDLE h) {
    standin::ExpireLines(h);
}

namespace {

// Plain data, ready before any constructor runs and never destroyed: a
// static destructor may still call an export during exit.
pthread_mutex_t g_line;
pthread_once_t g_lineOnce = PTHREAD_ONCE_INIT;

void InitLineLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_line, &a);
    pthread_mutexattr_destroy(&a);
}

// A fork() while another thread is inside a call would leave the child's
// copy of the lock held by a thread the child does not have, for ever. The
// child starts with it free instead (its copy of the port is the parent's
// and refuses every call, see CreateFileA). Taking the lock before the fork
// is no answer: a call may hold it for hours (a capture).
void LineLockAfterForkChild() {
    InitLineLock();
}

void MakeLineLock() {
    InitLineLock();
    pthread_atfork(nullptr, nullptr, LineLockAfterForkChild);
}

} // namespace

void PlatLineLock(void) {
    pthread_once(&g_lineOnce, MakeLineLock);
    pthread_mutex_lock(&g_line);
}

void PlatLineUnlock(void) {
    pthread_mutex_unlock(&g_line);
}

void PlatSleepMs(DWORD ms) {
    SleepUntil(NowUs() + (uint64_t)ms * 1000u);
}
