// The other end of the line for the benchmarks: processes that play the
// printer on a pseudo-terminal's master side, and a relay that paces a line
// between the driver's pseudo-terminal and the emulator's.
//
// Peers run in child processes (fork) so that what a driver does on its side
// is measured alone: getrusage(RUSAGE_SELF) and strace -f see only the caller.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

inline void SleepUntilNs(int64_t t) {
    struct timespec ts = {(time_t)(t / 1000000000), (long)(t % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// What peers and the caller share across fork().
struct Shared {
    std::atomic<int64_t> replyNs{0};       // when the peer last wrote a reply
    std::atomic<uint64_t> toDevice{0};     // relay: bytes delivered to the device
    std::atomic<uint64_t> fromDevice{0};   // relay: bytes delivered to the driver
    std::atomic<uint64_t> framesServed{0}; // responder: frames answered
    double result[8] = {};                 // a measuring child's figures
    std::atomic<int> done{0};
};

inline Shared* NewShared() {
    void* p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) Shared();
}

// Child processes started here; all are ended by KillChildren().
inline std::vector<pid_t>& Children() {
    static std::vector<pid_t> pids;
    return pids;
}

inline pid_t Spawn(const std::function<void()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        body();
        _exit(0);
    }
    if (pid > 0) Children().push_back(pid);
    return pid;
}

inline void Reap(pid_t pid) {
    kill(pid, SIGTERM);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    auto& c = Children();
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i] == pid) {
            c.erase(c.begin() + (long)i);
            break;
        }
}

inline void KillChildren() {
    while (!Children().empty())
        Reap(Children().back());
}

inline bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r > 0) {
            p += r;
            n -= (size_t)r;
        } else if (r < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, 100);
        } else if (!(r < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// A printer reduced to its timing: every `frame` bytes received are answered
// with `reply`, then `report` (if any). The reply waits a random delay in
// [delayMinUs, delayMaxUs] first, so that the caller is blocked when it comes;
// the moment of the reply's write goes into Shared::replyNs. An empty reply
// never answers.
struct Responder {
    size_t frame = 9;
    std::string reply = "\x21";
    std::string report;
    int delayMinUs = 0;
    int delayMaxUs = 0;
};

inline void RunResponder(int master, Responder spec, Shared* sh) {
    prctl(PR_SET_TIMERSLACK, 1UL);
    uint64_t seed = (uint64_t)getpid() * 0x9E3779B97F4A7C15ull;
    size_t have = 0;
    char buf[4096];
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            poll(nullptr, 0, 10); // nobody on the slave side for now
            continue;
        }
        have += (size_t)n;
        while (have >= spec.frame) {
            have -= spec.frame;
            if (spec.reply.empty()) continue;
            if (spec.delayMaxUs > 0) {
                seed ^= seed << 13;
                seed ^= seed >> 7;
                seed ^= seed << 17;
                int span = spec.delayMaxUs - spec.delayMinUs;
                int us = spec.delayMinUs + (span > 0 ? (int)(seed % (uint64_t)span) : 0);
                SleepUntilNs(NowNs() + (int64_t)us * 1000);
            }
            sh->replyNs.store(NowNs());
            WriteAll(master, spec.reply.data(), spec.reply.size());
            if (!spec.report.empty()) WriteAll(master, spec.report.data(), spec.report.size());
            sh->framesServed.fetch_add(1);
        }
    }
}

// A serial line between two pseudo-terminal masters/devices: each byte that
// enters one side is handed to the other once its 10 bits would have crossed
// the line, one after another (byte i leaves at max(arrival_i, leave_{i-1}) +
// 10/baud). Counts what it delivers each way.
inline void RunRelay(int driverSide, int deviceSide, long baud, Shared* sh) {
    prctl(PR_SET_TIMERSLACK, 1UL);
    const int64_t byteNs = (int64_t)(10.0e9 / (double)baud);
    struct Dir {
        int from, to;
        std::deque<std::pair<int64_t, char>> q;
        int64_t last = 0;
        std::atomic<uint64_t>* count;
    } dirs[2] = {{driverSide, deviceSide, {}, 0, &sh->toDevice},
                 {deviceSide, driverSide, {}, 0, &sh->fromDevice}};
    char buf[4096];
    for (;;) {
        int64_t now = NowNs();
        int64_t next = INT64_MAX;
        for (Dir& d : dirs) {
            size_t k = 0;
            while (k < d.q.size() && d.q[k].first <= now && k < sizeof buf)
                buf[k] = d.q[k].second, ++k;
            if (k) {
                WriteAll(d.to, buf, k);
                d.q.erase(d.q.begin(), d.q.begin() + (long)k);
                d.count->fetch_add(k);
            }
            if (!d.q.empty() && d.q.front().first < next) next = d.q.front().first;
        }
        struct pollfd pfd[2] = {{dirs[0].from, POLLIN, 0}, {dirs[1].from, POLLIN, 0}};
        struct timespec ts, *tp = nullptr;
        if (next != INT64_MAX) {
            int64_t left = next - NowNs();
            if (left < 0) left = 0;
            ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
            tp = &ts;
        }
        int r = ppoll(pfd, 2, tp, nullptr);
        if (r < 0 && errno != EINTR) return;
        for (int i = 0; i < 2 && r > 0; ++i) {
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(dirs[i].from, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) poll(nullptr, 0, 5);
                continue;
            }
            Dir& d = dirs[i];
            int64_t at = NowNs();
            for (ssize_t j = 0; j < n; ++j) {
                d.last = (at > d.last ? at : d.last) + byteNs;
                d.q.emplace_back(d.last, buf[j]);
            }
        }
    }
}

// Opens a device path for the relay's device side: raw, non-blocking.
inline int OpenRaw(const char* path, bool nonblock) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | (nonblock ? O_NONBLOCK : 0));
    if (fd < 0) return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

} // namespace bench
