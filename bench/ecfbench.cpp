// ecfbench: what the drivers cost over what the serial line itself costs.
//
// Each figure is a ratio taken side by side in one run: a driver next to a
// minimal loop on termios doing the same work, or next to the line's own
// wire time. Contenders alternate in rounds and the medians are compared, so
// that the noise of a shared machine hits all of them alike.
//
//   ecfbench all                  every measurement, then a summary table
//   ecfbench exchange latency ... only those
//   ecfbench smoke                a few iterations of each, no targets (CTest)
//   ecfbench loop LIB PORT COUNT  COUNT status exchanges (run under strace)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "pty.h"

using namespace bench;

namespace {

// ---------------------------------------------------------------- helpers

char* S(const char* s) {
    return const_cast<char*>(s);
}

// Takes the vector by value, so sorting never reorders the caller's samples. An empty set gives 0.
// With an odd count it is the middle value ({3,1,2} gives 2); with an even count it is the mean of
// the two middle values ({4,1,3,2} gives 2.5).
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank with rounding: the index is p/100 × (n−1) + 0.5, truncated. With 10 samples, p = 90
// gives 8.6, so index 8 (the 9th smallest), and p = 10 gives 1.4, so index 1. The min keeps p
// above 100 inside the vector. An empty set gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p / 100.0 * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The format attribute lets the compiler check every caller's arguments against the format string,
// as it does for printf.
std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    // vsnprintf always NUL-terminates, so a longer result is cut to 511 characters rather than
    // overflowing the buffer.
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// User plus system time of the whole process, all threads included. It is only meaningful as a
// difference taken around a call.
double CpuSeconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Retries the wait while a signal interrupts it. It then removes the pid from Children(), the same
// list that Emulator::Start appends to and that KillChildren works from.
void WaitChild(pid_t pid) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    auto& c = Children();
    c.erase(std::remove(c.begin(), c.end(), pid), c.end());
}

// One line of the summary. `value` is the figure's key number (the ratio,
// the percentage...): with several runs the summary shows the run whose value
// is the median.
struct Row {
    std::string what;
    // The number Summary sorts by to pick the median run; for most rows this is the ratio,
    // percentage or time that is compared with the target.
    double value;
    std::string figure, target;
    bool met;
};
// Rows of the current run only: main clears this before each run and keeps a copy of it
// afterwards.
std::vector<Row> g_rows;
// Set by main for the smoke command. It shortens every measurement, and Summary then prints "-"
// instead of yes or no.
bool g_smoke = false;
// Counted by Fail; any nonzero count makes main exit with status 1.
int g_failures = 0;
// Absolute path of this executable, so StraceCounts can run it again in loop mode under strace.
std::string g_self;

[[noreturn]] void Die(const std::string& why) {
    fprintf(stderr, "ecfbench: %s\n", why.c_str());
    // Stops the spawned processes first, so that none outlives the failed run.
    KillChildren();
    exit(1);
}

// Something did not work (as opposed to a target not met): the run fails.
void Fail(const std::string& why) {
    printf("   !! %s\n", why.c_str());
    ++g_failures;
}

void AddRow(const std::string& what, double value, const std::string& figure,
            const std::string& target, bool met) {
    g_rows.push_back({what, value, figure, target, met});
}

// ---------------------------------------------------------------- drivers

// One driver library loaded with dlopen: both export the same names, so they
// are never linked directly.
struct Lib {
    std::string name;
    void* h = nullptr;
    // Compared against every call in OneSale, so a sale counts as clean only when each call
    // returns this value.
    int ok = 0; // the emulator's default status byte for this model
    int (*IniciaImpressora)(char*) = nullptr;
    int (*FinalizaImpressora)() = nullptr;
    int (*StatusImpressora)() = nullptr;
    int (*ImprimeCabecalho)() = nullptr;
    int (*VendaItem)(char*, char*, char*, char*, char*, char*, char*) = nullptr;
    // These three have different signatures in the two libraries, so they are kept untyped and
    // cast at each call in Pay, Close and Capture.
    void* Pagamento = nullptr;
    void* Fecha = nullptr;
    void* LeituraMemFiscal = nullptr;

    // The path is chosen in this order: the explicit argument, then the environment variable, then
    // the built-in default. BenchTrace uses the argument to load a second copy of the same driver
    // from another file.
    bool Load(const std::string& which, const char* path = nullptr) {
        name = which;
        // ECFBENCH_FISKAL32 / ECFBENCH_ECFIF32 name another build to measure.
        if (!path) path = getenv(which == "fiskal32" ? "ECFBENCH_FISKAL32" : "ECFBENCH_ECFIF32");
        if (!path || !*path) path = which == "fiskal32" ? FISKAL32_SO : ECFIF32_SO;
        ok = which == "fiskal32" ? 0 : 33;
        // RTLD_LOCAL keeps this library's symbols out of the global scope, so the two libraries'
        // identical export names cannot resolve to each other.
        h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            fprintf(stderr, "ecfbench: %s\n", dlerror());
            return false;
        }
        auto sym = [&](const char* n) { return dlsym(h, n); };
        IniciaImpressora = (int (*)(char*))sym("IniciaImpressora");
        FinalizaImpressora = (int (*)())sym("FinalizaImpressora");
        StatusImpressora = (int (*)())sym("StatusImpressora");
        ImprimeCabecalho = (int (*)())sym("ImprimeCabecalho");
        VendaItem = (int (*)(char*, char*, char*, char*, char*, char*, char*))sym("VendaItem");
        Pagamento = sym("Pagamento");
        // The call that closes the receipt has a different name in each library.
        Fecha = sym(which == "fiskal32" ? "FinalizaVenda" : "FechaCupom");
        LeituraMemFiscal = sym("LeituraMemFiscal");
        // Succeeds only if every export was found; any missing symbol makes the load fail.
        return IniciaImpressora && FinalizaImpressora && StatusImpressora && ImprimeCabecalho &&
               VendaItem && Pagamento && Fecha && LeituraMemFiscal;
    }

    int Pay() {
        if (name == "fiskal32")
            return ((int (*)(char*, char*))Pagamento)(S("DINHEIRO"), S("99999"));
        return ((int (*)(char*, char*, char*, char*))Pagamento)(S("01"), S("DINHEIRO"), S("99999"),
                                                                S("0"));
    }
    int Close() {
        if (name == "fiskal32") return ((int (*)(char*, char*))Fecha)(S("0"), S("CAIXA01"));
        return ((int (*)(char*))Fecha)(S("CAIXA01"));
    }
    // ecfif32 only: a reading by dates captured into `file`.
    int Capture(const char* file) {
        return ((int (*)(char*, char*, char*, char*))LeituraMemFiscal)(S("2"), S("010101"),
                                                                       S("311299"), S(file));
    }
};

