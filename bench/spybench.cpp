// What ecfspy adds to the line: the time one byte takes from the
// application's side to the printer's side, and back, through the relay and
// over a bare pseudo-terminal, sample by sample in turn (see README.md).
//
//   spybench [SAMPLES]     default 3000 per direction and contender
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void MakeRaw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// A pseudo-terminal pair: the master and the path of its device.
int OpenPty(std::string* path) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
    *path = ptsname(m);
    return m;
}

// One byte written at `from`, timed until it can be read at `to`; µs.
double OneByte(int from, int to) {
    static unsigned char c = 0;
    ++c;
    const int64_t t0 = NowNs();
    if (write(from, &c, 1) != 1) return -1;
    struct pollfd p = {to, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    unsigned char got;
    if (read(to, &got, 1) != 1 || got != c) return -1;
    return double(NowNs() - t0) / 1000.0;
}

double Pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 3000;

    // Bare: one pseudo-terminal, the application on its device.
    std::string barePath;
    int bareMaster = OpenPty(&barePath);
    int bareApp = open(barePath.c_str(), O_RDWR | O_NOCTTY);
    MakeRaw(bareApp);

    // Through ecfspy: the printer is a pseudo-terminal whose master we hold.
    std::string printerPath;
    int printer = OpenPty(&printerPath);
    int out[2];
    if (bareMaster < 0 || bareApp < 0 || printer < 0 || pipe(out) != 0) {
        std::perror("spybench: pseudo-terminal");
        return 1;
    }
    pid_t spy = fork();
    if (spy == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(ECFSPY_BIN, ECFSPY_BIN, "--port", printerPath.c_str(), "--quiet", (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && read(out[0], &ch, 1) == 1)
        line += ch;
    int spyApp = open(line.substr(0, line.find('\n')).c_str(), O_RDWR | O_NOCTTY);
    if (spyApp < 0) {
        std::fprintf(stderr, "spybench: ecfspy did not start\n");
        return 1;
    }
    MakeRaw(spyApp);
    usleep(100000);

    std::vector<double> bareUp, bareDown, spyUp, spyDown;
    for (int i = 0; i < samples; i++) {
        bareUp.push_back(OneByte(bareApp, bareMaster));
        spyUp.push_back(OneByte(spyApp, printer));
        bareDown.push_back(OneByte(bareMaster, bareApp));
        spyDown.push_back(OneByte(printer, spyApp));
    }
    kill(spy, SIGINT);
    waitpid(spy, nullptr, 0);
    for (auto* v : {&bareUp, &bareDown, &spyUp, &spyDown})
        if (std::count(v->begin(), v->end(), -1.0)) {
            std::fprintf(stderr, "spybench: a byte was lost or altered\n");
            return 1;
        }

    std::printf("one byte, median / p99 in µs (%d samples each)\n", samples);
    std::printf("%-24s %10s %10s %14s\n", "direction", "bare pty", "ecfspy", "added (median)");
    auto row = [](const char* name, const std::vector<double>& bare,
                  const std::vector<double>& through) {
        std::printf("%-24s %4.0f / %-4.0f %4.0f / %-4.0f %8.0f µs %s\n", name, Pct(bare, 0.5),
                    Pct(bare, 0.99), Pct(through, 0.5), Pct(through, 0.99),
                    Pct(through, 0.5) - Pct(bare, 0.5),
                    Pct(through, 0.5) - Pct(bare, 0.5) < 1000 ? "(target < 1000: met)"
                                                              : "(target < 1000: NOT met)");
    };
    row("application -> printer", bareUp, spyUp);
    row("printer -> application", bareDown, spyDown);
    return 0;
}
