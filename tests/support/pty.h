// A pseudo-terminal pair for tests: the code under test opens the slave path
// as its "serial port"; the test plays the device on the master side.
//
//   testpty::Pty pty;                       // opens a pair; check pty.ok()
//   ASSERT_TRUE(pty.ok()) << pty.error();
//   HANDLE h = CreateFileA(pty.path(), ...); // the slave: "/dev/pts/N"
//   pty.Write("\x1b" "f01");                // bytes to the code under test
//   std::string got = pty.Read(4, 1000);    // up to 4 bytes, waiting <= 1000 ms
//   pty.Drain(50);                          // drop input until 50 ms of quiet
//
//   // Or let a peer thread answer: it is called with everything received and
//   // not yet consumed; it erases what it has handled from `in` and returns
//   // the bytes to send back ("" for none). Runs until StopPeer() or the
//   // destructor. Do not call Read/Drain while a peer runs.
//   pty.StartPeer([](std::string& in) {
//       if (in.size() < 5) return std::string();
//       in.erase(0, 5);
//       return std::string("\x21");
//   });
//
// Both sides are raw and 8-bit clean. The pair keeps a descriptor of the
// slave open for its whole life, so the master never sees a hang-up between
// two opens of the port by the code under test, and bytes written before the
// code under test opens the port wait in its queue unchanged. The code under
// test opens the slave itself (an exclusive open still works: the pair's own
// descriptor was opened first). HangUp() closes the master, which makes the
// slave report a hang-up, for tests of a vanished device.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testpty {

class Pty {
  public:
    using Peer = std::function<std::string(std::string& in)>;

    Pty() {
        if (!Open()) error_ += std::string(": ") + strerror(errno);
    }

    ~Pty() {
        StopPeer();
        for (int fd : {master_, slave_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }

    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The slave's path, e.g. "/dev/pts/3": the port name for the code under test.
    const char* path() const { return path_.c_str(); }
    // The master side: what the test writes here, the code under test reads.
    int masterFd() const { return master_; }
    // The pair's own descriptor of the slave (for tcgetattr and the like).
    int slaveFd() const { return slave_; }

    // Writes every byte (waiting for room as needed). False on failure.
    bool Write(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t r = write(master_, p, n);
            if (r > 0) {
                p += r;
                n -= (size_t)r;
            } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
                return false;
            } else if (r < 0 && errno == EAGAIN) {
                struct pollfd pfd = {master_, POLLOUT, 0};
                poll(&pfd, 1, 100);
            }
        }
        return true;
    }
    bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

    // Reads until `n` bytes have come or `timeoutMs` has passed; returns what came.
    std::string Read(size_t n, int timeoutMs) {
        std::string got;
        const long long deadline = NowMs() + timeoutMs;
        while (got.size() < n) {
            char buf[4096];
            size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
            ssize_t r = read(master_, buf, want);
            if (r > 0) {
                got.append(buf, (size_t)r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            long long left = deadline - NowMs();
            if (left <= 0) break;
            struct pollfd pfd = {master_, POLLIN, 0};
            if (poll(&pfd, 1, (int)left) < 0 && errno != EINTR) break;
        }
        return got;
    }

    // Discards input until nothing has come for `quietMs`; returns the count.
    size_t Drain(int quietMs) {
        size_t total = 0;
        for (;;) {
            std::string s = Read(4096, quietMs);
            if (s.empty()) return total;
            total += s.size();
        }
    }

    // Answers from a thread: see the top of this file.
    void StartPeer(Peer peer) {
        StopPeer();
        stop_ = false;
        thread_ = std::thread([this, peer = std::move(peer)]() mutable { Serve(peer); });
    }

    void StopPeer() {
        if (!thread_.joinable()) return;
        stop_ = true;
        char c = 0;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
        while (read(wake_[0], &c, 1) > 0) {
        }
    }

    // Closes the master: the slave side sees a hang-up from now on.
    void HangUp() {
        StopPeer();
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    static long long NowMs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }

  private:
    bool Open() {
        error_ = "posix_openpt";
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) return false;
        error_ = "grantpt/unlockpt";
        if (grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
        char name[128];
        error_ = "ptsname_r";
        if (ptsname_r(master_, name, sizeof name) != 0) return false;
        path_ = name;
        error_ = "open " + path_;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) return false;
        error_ = "raw mode";
        if (!Raw(master_) || !Raw(slave_)) return false;
        error_ = "fcntl";
        int fl = fcntl(master_, F_GETFL);
        if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0) return false;
        error_ = "pipe2";
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        error_.clear();
        return true;
    }

    static bool Raw(int fd) {
        struct termios t;
        if (tcgetattr(fd, &t) != 0) return false;
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        return tcsetattr(fd, TCSANOW, &t) == 0;
    }

    void Serve(Peer& peer) {
        std::string in;
        while (!stop_) {
            struct pollfd pfd[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int r = poll(pfd, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (pfd[1].revents) continue; // stop_ is checked at the top
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                // Nothing after all, or the slave is shut: wait for the next wake-up.
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                struct pollfd w = {wake_[0], POLLIN, 0};
                poll(&w, 1, 20);
                continue;
            }
            in.append(buf, (size_t)n);
            std::string reply = peer(in);
            if (!reply.empty()) Write(reply);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
    std::string error_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace testpty