// Index 0 is fiskal32 and index 1 is ecfif32. Contenders, Loop, BenchSale and BenchCpu all rely on
// this order.
Lib g_libs[2];

bool LoadLibs() {
    // The && short-circuits: if fiskal32 fails to load, ecfif32 is not attempted.
    return g_libs[0].Load("fiskal32") && g_libs[1].Load("ecfif32");
}

// A party to the status exchange: a driver, or the minimal loop on termios.
struct Contender {
    std::string name;
    Lib* lib = nullptr; // null: the raw loop
    int fd = -1;

    bool Open(const char* port) {
        // Drivers report a successful open with 0; the raw loop opens the pseudo-terminal itself.
        if (lib) return lib->IniciaImpressora(S(port)) == 0;
        fd = OpenRaw(port, false);
        return fd >= 0;
    }
    void Close() {
        if (lib)
            lib->FinalizaImpressora();
        else if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // One StatusImpressora: the 9-byte frame out, the 1-byte reply in.
    int Exchange() {
        // Reports -1000 on a short write or read, a value no reply byte can produce because the
        // byte is returned in the range −128 to 127.
        if (lib) return lib->StatusImpressora();
        static const char kFrame[9] = {27, 'f', '2', '3', '0', '0', '0', '0', '0'};
        if (write(fd, kFrame, sizeof kFrame) != (ssize_t)sizeof kFrame) return -1000;
        unsigned char b;
        if (read(fd, &b, 1) != 1) return -1000;
        // Going through signed char means a byte of 0x80 or above comes back negative.
        return (signed char)b;
    }
};

std::vector<Contender> Contenders() {
    // The raw loop is put first because BenchExchange and BenchLatency use index 0 as the baseline
    // for their ratios.
    return {{"raw termios", nullptr}, {"fiskal32", &g_libs[0]}, {"ecfif32", &g_libs[1]}};
}

// A pseudo-terminal with a responder process on its master side.
struct Line {
    testpty::Pty pty;
    // Handed to the responder process; BenchLatency reads the time of the peer's reply (replyNs)
    // from it.
    Shared* sh = NewShared();
    pid_t peer = -1;

    explicit Line(const Responder& r) {
        // Any failure here ends the whole program, so every caller can assume the line is live.
        if (!pty.ok() || !sh) {
            fprintf(stderr, "ecfbench: pseudo-terminal: %s\n", pty.error().c_str());
            exit(1);
        }
        int m = pty.masterFd();
        Shared* s = sh;
        // The lambda captures the master fd, the responder settings and the Shared pointer by
        // value.
        peer = Spawn([m, r, s] { RunResponder(m, r, s); });
    }
    ~Line() {
        if (peer > 0) Reap(peer);
    }
    const char* path() const { return pty.path(); }
};

// ---------------------------------------------------------------- 1. exchange

// Each contender gets its own line and peer, all open at once, so that they
// can take turns in short batches: a burst of load on the shared machine then
// falls on all of them alike, and their medians compare like with like.
struct Field {
    // The contenders and lines are paired by index: lines[i] is the line that cs[i] opened, and
    // BenchLatency reads lines[i]->sh for contender i.
    std::vector<Contender> cs = Contenders();
    // Held through unique_ptr so that each Line, which owns a pseudo-terminal and a process, stays
    // at a fixed address and is never copied.
    std::vector<std::unique_ptr<Line>> lines;

