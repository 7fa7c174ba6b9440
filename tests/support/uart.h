// An imitation of a real UART under the POSIX stand-in, for tests: a
// pseudo-terminal's output queue is always empty and its modem lines never
// move, so the kernel calls that show those (the output queue, modem lines
// and their counters, the flush before close) and the clock the port sleeps
// by go through this imitation. write() takes every byte at once; the output
// queue then drains at the line's rate in virtual time, except while CTS is
// held. Install it (standin::SetKernel(&testuart::kFake), with g_uart
// pointing at a Uart) before the port is opened.
#pragma once

#include <errno.h>
#include <linux/serial.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix/port_posix.h"

namespace testuart {

struct Uart {
    uint64_t now = 1000000;                        // virtual µs
    uint64_t bytesPerSec = 960;                    // 9600 bit/s, 10 bits a byte
    uint64_t queued = 0;                           // in the output queue
    uint64_t drainedUs = 0;                        // line time spent on bytes not yet counted out
    uint64_t holdFrom = UINT64_MAX, holdUntil = 0; // CTS low in [from, until)
    bool counts = true;                            // TIOCGICOUNT works
    int ctsTransitions = 0;
    int modemBits = TIOCM_CTS | TIOCM_DSR;
    bool outqFails = false;
    // A scripted jump of the clock: the jumpOnCall-th reading of it (counted
    // in nowCalls) comes jumpUs later than the one before.
    int nowCalls = 0, jumpOnCall = 0;
    uint64_t jumpUs = 0;

    std::vector<std::string> log; // "write 9", "sleep 10000", "TIOCMGET", ...
    int sleeps = 0, outqLooks = 0, lineReads = 0;

    bool Held(uint64_t t) const { return t >= holdFrom && t < holdUntil; }

    // Moves virtual time to `t`, draining the queue while CTS is high.
    void RunTo(uint64_t t) {
        const uint64_t perByte = 1000000 / bytesPerSec;
        for (; now < t; ++now) {
            if (queued == 0) {
                drainedUs = 0;
                continue;
            }
            if (Held(now)) continue;
            if (++drainedUs >= perByte) {
                drainedUs = 0;
                --queued;
            }
        }
    }
};

inline Uart* g_uart = nullptr;

inline int FakeIoctl(int fd, unsigned long req, void* arg) {
    Uart& u = *g_uart;
    switch (req) {
    case TIOCOUTQ:
        u.outqLooks++;
        if (u.outqFails) {
            errno = EIO;
            return -1;
        }
        *(int*)arg = (int)u.queued;
        return 0;
    case TIOCMGET:
        u.lineReads++;
        u.log.push_back("TIOCMGET");
        *(int*)arg = (u.modemBits & ~TIOCM_CTS) | (u.Held(u.now) ? 0 : TIOCM_CTS);
        return 0;
    case TIOCMBIS:
        u.modemBits |= *(int*)arg;
        u.log.push_back("TIOCMBIS " + std::to_string(*(int*)arg));
        return 0;
    case TIOCMBIC:
        u.modemBits &= ~*(int*)arg;
        u.log.push_back("TIOCMBIC " + std::to_string(*(int*)arg));
        return 0;
    case TIOCGICOUNT: {
        if (!u.counts) {
            errno = EINVAL;
            return -1;
        }
        auto* c = (struct serial_icounter_struct*)arg;
        memset(c, 0, sizeof *c);
        c->cts = u.ctsTransitions;
        return 0;
    }
    default:
        return ioctl(fd, req, arg); // FIONREAD, TIOCEXCL...: the pseudo-terminal's own
    }
}

inline ssize_t FakeWrite(int fd, const void* buf, size_t n) {
    ssize_t r = write(fd, buf, n);
    if (r > 0) {
        g_uart->queued += (uint64_t)r;
        g_uart->log.push_back("write " + std::to_string(r));
    }
    return r;
}

inline int FakeFlush(int fd, int which) {
    if (which == TCOFLUSH || which == TCIOFLUSH) {
        g_uart->queued = 0;
        g_uart->log.push_back("TCOFLUSH");
    }
    return tcflush(fd, which);
}

inline int FakeClose(int fd) {
    g_uart->log.push_back(g_uart->queued ? "close (queue not empty)" : "close");
    return close(fd);
}

inline uint64_t FakeNow() {
    Uart& u = *g_uart;
    if (++u.nowCalls == u.jumpOnCall) u.RunTo(u.now + u.jumpUs);
    return u.now;
}

inline void FakeSleep(uint64_t us) {
    g_uart->sleeps++;
    g_uart->RunTo(g_uart->now + us);
}

inline const standin::Kernel kFake = {FakeIoctl, FakeWrite, FakeFlush,
                                      FakeClose, FakeNow,   FakeSleep};

} // namespace testuart
