/*
 * Runs a worker program with pipes on its standard input and output, sends it lines, reads its
 * answers with a time-out, and ends and reaps it; small path and process helpers follow. WriteLine
 * and ReadLine need a successful Start. Kill closes both pipes and reaps the worker, and Start and
 * the destructor also call it. Running and Kill set the descriptors and pid_ to -1, which every
 * method checks first. buf_ keeps output read past the last line returned.
 */
#include "child.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ecfd {

Child::~Child() {
    Kill();
}

bool Child::Start(const std::vector<std::string>& argv, std::string* err) {
    // Any earlier worker is ended first, so a restarted Child holds one process and one pair of
    // pipes.
    Kill();
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs that other threads start; the dup2 copies
    // below lack the flag, so the worker keeps its descriptors 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0) {
        *err = std::strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        *err = std::strerror(errno);
        close(in[0]), close(in[1]);
        return false;
    }
    // Built before fork, pointing into the copy, so the child has only to call execv.
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::strerror(errno);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return false;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Nothing of the service beyond its pipes and standard error: not
        // the HTTP listener nor a client's connection (descriptors another
        // thread made without close-on-exec while this one forked).
        bool closed = false;
#ifdef SYS_close_range
        // Closes every descriptor from 3 up and keeps standard input, output and error.
        closed = syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#endif
        if (!closed) {
            struct rlimit rl;
            // Without close_range the loop runs to the soft descriptor limit, or to 1024 if the
            // limit cannot be read, and never past 65536.
            rlim_t n = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
            if (n > 65536) n = 65536;
            for (int fd = 3; fd < int(n); ++fd)
                close(fd);
        }
        // A worker lives no longer than the service that owns it: a killed
        // service must not leave a worker talking to the printer while the
        // next one settles.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the service died before prctl ran, no death signal will come; by then the child has
        // another parent and quits.
        if (getppid() != parent) _exit(1);
        // An ignored SIGPIPE would survive execv, so the worker gets the default.
        signal(SIGPIPE, SIG_DFL);
        execv(av[0], av.data());
        // Reached only when execv failed; the message goes to the standard error the worker shares
        // with the service.
        std::fprintf(stderr, "ecfd: cannot run %s: %s\n", av[0], std::strerror(errno));
        _exit(127);
    }
    // With its own copies of the worker's ends closed, the parent sees end of file on out_ once
    // the worker exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    pid_ = pid;
    buf_.clear();
    return true;
}

bool Child::WriteLine(const std::string& line) {
    if (in_ < 0) return false;
    std::string s = line + "\n";
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(in_, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// The deadline covers the whole call, not each poll, and a negative timeoutMs waits without limit.
// With "ok\nnex" buffered, the call returns "ok" and keeps "nex".
bool Child::ReadLine(std::string* line, int timeoutMs, bool* timedOut) {
    if (timedOut) *timedOut = false;
    if (out_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            *line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                if (timedOut) *timedOut = true;
                return false;
            }
            wait = int(left > INT_MAX ? INT_MAX : left);
        }
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // Nothing arrived yet: the deadline check above decides whether to wait again.
        if (r == 0) continue;
        char b[4096];
        ssize_t n = read(out_, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error returns false with timedOut unset; an unfinished line stays
        // in buf_.
        if (n <= 0) return false;
        buf_.append(b, size_t(n));
    }
}

bool Child::Running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_t(pid_), &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;
    // Ended by itself (or no longer ours): reaped, its pipes closed.
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    // With pid_ at -1, Kill sends no signal to a pid the system may have given to another process.
    pid_ = -1;
    return false;
}

void Child::Kill() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    if (pid_ > 0) {
        // A blocking wait follows the SIGKILL and is retried on EINTR, so no zombie is left.
        kill(pid_t(pid_), SIGKILL);
        while (waitpid(pid_t(pid_), nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

bool MakePrivateDir(std::string* dir) {
    const char* tmp = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and not empty, else /tmp.
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/ecfd-XXXXXX";
    if (!mkdtemp(&t[0])) return false; // mode 0700
    *dir = t;
    return true;
}

void RemovePrivateDir(const std::string& dir, const std::string& file) {
    unlink(file.c_str());
    // rmdir fails silently if anything other than file is left in the directory.
    rmdir(dir.c_str());
}

std::string SelfPath() {
    char b[PATH_MAX];
    // readlink adds no terminating NUL, so the returned count gives the length; on failure the
    // bare name "ecfd" stands in.
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return "ecfd";
    return std::string(b, size_t(n));
}

std::string DirOf(const std::string& path) {
    size_t s = path.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
    return s == std::string::npos ? "." : s == 0 ? "/" : path.substr(0, s);
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool Readable(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

long ThisProcessId() {
    return long(getpid());
}

} // namespace ecfd