    explicit Field(const Responder& r) {
        for (Contender& c : cs) {
            lines.emplace_back(new Line(r));
            if (!c.Open(lines.back()->path())) {
                fprintf(stderr, "ecfbench: %s cannot open %s\n", c.name.c_str(),
                        lines.back()->path());
                exit(1);
            }
        }
    }
    // The destructor body runs before the members are destroyed, so every contender closes its
    // port while its peer is still running; the lines, and with them the peers, are reaped
    // afterwards.
    ~Field() {
        for (Contender& c : cs)
            c.Close();
    }
};

void BenchExchange() {
    const double seconds = g_smoke ? 0.3 : 12;
    // The clock is read once per batch of 40 exchanges, not once per exchange, so the cost of
    // reading it is spread across the batch.
    const int batch = 40;
    printf("\n== 1. Exchange cost: StatusImpressora round trips against a peer that "
           "answers at once\n");
    printf("   contenders take turns in batches of %d exchanges for %.0f s in all; figures are\n"
           "   the median (and 10th percentile) of the batches' time per exchange\n",
           batch, seconds);
    Field f{Responder{}};
    auto& cs = f.cs;
    std::vector<std::vector<double>> us(cs.size());
    int bad = 0;
    // Fifty untimed exchanges per contender warm up the code paths and the peer before the clock
    // starts.
    for (Contender& c : cs)
        for (int w = 0; w < 50; ++w)
            c.Exchange();
    const int64_t end = NowNs() + (int64_t)(seconds * 1e9);
    for (int cycle = 0; NowNs() < end; ++cycle) {
        for (size_t k = 0; k < cs.size(); ++k) {
            // The contender that goes first rotates from cycle to cycle: cycle 0 runs 0, 1, 2,
            // cycle 1 runs 1, 2, 0, and cycle 2 runs 2, 0, 1. No contender therefore always runs
            // right after another particular one.
            size_t i = (k + (size_t)cycle) % cs.size();
            const int64_t t0 = NowNs();
            for (int n = 0; n < batch; ++n)
                if (cs[i].Exchange() != 0x21) ++bad;
            // Gives one sample per batch, in microseconds per exchange. The number of samples per
            // contender is the number of cycles.
            us[i].push_back((double)(NowNs() - t0) / 1e3 / batch);
        }
    }
    printf("   %-12s %12s %14s %10s %12s %10s   (%zu cycles)\n", "", "us/exchange", "exchanges/s",
           "vs raw", "p10 us/exch", "vs raw", us[0].size());
    // The raw loop's median and 10th percentile are the denominators for every "vs raw" column.
    const double raw = Median(us[0]), rawLow = Percentile(us[0], 10);
    for (size_t i = 0; i < cs.size(); ++i) {
        double m = Median(us[i]), low = Percentile(us[i], 10);
        printf("   %-12s %12.1f %14.0f %10.3f %12.1f %10.3f\n", cs[i].name.c_str(), m, 1e6 / m,
               m / raw, low, low / rawLow);
        // Rows are added only for the drivers. A ratio of 1.00 or less means a driver is no slower
        // than the bare termios loop.
        if (i > 0)
            AddRow("1. exchange cost " + cs[i].name, m / raw,
                   Fmt("%.2f x raw (%.1f vs %.1f us)", m / raw, m, raw), "<= 1.00", m / raw <= 1.0);
    }
    if (bad) Fail(Fmt("%d exchanges did not return the peer's status byte", bad));
}

// ---------------------------------------------------------------- 1b. syscalls

// strace -c -f of `ecfbench loop` for two counts; the difference divided by
// the extra exchanges is the per-exchange figure, without the set-up.
std::map<std::string, double> StraceCounts(const std::string& who, const char* port, long n) {
    // mkstemp creates the file under a unique name. The fd is closed at once, because strace -o
    // writes the file by name.
    char out[] = "/tmp/ecfbench-strace-XXXXXX";
    int fd = mkstemp(out);
    if (fd < 0) return {};
    close(fd);
    std::string cmd = Fmt("strace -c -f -o %s '%s' loop %s %s %ld >/dev/null 2>&1", out,
                          g_self.c_str(), who.c_str(), port, n);
    std::map<std::string, double> calls;
    // Loop exits with 1 when any exchange is wrong, so a run with bad exchanges gives an empty
    // map, just as a failed strace does.
    if (system(cmd.c_str()) != 0) {
        unlink(out);
        return calls;
    }
    FILE* f = fopen(out, "r");
    char l[512];
    while (f && fgets(l, sizeof l, f)) {
        // % time  seconds  usecs/call  calls  [errors]  syscall
        std::vector<std::string> tok;
        for (char* t = strtok(l, " \t\n"); t; t = strtok(nullptr, " \t\n"))
            tok.push_back(t);
        // Skips the header, the dashed separator lines, the total line and anything too short. The
        // syscall name is taken from the end of the line because the errors column may be empty.
        if (tok.size() < 5 || tok[0] == "%" || tok[0][0] == '-' || tok.back() == "total") continue;
        // Column 3 is the call count; for example, "12.50 0.000100 2 50 read" stores 50 for read.
        calls[tok.back()] = atof(tok[3].c_str());
    }
    if (f) fclose(f);
    unlink(out);
    return calls;
}

void BenchSyscalls() {
    printf("\n== 1b. System calls per status exchange (strace -c -f; the difference between a\n"
           "   long and a short run, over the extra exchanges, so that set-up does not count)\n");
    if (system("strace -V >/dev/null 2>&1") != 0) {
        printf("   strace not found: skipped\n");
        return;
    }
    // The long run has 1000 more exchanges than the short one in the full run, and 40 more in
    // smoke. For example, 1320 read calls against 320 gives (1320 − 320) / 1000 = 1.00 read per
    // exchange.
    const long n1 = g_smoke ? 20 : 300, n2 = g_smoke ? 60 : 1300;
    // At once: the reply is usually there before the driver looks (strace
    // slows the caller). After 0.5 ms: the driver has to wait for it.
    Responder late;
    // Minimum and maximum are both 500 µs, so the delay is fixed.
    late.delayMinUs = late.delayMaxUs = 500;
    struct Case {
        const char* what;
        Responder r;
    } cases[] = {{"reply at once", Responder{}}, {"reply after 0.5 ms", late}};
    std::map<std::string, double> total[2];
    for (int k = 0; k < 2; ++k) {
        printf("   %s:\n", cases[k].what);
        Line line(cases[k].r);
        // Loop gives any name other than the two drivers the raw termios loop, so "raw" reaches
        // it.
        for (const char* w : {"raw", "fiskal32", "ecfif32"}) {
            auto a = StraceCounts(w, line.path(), n1);
            auto b = StraceCounts(w, line.path(), n2);
            std::vector<std::pair<double, std::string>> order;
            for (auto& kv : b) {
                // The operator[] on a inserts 0 for a syscall seen only in the long run, so that
                // call counts in full.
                double d = (kv.second - a[kv.first]) / (double)(n2 - n1);
                // Differences under 0.005 calls per exchange are taken as set-up noise and left
                // out of both the detail and the total.
                if (d >= 0.005) {
                    // The difference is stored negated, so the ascending sort lists the most
                    // frequent calls first.
                    order.push_back({-d, kv.first});
                    total[k][w] += d;
                }
            }
            std::sort(order.begin(), order.end());
            std::string detail;
            for (auto& o : order)
                detail += Fmt(" %s %.2f", o.second.c_str(), -o.first);
            printf("     %-10s %6.2f calls/exchange:%s\n", w, total[k][w], detail.c_str());
        }
    }
    // What one of those calls costs on this machine.
    double callUs = 0;
    {
        // A separate line measures one system call's cost on this machine; the FIONREAD result
        // itself is discarded.
        Line line{Responder{}};
        int fd = OpenRaw(line.path(), true);
        const int n = g_smoke ? 1000 : 50000;
        int q;
        const int64_t t0 = NowNs();
        for (int i = 0; i < n; ++i)
            ioctl(fd, FIONREAD, &q);
        callUs = (double)(NowNs() - t0) / 1e3 / n;
        close(fd);
    }
    printf("   one system call (FIONREAD on a pseudo-terminal) costs %.2f us here: the extra\n"
           "   calls of a waiting exchange come to %.0f us (fiskal32) and %.0f us (ecfif32)\n",
           callUs, (total[1]["fiskal32"] - total[1]["raw"]) * callUs,
           (total[1]["ecfif32"] - total[1]["raw"]) * callUs);
    // These rows are always marked met: their figure is reported, not judged.
    for (const char* w : {"fiskal32", "ecfif32"})
        AddRow(std::string("1b. syscalls/exchange ") + w, total[1][w],
               Fmt("%.1f / %.1f waiting (raw %.0f)", total[0][w], total[1][w], total[0]["raw"]),
               "(see README)", true);
}

// ---------------------------------------------------------------- 2. CPU

void BenchCpu() {
    // The waits run at the same time, each in its own process: they sleep,
    // so they do not disturb one another, and the whole takes 15 s, not 36.
    const bool quick = g_smoke;
    printf("\n== 2. CPU while waiting (getrusage around the call, each in its own process)\n");
    if (quick) printf("   smoke: the reply comes after 0.5 s instead of never\n");
    // A reply that never arrives in the full run leaves each StatusImpressora waiting until its
    // own time-out.
    Responder silent;
    silent.reply = quick ? "\x21" : "";
    silent.delayMinUs = silent.delayMaxUs = 500000;
    // Each driver gets its own silent line, so the two waits can overlap.
    Line f(silent), e(silent);
    Responder partial;
    partial.frame = 30;
    partial.reply = "\x21";
    partial.report = "LEITURA DA MEMORIA FISCAL\nSEM FIM DE TEXTO\n"; // no ETX: the idle end
    // The capture peer sends its report without the end-of-text byte, so ecfif32 only stops on its
    // idle time-out.
    Line c(partial);
    char dir[] = "/tmp/ecfbench-XXXXXX";
    if (!mkdtemp(dir)) return;
    const std::string capFile = std::string(dir) + "/captura.txt";

    // Each job carries its own Shared, because its result is produced in a separate process and
    // read back here.
    struct Job {
        std::string what;
        std::function<int()> call;
        int expect; // the call's result: the reply's status, or the time-out's code
        Shared* sh;
        pid_t pid = -1;
    };
    std::vector<Job> jobs;
    jobs.push_back({quick ? "fiskal32 StatusImpressora, 0.5 s wait"
                          : "fiskal32 StatusImpressora, no reply (15 s)",
                    [&] { return g_libs[0].StatusImpressora(); }, quick ? 0x21 : 6, NewShared()});
    jobs.push_back({quick ? "ecfif32 StatusImpressora, 0.5 s wait"
                          : "ecfif32 StatusImpressora, no reply (15 s)",
                    [&] { return g_libs[1].StatusImpressora(); }, quick ? 0x21 : 10, NewShared()});
    // The capture job is added only in the full run, so in smoke the third port and library are
    // never used.
    if (!quick)
        jobs.push_back({"ecfif32 capture, idle end (6 s)",
                        [&] { return g_libs[1].Capture(capFile.c_str()); }, 33, NewShared()});
    // The ports and libraries are matched to jobs by index. The jobs vector is not resized after
    // this point, so the references captured below stay valid.
    const char* ports[] = {f.path(), e.path(), c.path()};
    Lib* libs[] = {&g_libs[0], &g_libs[1], &g_libs[1]};
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& j = jobs[i];
        const char* port = ports[i];
        Lib* lib = libs[i];
        // Each call is measured inside its own spawned process, so its getrusage figure covers
        // that process's work alone.
        j.pid = Spawn([&j, port, lib] {
            // A failed open leaves done at 0, which the parent reports as a failed measurement.
            if (lib->IniciaImpressora(S(port)) != 0) _exit(1);
            const double c0 = CpuSeconds();
            const int64_t t0 = NowNs();
            int r = j.call();
            j.sh->result[0] = (double)(NowNs() - t0) / 1e9;
            j.sh->result[1] = CpuSeconds() - c0;
            // The return code travels in a double slot alongside the two times and is cast back to
            // int when read.
            j.sh->result[2] = r;
            lib->FinalizaImpressora();
            // done is set last, so the parent reads the three results only when all of them were
            // stored.
            j.sh->done = 1;
        });
    }
    for (Job& j : jobs)
        WaitChild(j.pid);
    for (Job& j : jobs) {
        if (!j.sh->done) {
            Fail(j.what + ": the measuring process failed");
            continue;
        }
        double wall = j.sh->result[0], cpu = j.sh->result[1];
        // For example, 0.015 s of CPU over 15 s of wall time is 0.1 % of a core. A zero wall time
        // gives 0 rather than a division by zero.
        double pct = wall > 0 ? cpu / wall * 100 : 0;
        printf("   %-44s wall %6.2f s  cpu %7.4f s  = %5.3f%% of a core  (returned %d)\n",
               j.what.c_str(), wall, cpu, pct, (int)j.sh->result[2]);
        if ((int)j.sh->result[2] != j.expect)
            Fail(Fmt("%s returned %d, not %d", j.what.c_str(), (int)j.sh->result[2], j.expect));
        // The row is judged on the percentage alone; a wrong return code is counted separately
        // through Fail.
        AddRow("2. cpu " + j.what, pct, Fmt("%.3f%% of a core", pct), "< 1%", pct < 1.0);
    }
    unlink(capFile.c_str());
    rmdir(dir);
}

