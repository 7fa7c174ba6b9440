/*
 * Runs the emulator as a child process connected by two pipes. Start forks and execs it with its
 * stdin and stdout redirected, then reads its first output line as the device path against a
 * deadline. Stop closes the child's input, waits for it to exit, and falls back to SIGTERM. Start
 * calls Stop first, so a second Start replaces the earlier child and resets pid_, to_, from_ and
 * device_.
 */
#include "emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "locate.h"

namespace ecf {

namespace {

// The monotonic clock keeps Start's deadline unaffected by changes to the wall clock.
long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

bool EmulatorProcess::Start(Model m, const std::vector<std::string>& extra, std::string* err,
                            int timeoutMs, const std::string& program) {
    Stop();
    const std::string bin = program.empty() ? EmulatorPath() : program;
    // Close-on-exec from the start: a child started later (a service's
    // worker) must not hold the emulator's input open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return *err = std::strerror(errno), false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return *err = std::strerror(errno), false;
    }
    std::vector<std::string> args = {bin, "--model", ModelName(m), "--stdin-exit"};
    args.insert(args.end(), extra.begin(), extra.end());
    // argv points into the strings held by args, so args must stay alive until execvp. Both live
    // in this frame.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Taken before fork so that the child can tell whether its parent has already gone.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        *err = std::strerror(errno);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return false;
    }
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
#ifdef __linux__
        // It lives no longer than the program that started it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal would ever come. Comparing
        // getppid with the pid saved before fork catches that case.
        if (getppid() != parent) _exit(1);
#endif
        // A SIGPIPE disposition of "ignore" survives exec, so the default is restored before the
        // emulator starts.
        signal(SIGPIPE, SIG_DFL);
        execvp(bin.c_str(), argv.data());
        std::fprintf(stderr, "cannot run the emulator %s: %s\n", bin.c_str(), std::strerror(errno));
        // Reached only when execvp fails. 127 is the same status a shell gives for a command it
        // cannot run.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Its first line is the device; read byte by byte so that nothing after
    // it is taken from output().
    std::string line;
    const long long end = NowMs() + timeoutMs;
    while (true) {
        long long left = end - NowMs();
        struct pollfd p = {from_, POLLIN, 0};
        // Waits only for the remaining time: with timeoutMs 10000 and 9500 ms already spent, left
        // is 500. A non-positive left value or a poll result of zero or less ends the wait with
        // the error.
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
            *err = bin + " printed no device within " + std::to_string(timeoutMs) + " ms";
            break;
        }
        char c;
        ssize_t n = read(from_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = bin + " ended before it printed its device";
            break;
        }
        if (c == '\n') {
            device_ = line;
            return true;
        }
        line += c;
    }
    Stop();
    return false;
}

void EmulatorProcess::Stop() {
    if (to_ >= 0) close(to_); // --stdin-exit: it ends on end of input
    to_ = -1;
    if (pid_ > 0) {
        // Checks every 20 ms, up to 100 times (about two seconds), before sending SIGTERM and
        // blocking in waitpid.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1;
            else
                usleep(20000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
    if (from_ >= 0) close(from_);
    from_ = -1;
    device_.clear();
}

} // namespace ecf
