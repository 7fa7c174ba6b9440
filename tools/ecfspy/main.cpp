// ecfspy: sits between an application and a printer and shows the traffic.
// It offers the application a pseudo-terminal of its own, forwards every
// byte both ways unchanged and at once, and decodes what passes with the
// emulator's decoder.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "outqueue.h"
#include "protocol.h"
#include "render.h"

namespace {

// Printed to standard output for --help and to standard error when the arguments fail the checks
// below, which then exit with status 2.
void Usage(FILE* f) {
    std::fprintf(
        f, "usage: ecfspy --port DEVICE [--model fiskal32|ecfif32] [--link PATH] [--json FILE] "
           "[--hex] [--quiet] [--baud N] [--queue LINES]\n"
           "\n"
           "Opens the printer's port DEVICE (a serial port, or an emulator's device), offers\n"
           "the application a pseudo-terminal of its own and prints its path on the first\n"
           "line of standard output. Every byte is forwarded both ways unchanged and at\n"
           "once; the traffic is decoded on standard output (frames with their command\n"
           "and fields, replies with their status byte and timing, garbage and frames cut\n"
           "short). Serves until SIGINT or SIGTERM.\n"
           "\n"
           "  --port DEVICE   the printer's port\n"
           "  --model NAME    the command set to decode with (default fiskal32)\n"
           "  --link PATH     also a symbolic link to the pseudo-terminal, removed at exit;\n"
           "                  for Wine: --link $WINEPREFIX/dosdevices/com5, then open COM5\n"
           "  --json FILE     the decoded traffic as JSON lines\n"
           "  --hex           the raw bytes of every chunk read, too\n"
           "  --quiet         no decoded text on standard output\n"
           "  --baud N        the port's speed (default 9600; 8N1, CTS flow control)\n"
           "  --queue LINES   decoded lines held for a slow reader of the output (10000);\n"
           "                  beyond them lines are dropped and counted (\"N lines not\n"
           "                  shown\"): the relay never waits on the output\n"
           "  --help          this text\n"
           "  --version       the version of ecfspy\n"
           "\n"
           "Exit status: 0 after a signal, 1 when a port fails, 2 for a usage error.\n");
}

// Self-pipe: the signal handler writes one byte to end 1 and the relay loop polls end 0, so SIGINT
// or SIGTERM wakes poll and ends the loop; both ends are made non-blocking so the handler can
// never stall on a full pipe.
int g_sigpipe[2] = {-1, -1};

// Only calls write, which may run inside a signal handler; its result is ignored, since a full
// pipe already holds a byte that wakes poll.
void OnSignal(int) {
    const char c = 1;
    ssize_t r = write(g_sigpipe[1], &c, 1);
    (void)r;
}

// Monotonic microseconds, unaffected by changes to the wall clock; for example, 3 s and 250000000
// ns gives 3250000.
int64_t NowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Returns 0 for any speed not listed, which main treats as a usage error: --baud 14400 exits with
// status 2.
speed_t Speed(long baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    }
    return 0;
}

// Raw, 8N1 at `speed`, CTS output flow control on when `cts`.
void Raw(int fd, speed_t speed, bool cts) {
    // When tcgetattr fails, the port keeps its settings and nothing is reported; cfmakeraw turns
    // off echo, line editing and byte translation, CLOCAL ignores the modem lines, and CREAD turns
    // the receiver on.
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
#ifdef CRTSCTS
    // Only where the platform defines CRTSCTS: on for the printer, off for the pseudo-terminal.
    if (cts)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
#endif
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
}