// ---------------------------------------------------------------- 3. latency

void BenchLatency() {
    const int samples = g_smoke ? 10 : 1500;
    printf("\n== 3. Latency: peer's write of the reply -> the call's return\n");
    printf("   the peer answers 1-3 ms after the frame, so the caller is blocked by then;\n"
           "   %d samples each, the contenders taking turns sample by sample\n",
           samples);
    Responder late;
    // A random delay between 1 and 3 ms lets the caller reach its blocking wait before the reply
    // exists.
    late.delayMinUs = 1000;
    late.delayMaxUs = 3000;
    Field f(late);
    auto& cs = f.cs;
    std::vector<std::vector<double>> lat(cs.size());
    // Contenders alternate sample by sample, not in batches, so that slow phases of the machine
    // fall on all three.
    for (int s = 0; s < samples; ++s)
        for (size_t i = 0; i < cs.size(); ++i) {
            int r = cs[i].Exchange();
            // The clock is read immediately after the call returns, before anything else, so the
            // sample covers only the time up to the return.
            int64_t t = NowNs();
            // The peer stores the time it wrote its reply. Only exchanges that returned 0x21 give
            // a sample, so the sample counts can differ between contenders, and the table prints
            // them.
            if (r == 0x21) lat[i].push_back((double)(t - f.lines[i]->sh->replyNs.load()) / 1e3);
        }
    printf("   %-12s %10s %10s %10s %10s %10s\n", "", "median us", "p90 us", "p99 us", "max us",
           "samples");
    for (size_t i = 0; i < cs.size(); ++i) {
        double med = Median(lat[i]), p99 = Percentile(lat[i], 99);
        // max_element has no value for an empty range, so an empty set is shown as 0.
        double mx = lat[i].empty() ? 0 : *std::max_element(lat[i].begin(), lat[i].end());
        printf("   %-12s %10.1f %10.1f %10.1f %10.1f %10zu\n", cs[i].name.c_str(), med,
               Percentile(lat[i], 90), p99, mx, lat[i].size());
        if (i > 0)
            AddRow("3. latency " + cs[i].name, med,
                   Fmt("median %.0f us, p99 %.0f us (raw %.0f/%.0f)", med, p99, Median(lat[0]),
                       Percentile(lat[0], 99)),
                   "< 200 us, < 1000 us", med < 200 && p99 < 1000);
    }
}

// ---------------------------------------------------------------- 4. wire time

// The emulator as a child process; its first line of output is its device.
struct Emulator {
    pid_t pid = -1;
    std::string device;

    // Forks the emulator with its stdout on a pipe, then waits up to 5 s for the first full line,
    // which names its device.
    bool Start(const char* model, long baud) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            // Linux sends the emulator SIGTERM if this process dies first.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(p[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 2);
            std::string b = std::to_string(baud);
            execl(ECFEMU_BIN, ECFEMU_BIN, "--model", model, "--baud", b.c_str(), "--quiet",
                  (char*)nullptr);
            // Reached only when execl fails; 127 is the shell's usual status for a command that
            // could not be run.
            _exit(127);
        }
        // The parent keeps only the read end, so a read returns end of file once the emulator
        // exits or closes stdout.
        close(p[1]);
        if (pid < 0) return false;
        // Tracked in Children() so that KillChildren and Die also stop it.
        Children().push_back(pid);
        std::string got;
        const int64_t end = NowNs() + 5000000000LL;
        while (got.find('\n') == std::string::npos && NowNs() < end) {
            struct pollfd pfd = {p[0], POLLIN, 0};
            // A 100 ms poll lets the 5 s deadline be checked even while the emulator writes
            // nothing.
            if (poll(&pfd, 1, 100) <= 0) continue;
            char b[256];
            ssize_t n = read(p[0], b, sizeof b);
            if (n <= 0) break;
            got.append(b, (size_t)n);
        }
        close(p[0]);
        // Without a newline within the deadline the start fails; the child stays in Children() for
        // KillChildren.
        if (got.find('\n') == std::string::npos) return false;
        device = got.substr(0, got.find('\n'));
        return true;
    }
    ~Emulator() {
        if (pid > 0) Reap(pid);
    }
};

// One sale through `L` on the paced line `path`; false when it did not open.
// Wall and wire time in seconds, calls that did not return the printer's
// status counted in `bad`.
bool OneSale(Lib& L, const char* path, const Shared* sh, int items, long baud, double* wall,
             double* wire, int* bad) {
    // Any nonzero result from the open makes the function return false, and BenchSale and
    // BenchTrace then call Die.
    if (L.IniciaImpressora(S(path)) != 0) return false;
    // Both counters stand still between sales: the line is quiet.
    const uint64_t b0 = sh->toDevice + sh->fromDevice;
    const int64_t t0 = NowNs();
    // Every call is compared with the library's own success value, 0 or 33. Each mismatch adds one
    // to the caller's counter, which carries over across rounds.
    auto check = [&](int got) {
        if (got != L.ok) ++*bad;
    };
    check(L.ImprimeCabecalho());
    for (int k = 1; k <= items; ++k) {
        // For k = 7 this gives code "7891234500007" and description "PRODUTO 07".
        std::string code = Fmt("78912345%05d", k), descr = Fmt("PRODUTO %02d", k);
        check(L.VendaItem(S(code.c_str()), S(descr.c_str()), S("1"), S("199"), S("T1"), S("UN"),
                          S("0")));
    }
    check(L.Pay());
    check(L.Close());
    // The end time is read before FinalizaImpressora, so closing the port is not part of the sale.
    const int64_t t1 = NowNs();
    L.FinalizaImpressora();
    const uint64_t bytes = sh->toDevice + sh->fromDevice - b0;
    *wall = (double)(t1 - t0) / 1e9;
    *wire = (double)bytes * 10.0 / (double)baud;
    return true;
}

// ecfemu of a model at `baud`, behind a relay that paces the frames: the
// line a sale is timed on (see BenchSale).
struct Paced {
    Emulator emu;
    testpty::Pty pty;
    Shared* sh = NewShared();
    pid_t relay = -1;
    // One entry per round, kept apart so the medians of ratio, wall time and wire time can be
    // reported.
    std::vector<double> ratio, wall, wire;
    int bad = 0;

    bool Start(const char* model, long baud) {
        if (!emu.Start(model, baud)) {
            Fail(Fmt("ecfemu did not start (%s)", ECFEMU_BIN));
            return false;
        }
        // The emulator's device is opened here and handed to the relay, which sits between the
        // pseudo-terminal the driver opens and the emulator.
        int dev = OpenRaw(emu.device.c_str(), true);
        if (dev < 0 || !pty.ok()) {
            Fail("cannot open " + emu.device);
            return false;
        }
        int m = pty.masterFd();
        Shared* s = sh;
        // The relay paces each byte at the baud rate and counts the bytes in both directions into
        // sh, which OneSale reads.
        relay = Spawn([m, dev, baud, s] { RunRelay(m, dev, baud, s); });
        // The parent needs no copy of the device; only the relay uses it.
        close(dev);
        return true;
    }
};

void BenchSale() {
    const long baud = 9600;
    const int rounds = g_smoke ? 1 : 3, items = g_smoke ? 2 : 20;
    printf("\n== 4. Wire-time overhead: a %d-item sale against ecfemu at %ld bit/s\n", items, baud);
    printf("   frames paced by a relay (each byte delivered after its 10 bits), replies by\n"
           "   ecfemu --baud and the same relay; wall time of the sale vs bytes x 10 / %ld\n",
           baud);
    // set[i] drives g_libs[i], and each library's name is also passed as the emulator's model.
    Paced set[2];
    for (int i = 0; i < 2; ++i)
        if (!set[i].Start(g_libs[i].name.c_str(), baud)) return;
    // Within each round the two drivers alternate, so drift during the run falls on both.
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 2; ++i) {
            Paced& s = set[i];
            Lib& L = g_libs[i];
            double wall, wire;
            if (!OneSale(L, s.pty.path(), s.sh, items, baud, &wall, &wire, &s.bad))
                Die(L.name + " cannot open the line");
            s.wall.push_back(wall);
            s.wire.push_back(wire);
            // A ratio of 1.0 means the sale took exactly its wire time; anything above that is
            // driver and host overhead.
            s.ratio.push_back(wall / wire);
        }
    for (int i = 0; i < 2; ++i) {
        Paced& s = set[i];
        std::string all;
        for (double v : s.ratio)
            all += Fmt(" %.4f", v);
        double ratio = Median(s.ratio);
        printf("   %-10s wall %.3f s  wire %.3f s (%0.f bytes)  ratio %.4f  (rounds:%s)\n",
               g_libs[i].name.c_str(), Median(s.wall), Median(s.wire), Median(s.wire) * baud / 10.0,
               ratio, all.c_str());
        if (s.bad) Fail(Fmt("%d calls did not return the printer's status", s.bad));
        // 1.05 allows 5 % over the wire time. For example, 2.1 s of wall time against 2.0 s of
        // wire time is a ratio of 1.050, shown as +5.00 %. Any bad call also fails the row.
        AddRow("4. sale/wire " + g_libs[i].name, ratio,
               Fmt("%.3f (+%.2f%%, %.0f ms over %.0f ms)", ratio, (ratio - 1) * 100,
                   (Median(s.wall) - Median(s.wire)) * 1e3, Median(s.wire) * 1e3),
               "<= 1.05", ratio <= 1.05 && !s.bad);
        // Only the relay is reaped here; the emulator is reaped by its destructor when set goes
        // out of scope.
        Reap(s.relay);
    }
}