// One direction of the relay: bytes read from one side and not yet written
// to the other. Reading stops while a full queue waits for its reader.
struct Queue {
    std::string bytes;
    // Room is checked before each read, so a queue can pass 1 MiB by at most one read of 64 KiB.
    static const size_t kMax = 1 << 20;
    bool Room() const { return bytes.size() < kMax; }
    // Writes what the other side takes now; false on a failed write.
    bool Flush(int fd) {
        // A partial write erases what was taken and tries again, and EINTR retries. EAGAIN returns
        // true with the rest kept for POLLOUT; any other failure, or a write of 0, returns false.
        while (!bytes.empty()) {
            ssize_t w = write(fd, bytes.data(), bytes.size());
            if (w > 0) {
                bytes.erase(0, size_t(w));
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::string port, link, json, modelName = "fiskal32";
    bool hex = false, quiet = false;
    long baud = 9600;
    long queue = 10000;
    // need takes the next argument as the value and exits with status 2 when it is missing or
    // empty.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&]() -> std::string {
            if (i + 1 >= argc || !argv[i + 1][0]) {
                std::fprintf(stderr, "ecfspy: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h")
            return Usage(stdout), 0;
        else if (a == "--version")
            return std::printf("ecfspy %s\n", ECF_VERSION), 0;
        else if (a == "--port")
            port = need();
        else if (a == "--link")
            link = need();
        else if (a == "--json")
            json = need();
        else if (a == "--model")
            modelName = need();
        else if (a == "--baud")
            baud = std::atol(need().c_str());
        else if (a == "--queue") {
            // atol gives 0 for text that is not a number, so "--queue x" is refused here; --baud
            // is checked later through Speed.
            queue = std::atol(need().c_str());
            if (queue <= 0) {
                std::fprintf(stderr, "ecfspy: bad value for --queue\n");
                return 2;
            }
        } else if (a == "--hex")
            hex = true;
        else if (a == "--quiet")
            quiet = true;
        else {
            std::fprintf(stderr, "ecfspy: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    ecfemu::Model model;
    // Checked after all arguments are read, so options may come in any order.
    if (port.empty() || !ecfemu::ParseModel(modelName, &model) || !Speed(baud)) {
        Usage(stderr);
        return 2;
    }

    // The printer's side: held exclusively, as the libraries hold it.
    int printer = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK keeps every read and write from stalling the loop; O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    if (printer < 0) {
        std::fprintf(stderr, "ecfspy: %s: %s\n", port.c_str(), std::strerror(errno));
        return 1;
    }
    if (!isatty(printer)) {
        std::fprintf(stderr, "ecfspy: %s is not a serial line\n", port.c_str());
        return 1;
    }
    // LOCK_NB makes a port held by another program fail at once instead of waiting.
    if (flock(printer, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "ecfspy: %s is in use by another program\n", port.c_str());
        return 1;
    }
    Raw(printer, Speed(baud), true);

    // The application's side. We hold the device open ourselves, so that the
    // application may open and close it as often as it likes.
    int app = posix_openpt(O_RDWR | O_NOCTTY);
    // Holds the pseudo-terminal's device path: it is printed, linked to and compared against the
    // link at exit.
    char name[256];
    if (app < 0 || grantpt(app) != 0 || unlockpt(app) != 0 ||
        ptsname_r(app, name, sizeof name) != 0) {
        std::perror("ecfspy: pseudo-terminal");
        return 1;
    }
    int appDevice = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (appDevice < 0) {
        std::perror("ecfspy: open device");
        return 1;
    }
    // Raw mode passes the application's bytes through unchanged; CTS is off because a
    // pseudo-terminal has no flow-control lines to wait on.
    Raw(appDevice, Speed(baud), false);
    // The controller side is made non-blocking like the others, and close-on-exec is set
    // afterwards because posix_openpt was given no such flag.
    fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
    fcntl(app, F_SETFD, FD_CLOEXEC);

    bool linked = false;
    if (!link.empty()) {
        struct stat st;
        // An existing symbolic link, for example one left by an earlier run, is replaced; a file
        // or directory at that path is refused with status 1.
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "ecfspy: %s exists and is not a symbolic link\n",
                             link.c_str());
                return 1;
            }
            unlink(link.c_str());
        }
        if (symlink(name, link.c_str()) != 0) {
            std::fprintf(stderr, "ecfspy: link %s: %s\n", link.c_str(), std::strerror(errno));
            return 1;
        }
        linked = true;
    }
    int jsonFd = -1;
    // The JSON file is truncated, so each run starts it afresh.
    if (!json.empty() &&
        (jsonFd = open(json.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
        std::fprintf(stderr, "ecfspy: %s: %s\n", json.c_str(), std::strerror(errno));
        return 1;
    }

    // The pipe exists before the handlers are installed, so a signal never writes to descriptor
    // -1.
    if (pipe(g_sigpipe) != 0) return 1;
    fcntl(g_sigpipe[0], F_SETFL, O_NONBLOCK);
    fcntl(g_sigpipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a reader that closes standard output or the JSON file makes write fail
    // with EPIPE instead of killing the relay.
    signal(SIGPIPE, SIG_IGN);

    // Flushed at once, so a script waiting for the path gets it before any decoded output.
    std::printf("%s\n", name);
    std::fflush(stdout);

    // Relaying never waits on rendering: the decoded lines go out through
    // queues of their own.
    std::unique_ptr<ecfspy::OutQueue> textOut, jsonOut;
    // Text goes to descriptor 1; the JSON queue words its count of dropped lines as JSON.
    if (!quiet) textOut.reset(new ecfspy::OutQueue(1, size_t(queue), false));
    if (jsonFd >= 0) jsonOut.reset(new ecfspy::OutQueue(jsonFd, size_t(queue), true));
    // The renderer gets a null stream for each output that is off.
    ecfspy::Renderer render(model, textOut ? textOut->file() : nullptr,
                            jsonOut ? jsonOut->file() : nullptr, hex);
    // toPrinter holds the application's bytes for the printer; toApp holds the printer's bytes for
    // the application.
    Queue toPrinter, toApp;
    int status = 0;
    char buf[65536];
    for (;;) {
        int timeout = -1;
        const int64_t due = render.Deadline();
        // Rounded up to whole milliseconds, so poll never wakes before the deadline: 1500 µs ahead
        // gives (1500+999)/1000 = 2 ms, and a deadline already past gives 0.
        if (due >= 0) timeout = int(std::max<int64_t>(0, (due - NowUs() + 999) / 1000));
        // A side is read only while its queue has room, so a lagging writer slows its reader;
        // POLLOUT is asked only while bytes wait.
        struct pollfd fds[3] = {
            {app, short((toPrinter.Room() ? POLLIN : 0) | (toApp.bytes.empty() ? 0 : POLLOUT)), 0},
            {printer, short((toApp.Room() ? POLLIN : 0) | (toPrinter.bytes.empty() ? 0 : POLLOUT)),
             0},
            {g_sigpipe[0], POLLIN, 0}};
        int r = poll(fds, 3, timeout);
        // EINTR falls through; the r > 0 guards below then skip every revents check.
        if (r < 0 && errno != EINTR) {
            std::perror("ecfspy: poll");
            status = 1;
            break;
        }
        // The signal is checked before any data, so bytes arriving together with it are not
        // relayed.
        if (r > 0 && (fds[2].revents & POLLIN)) break;
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && toPrinter.Room()) {
            ssize_t n = read(app, buf, sizeof buf);
            if (n > 0) {
                // Forward first, decode after.
                toPrinter.bytes.append(buf, size_t(n));
                // Only a hard write error fails here; bytes the printer cannot take yet stay
                // queued for POLLOUT.
                if (!toPrinter.Flush(printer)) {
                    std::fprintf(stderr, "ecfspy: writing to %s: %s\n", port.c_str(),
                                 std::strerror(errno));
                    status = 1;
                    break;
                }
                // Decoding follows the forward, so the time spent rendering never delays the
                // printer.
                render.FromApp(buf, size_t(n), NowUs());
            } else if (n <= 0 && (fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) {
                poll(nullptr, 0, 20); // cannot happen while we hold the device
            }
        }
        if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && toApp.Room()) {
            ssize_t n = read(printer, buf, sizeof buf);
            if (n > 0) {
                toApp.bytes.append(buf, size_t(n));
                toApp.Flush(app);
                render.FromPrinter(buf, size_t(n), NowUs());
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::fprintf(stderr, "ecfspy: %s hung up\n", port.c_str());
                status = 1;
                break;
            }
        }
        // Drains what the printer could not take when the bytes were read.
        if (r > 0 && (fds[1].revents & POLLOUT) && !toPrinter.Flush(printer)) {
            std::fprintf(stderr, "ecfspy: writing to %s: %s\n", port.c_str(), std::strerror(errno));
            status = 1;
            break;
        }
        if (r > 0 && (fds[0].revents & POLLOUT)) toApp.Flush(app);
        // Runs on every round, including the poll timeouts set by Deadline, so the renderer can
        // act on time as well as on bytes.
        render.Tick(NowUs());
    }
    render.Finish(NowUs());
    if (linked) {
        char target[512];
        // readlink does not add a terminating zero, so the comparison uses its length; the link is
        // removed only while it still leads to this pseudo-terminal.
        ssize_t l = readlink(link.c_str(), target, sizeof target - 1);
        if (l > 0 && std::string(target, size_t(l)) == name) unlink(link.c_str());
    }
    // What waits still goes out, unless its reader has stopped for good.
    for (auto* q : {&textOut, &jsonOut})
        if (*q && !(*q)->Close(2000)) q->release();
    return status;
}