// ---------------------------------------------------------------- 6. trace

// What the line trace costs: this build with the trace off and on and, given
// ECFBENCH_BASE_FISKAL32 / ECFBENCH_BASE_ECFIF32, a build from before the
// trace, taking turns in one run. The libraries read their trace setting at
// IniciaImpressora, so each turn opens the port with FISKAL32_TRACE /
// ECFIF32_TRACE set or not.
void BenchTrace() {
    const double seconds = g_smoke ? 0.3 : 12;
    const int batch = 40, rounds = g_smoke ? 1 : 3, items = g_smoke ? 2 : 20;
    const long baud = 9600;
    char dir[] = "/tmp/ecfbench_trace_XXXXXX";
    // Fail returns void, so the failure can be reported and the function left in a single
    // statement.
    if (!mkdtemp(dir)) return Fail("no scratch directory for the trace");
    const std::string file = std::string(dir) + "/trace";
    printf("\n== 6. Line trace: status exchanges (as in 1, %.0f s) and the %d-item sale at %ld "
           "bit/s\n   (as in 4, %d rounds) with the trace off and on, taking turns\n",
           seconds, items, baud, rounds);
    for (Lib& cur : g_libs) {
        const bool f = cur.name == "fiskal32";
        const char* var = f ? "FISKAL32_TRACE" : "ECFIF32_TRACE";
        const char* basePath = getenv(f ? "ECFBENCH_BASE_FISKAL32" : "ECFBENCH_BASE_ECFIF32");
        Lib base;
        struct Variant {
            std::string name;
            Lib* lib;
            bool trace;
            std::vector<double> us, ratio, wall, wire;
            int bad = 0;
            Variant(std::string n, Lib* l, bool t) : name(std::move(n)), lib(l), trace(t) {}
        };
        std::vector<Variant> vs;
        // The pre-trace build is loaded only when its path is given and it loads fully. It goes
        // first, so "trace off" is always the second-to-last variant.
        if (basePath && *basePath && base.Load(cur.name, basePath))
            vs.emplace_back("before the trace", &base, false);
        vs.emplace_back("trace off", &cur, false);
        vs.emplace_back("trace on", &cur, true);
        // The variable is set or removed before each IniciaImpressora, because the libraries read
        // it only when the port opens.
        auto setting = [&](const Variant& v) {
            if (v.trace)
                setenv(var, file.c_str(), 1);
            else
                unsetenv(var);
        };

        Line line{Responder{}};
        const int64_t end = NowNs() + (int64_t)(seconds * 1e9);
        // Turns rotate as in BenchExchange, but each turn reopens the port with its own trace
        // setting and warms up with 5 exchanges before the timed batch.
        for (int cycle = 0; NowNs() < end; ++cycle)
            for (size_t k = 0; k < vs.size(); ++k) {
                Variant& v = vs[(k + (size_t)cycle) % vs.size()];
                setting(v);
                if (v.lib->IniciaImpressora(S(line.path())) != 0) Die(v.name + " cannot open");
                for (int w = 0; w < 5; ++w)
                    v.lib->StatusImpressora();
                const int64_t t0 = NowNs();
                for (int n = 0; n < batch; ++n)
                    if (v.lib->StatusImpressora() != 0x21) ++v.bad;
                v.us.push_back((double)(NowNs() - t0) / 1e3 / batch);
                // The port is closed after every turn, so the next variant's open reads its own
                // trace setting.
                v.lib->FinalizaImpressora();
            }

        Paced paced;
        if (!paced.Start(cur.name.c_str(), baud)) return;
        for (int r = 0; r < rounds; ++r)
            for (Variant& v : vs) {
                setting(v);
                double wall, wire;
                if (!OneSale(*v.lib, paced.pty.path(), paced.sh, items, baud, &wall, &wire, &v.bad))
                    Die(v.name + " cannot open the line");
                v.ratio.push_back(wall / wire);
                v.wall.push_back(wall);
                v.wire.push_back(wire);
            }
        Reap(paced.relay);
        // The trace variable is removed, so the following library and later measurements run with
        // the trace off.
        unsetenv(var);

        // "trace off" is always second to last (see above), so every variant's exchange time is
        // shown relative to it.
        const double off = Median(vs[vs.size() - 2].us);
        for (Variant& v : vs) {
            const double us = Median(v.us), ratio = Median(v.ratio);
            printf("   %-9s %-17s %8.1f us/exchange (%.3f x trace off)  sale/wire %.4f "
                   "(+%.0f ms over %.0f ms)\n",
                   cur.name.c_str(), v.name.c_str(), us, us / off, ratio,
                   (Median(v.wall) - Median(v.wire)) * 1e3, Median(v.wire) * 1e3);
            if (v.bad)
                Fail(Fmt("%s %s: %d calls did not return the printer's status", cur.name.c_str(),
                         v.name.c_str(), v.bad));
            // "trace on" adds a sale row. The pre-trace build adds off/us: for example, 10 µs
            // against 9 µs is 1.111, meaning this build with the trace off is 11 % slower. "trace
            // off" adds no row of its own.
            if (v.trace)
                AddRow("6. sale/wire, trace on, " + cur.name, ratio,
                       Fmt("%.3f (+%.2f%%)", ratio, (ratio - 1) * 100), "<= 1.05",
                       ratio <= 1.05 && !v.bad);
            else if (v.lib != &cur)
                AddRow("6. exchange, trace off vs before, " + cur.name, off / us,
                       Fmt("%.3f x (%.1f vs %.1f us)", off / us, off, us), "noise", true);
        }
    }
    // Removes the scratch directory together with any trace file written into it.
    std::string rm = Fmt("rm -rf '%s'", dir);
    if (system(rm.c_str()) != 0) Fail("could not remove " + std::string(dir));
}

// ---------------------------------------------------------------- 5. capture

// A report of `size` bytes, its last byte ETX: text lines, no NUL.
std::string Report(size_t size) {
    std::string r;
    r.reserve(size);
    long n = 0;
    // Text fills size − 1 bytes, and the last line is cut where needed. Each full line is 65
    // bytes, so size 100 gives one full line plus 34 bytes of a second line with no newline, then
    // the ETX byte, 100 in total.
    while (r.size() + 1 < size) {
        std::string l =
            Fmt("%06ld 0101 000123   1.234,56   98.765.432,10 LINHA DE RELATORIO\n", ++n);
        r += l.substr(0, std::min(l.size(), size - 1 - r.size()));
    }
    r += '\x03';
    return r;
}

// The raw loop: the frame out, then read and write until ETX.
double RawCapture(const char* port, const char* file, size_t* written) {
    // Only the first 30 bytes are sent, the frame length BenchCapture sets in its Responder.
    static const char kFrame[] = "\x1b"
                                 "f162010101311299000000000"
                                 "00000";
    int fd = OpenRaw(port, false);
    int out = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The time covers the frame, every read, and the writes into the capture file.
    const int64_t t0 = NowNs();
    WriteAll(fd, kFrame, 30);
    // One static 64 KiB buffer; each read appends whatever the pseudo-terminal has ready at that
    // moment.
    static char buf[65536];
    *written = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        WriteAll(out, buf, (size_t)n);
        *written += (size_t)n;
        // The loop stops at the first chunk that contains an ETX anywhere; the whole chunk has
        // already been counted and written.
        if (memchr(buf, 3, (size_t)n)) break;
    }
    close(out);
    const double s = (double)(NowNs() - t0) / 1e9;
    close(fd);
    return s;
}

void BenchCapture() {
    const int rounds = g_smoke ? 1 : 15;
    const size_t chunk = 511;
    // The read that ends with ETX waits 100 ms of silence after a chunk short
    // of 511 bytes (the port's 100 ms interval time-out). Shown apart: the
    // whole-chunk report measures the transfer alone.
    struct Variant {
        std::string what;
        size_t size;
    } vars[] = {
        {g_smoke ? "64 KiB report" : "1 MiB report", g_smoke ? (size_t)65536 : (size_t)1048576},
        {"the same in whole 511-byte chunks", g_smoke ? 128 * chunk : 2052 * chunk}};
    printf("\n== 5. Capture throughput: a report at pseudo-terminal speed into the capture file\n");
    char dir[] = "/tmp/ecfbench-XXXXXX";
    if (!mkdtemp(dir)) return;
    const std::string rawFile = std::string(dir) + "/raw.txt",
                      libFile = std::string(dir) + "/captura.txt";
    Lib& L = g_libs[1];
    for (const Variant& v : vars) {
        Responder rep;
        rep.frame = 30;
        rep.report = Report(v.size);
        // The newline count feeds the size check below, which expects the library's file to be
        // larger by one byte per newline.
        size_t lf = (size_t)std::count(rep.report.begin(), rep.report.end(), '\n');
        Line line(rep);
        std::vector<double> raw, lib;
        int bad = 0;
        for (int r = 0; r < rounds; ++r) {
            size_t got;
            // Within each round the raw loop and ecfif32 take turns on the same line and the same
            // report.
            raw.push_back(RawCapture(line.path(), rawFile.c_str(), &got));
            // A raw capture counts as correct only when it received one byte more than the report.
            if (got != 1 + v.size) ++bad;
            if (L.IniciaImpressora(S(line.path())) != 0) Die("ecfif32 cannot open the line");
            const int64_t t0 = NowNs();
            int res = L.Capture(libFile.c_str());
            lib.push_back((double)(NowNs() - t0) / 1e9);
            L.FinalizaImpressora();
            struct stat st;
            // 33 is ecfif32's success value, as set in Lib::Load. The captured file must also have
            // the expected size.
            if (res != 33 || stat(libFile.c_str(), &st) != 0 ||
                (size_t)st.st_size != 1 + v.size + lf)
                ++bad;
        }
        double mr = Median(raw), ml = Median(lib);
        // Throughput is based on the report's size, so both columns divide the same number of
        // bytes.
        double mib = (double)v.size / 1048576.0;
        printf("   %s, %zu bytes with ETX:\n"
               "     raw %7.1f ms (%5.1f MiB/s)  ecfif32 %7.1f ms (%5.1f MiB/s)  ratio %.2f\n",
               v.what.c_str(), v.size, mr * 1e3, mib / mr, ml * 1e3, mib / ml, ml / mr);
        if (bad) Fail(Fmt("%d rounds captured the wrong number of bytes", bad));
        // The target allows ecfif32 up to twice the raw loop's time; any bad round also fails the
        // row.
        AddRow("5. capture " + v.what, ml / mr,
               Fmt("%.2f x raw (%.0f vs %.0f ms)", ml / mr, ml * 1e3, mr * 1e3), "<= 2.00",
               ml / mr <= 2.0 && !bad);
    }
    unlink(rawFile.c_str());
    unlink(libFile.c_str());
    rmdir(dir);
}

// ---------------------------------------------------------------- main

int Loop(const std::string& who, const char* port, long count) {
    Contender c;
    c.name = who;
    if (who == "fiskal32")
        c.lib = &g_libs[0];
    else if (who == "ecfif32")
        c.lib = &g_libs[1];
    if (!c.Open(port)) return 1;
    long bad = 0;
    for (long i = 0; i < count; ++i)
        if (c.Exchange() != 0x21) ++bad;
    c.Close();
    // Exits with 1 when any exchange returned something other than 0x21, which makes StraceCounts
    // discard the run.
    return bad ? 1 : 0;
}

// `runs`: the rows of every run, in the order they were added.
// ---------------------------------------------------------------- 7. lock

// What the exports' lock costs. Uncontended: a call that takes the lock and
// returns at once (StatusImpressora with the port closed) next to a bare
// mutex lock and unlock. Contended: two threads sharing one line against one
// thread making as many exchanges; the second caller waits for the first
// one's reply, so the line carries as many exchanges a second either way.
void BenchLock() {
    printf("\n== 7. The exports' lock\n");
    const int n = g_smoke ? 2000 : 2000000;
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    int64_t t0 = NowNs();
    for (int i = 0; i < n; ++i) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    // Nanoseconds per uncontended lock and unlock pair, the reference for the calls below.
    const double pair = (double)(NowNs() - t0) / n;
    printf("   bare mutex lock and unlock: %.1f ns\n", pair);
    int bad = 0;
    for (Lib& lib : g_libs) {
        // With no port open, each driver returns a fixed code: 9 for fiskal32 and 2 for ecfif32.
        // This relies on every earlier measurement having closed its port.
        const int closed = lib.name == "fiskal32" ? 9 : 2;
        t0 = NowNs();
        for (int i = 0; i < n; ++i)
            if (lib.StatusImpressora() != closed) ++bad;
        const double call = (double)(NowNs() - t0) / n;
        printf("   %-9s StatusImpressora, port closed (lock, flag, return): %.1f ns\n",
               lib.name.c_str(), call);
        // Marked met without a target: the figure is only set against the bare mutex pair.
        AddRow("7. call with the port closed, " + lib.name, call,
               Fmt("%.1f ns (bare mutex pair %.1f ns)", call, pair), "-", true);
    }
    const int k = g_smoke ? 50 : 4000;
    for (Lib& lib : g_libs) {
        Line line{Responder{}};
        if (lib.IniciaImpressora(S(line.path())) != 0) {
            Fail(lib.name + " cannot open the line");
            continue;
        }
        std::atomic<int> wrong{0};
        // wrong is atomic because both threads below add to it.
        auto run = [&lib, &wrong](int count) {
            for (int i = 0; i < count; ++i)
                if (lib.StatusImpressora() != 0x21) ++wrong;
        };
        // Fifty untimed calls warm up before the single-thread timing.
        run(50);
        t0 = NowNs();
        run(2 * k);
        const double one = (double)(NowNs() - t0) / 1e3 / (2 * k);
        t0 = NowNs();
        // The two threads make k exchanges each, the same 2k total as the single-thread run, so
        // the two per-exchange times compare directly.
        std::thread a(run, k), b(run, k);
        a.join();
        b.join();
        const double two = (double)(NowNs() - t0) / 1e3 / (2 * k);
        lib.FinalizaImpressora();
        printf("   %-9s %d exchanges: one thread %.1f us each, two threads %.1f us each (%.3f x)\n",
               lib.name.c_str(), 2 * k, one, two, two / one);
        // 1.10 allows 10 % extra per exchange when two callers share the line. For example, 21 µs
        // against 20 µs is 1.050.
        AddRow("7. two threads on one line vs one, " + lib.name, two / one,
               Fmt("%.3f x (%.1f vs %.1f us per exchange)", two / one, two, one), "<= 1.10",
               two / one <= 1.10);
        bad += wrong;
    }
    if (bad) Fail(Fmt("%d calls did not return the expected code", bad));
}

void Summary(const std::vector<std::vector<Row>>& runs) {
    printf("\n== Summary%s\n",
           runs.size() > 1 ? Fmt(" (median of %zu runs)", runs.size()).c_str() : "");
    printf("   %-50s %-48s %-20s %s\n", "measurement", "figure", "target", "met");
    // Measurements are listed in the order of the first run. Each shows the run whose value is the
    // lower median: for 3 runs that is the 2nd smallest, and for 4 runs also the 2nd, since (4 −
    // 1) / 2 is 1.
    for (const Row& first : runs[0]) {
        std::vector<Row> same;
        for (const auto& run : runs)
            for (const Row& r : run)
                if (r.what == first.what) same.push_back(r);
        std::sort(same.begin(), same.end(),
                  [](const Row& a, const Row& b) { return a.value < b.value; });
        // The chosen row's figure and met flag are printed as they were in that run.
        const Row& r = same[(same.size() - 1) / 2];
        printf("   %-50s %-48s %-20s %s\n", r.what.c_str(), r.figure.c_str(), r.target.c_str(),
               g_smoke ? "-"
               : r.met ? "yes"
                       : "NO");
        // With several runs, every run's value is listed beneath, in run order.
        if (same.size() > 1) {
            std::string all;
            for (const auto& run : runs)
                for (const Row& x : run)
                    if (x.what == first.what) all += Fmt(" %.4g", x.value);
            printf("   %-50s runs:%s\n", "", all.c_str());
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // Writes to a peer that has gone away then fail with EPIPE instead of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    char self[PATH_MAX];
    // readlink does not NUL-terminate, so its length builds the string; if it fails, argv[0] is
    // used.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    g_self = n > 0 ? std::string(self, (size_t)n) : argv[0];
    // Both libraries are loaded before anything else, the loop mode included.
    if (!LoadLibs()) return 1;
    std::vector<std::string> what(argv + 1, argv + argc);
    if (what.empty() || what[0] == "-h" || what[0] == "--help") {
        printf("usage: ecfbench [--runs N] all | smoke | [exchange] [syscalls] [cpu] [latency] "
               "[sale] [capture] [lock] [trace]\n       ecfbench loop raw|fiskal32|ecfif32 PORT "
               "COUNT\n");
        // No arguments exits with 2, as a usage error; an explicit -h or --help exits with 0.
        return what.empty() ? 2 : 0;
    }
    // Loop mode needs exactly three arguments after "loop"; any other count falls through to the
    // measurement names.
    if (what[0] == "loop" && what.size() == 4)
        return Loop(what[1], what[2].c_str(), atol(what[3].c_str()));
    int runs = 1;
    if (what.size() >= 2 && what[0] == "--runs") {
        // --runs is read only as the first argument. Values below 1, or non-numbers, become 1.
        runs = std::max(1, atoi(what[1].c_str()));
        what.erase(what.begin(), what.begin() + 2);
    }
    if (what.empty()) what = {"all"};
    // smoke runs the same list of measurements as all, only shortened.
    if (what[0] == "smoke") g_smoke = true;
    if (what[0] == "all" || what[0] == "smoke")
        what = {"exchange", "syscalls", "cpu", "latency", "sale", "capture", "lock", "trace"};
    std::map<std::string, void (*)()> benches = {
        {"exchange", BenchExchange}, {"syscalls", BenchSyscalls}, {"cpu", BenchCpu},
        {"latency", BenchLatency},   {"sale", BenchSale},         {"capture", BenchCapture},
        {"lock", BenchLock},         {"trace", BenchTrace}};
    // Every name is checked before any measurement starts, so a typo cannot waste a long run.
    for (const auto& w : what)
        if (!benches.count(w)) {
            fprintf(stderr, "ecfbench: unknown measurement %s\n", w.c_str());
            return 2;
        }
    std::vector<std::vector<Row>> all;
    for (int r = 0; r < runs; ++r) {
        if (runs > 1) printf("\n######## run %d of %d\n", r + 1, runs);
        // Each run starts its rows afresh; a copy is kept in all for Summary.
        g_rows.clear();
        for (const auto& w : what) {
            benches[w]();
            // Flushing after each measurement shows progress at once even when stdout goes to a
            // pipe or a file.
            fflush(stdout);
        }
        all.push_back(g_rows);
    }
    Summary(all);
    // Stops any processes still running before the exit status is decided from the failure count.
    KillChildren();
    if (g_failures) printf("\n%d failures (see !! above)\n", g_failures);
    return g_failures ? 1 : 0;
}
