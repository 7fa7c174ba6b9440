// ecfspy between an application and a printer: it must pass every byte both
// ways unchanged, and read the frames as the emulator reads them. `ecf
// decode` must read a library trace of the same traffic the same way.
#if defined(ECF_CLI_BIN) && defined(ECFEMU_BIN) && defined(ECFSPY_BIN)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ecf_runner.h"
#include "emulator_harness.h"

namespace {

using ecftest::CliRun;
using ecftest::Slurp;
using emutest::Json;

// ecfspy as a child; its first line of output is its device.
class Spy {
  public:
    bool Start(const std::vector<std::string>& extra) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> args = {ECFSPY_BIN};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(ECFSPY_BIN, argv.data());
            _exit(127);
        }
        close(out[1]);
        from_ = out[0];
        std::string line;
        char c;
        struct pollfd p = {from_, POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0 &&
               read(from_, &c, 1) == 1)
            line += c;
        path_ = line.substr(0, line.find('\n'));
        return !path_.empty() && path_[0] == '/';
    }
    // Stops it as a technician would, with SIGINT; its exit status.
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGINT);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        close(from_);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Spy() { Stop(); }
    const std::string& path() const { return path_; }

  private:
    pid_t pid_ = -1;
    int from_ = -1;
    std::string path_;
};

int OpenRaw(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios t;
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Sends `a` into fdA and `b` into fdB at the same time, and collects what
// comes out of the other ends.
void Exchange(int fdA, int fdB, const std::string& a, const std::string& b, std::string* gotAtB,
              std::string* gotAtA) {
    size_t sentA = 0, sentB = 0;
    const int64_t end = emutest::MonoMs() + 60000;
    char buf[65536];
    while ((gotAtB->size() < a.size() || gotAtA->size() < b.size()) && emutest::MonoMs() < end) {
        struct pollfd p[2] = {{fdA, short(POLLIN | (sentA < a.size() ? POLLOUT : 0)), 0},
                              {fdB, short(POLLIN | (sentB < b.size() ? POLLOUT : 0)), 0}};
        if (poll(p, 2, 1000) <= 0) continue;
        if (p[0].revents & POLLOUT) {
            ssize_t w = write(fdA, a.data() + sentA, std::min<size_t>(a.size() - sentA, 4096));
            if (w > 0) sentA += size_t(w);
        }
        if (p[1].revents & POLLOUT) {
            ssize_t w = write(fdB, b.data() + sentB, std::min<size_t>(b.size() - sentB, 4096));
            if (w > 0) sentB += size_t(w);
        }
        if (p[0].revents & POLLIN) {
            ssize_t r = read(fdA, buf, sizeof buf);
            if (r > 0) gotAtA->append(buf, size_t(r));
        }
        if (p[1].revents & POLLIN) {
            ssize_t r = read(fdB, buf, sizeof buf);
            if (r > 0) gotAtB->append(buf, size_t(r));
        }
    }
}

TEST(EcfSpy, PassesEveryByteBothWaysUnchanged) {
    // The "printer": a pseudo-terminal whose far end the test holds.
    int printer = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(printer, 0);
    ASSERT_EQ(grantpt(printer), 0);
    ASSERT_EQ(unlockpt(printer), 0);
    std::string device = ptsname(printer);
    fcntl(printer, F_SETFL, O_NONBLOCK);
    Spy spy;
    ASSERT_TRUE(spy.Start({"--port", device, "--quiet"}));
    int app = OpenRaw(spy.path());
    ASSERT_GE(app, 0);

    std::string every;
    for (int i = 0; i < 256; i++)
        every += char(i);
    std::mt19937 rng(18);
    std::string up = every, down = every;
    for (int i = 0; i < 300000; i++) {
        up += char(rng() & 0xFF);
        down += char(rng() & 0xFF);
    }
    std::string atPrinter, atApp;
    Exchange(app, printer, up, down, &atPrinter, &atApp);
    EXPECT_EQ(atPrinter.size(), up.size());
    EXPECT_TRUE(atPrinter == up) << "application to printer altered";
    EXPECT_EQ(atApp.size(), down.size());
    EXPECT_TRUE(atApp == down) << "printer to application altered";
    close(app);
    EXPECT_EQ(spy.Stop(), 0);
    close(printer);
}

class SpyDecoding : public ecftest::EcfRunner {};

std::vector<Json> JsonLines(const std::string& path) {
    std::vector<Json> out;
    std::istringstream in(Slurp(path));
    for (std::string l; std::getline(in, l);) {
        Json j;
        if (Json::Parse(l, &j)) out.push_back(j);
    }
    return out;
}

std::string Fields(const Json& j) {
    std::string s = j["code"].s + " " + j["name"].s;
    for (const auto& f : j["fields"].o)
        s += " " + f.first + "=" + f.second.s;
    return s;
}

// The frames the spy decoded are the frames the emulator decoded, field by
// field, and each reply is the one the emulator sent; `ecf decode` of the
// library's trace reads the same frames.
TEST_F(SpyDecoding, ReadsTheLineAsTheEmulatorDoes) {
    for (const std::string model : {"fiskal32", "ecfif32"}) {
        SCOPED_TRACE(model);
        emutest::Emulator emu;
        ASSERT_TRUE(emu.Start(model));
        const std::string spyJson = dir_ + "/" + model + ".spy.json";
        Spy spy;
        ASSERT_TRUE(spy.Start({"--port", emu.path(), "--model", model, "--json", spyJson}));
        const std::string trace = dir_ + "/" + model + ".trace";
        const std::string batch =
            model == "fiskal32"
                ? "VendaItem 789 ARROZ 1 1990 T1 UN 0\nVendaItem 1 \"DESCRICAO MAIS LONGA QUE "
                  "DEZESSETE\" 2 100 T2 KG 1\nLeRegistradores 03\nPagamento Dinheiro 2190\n"
                  "FinalizaVenda 0 OPER\n"
                : "VendaItem 789 ARROZ 1 1990 T1 UN 0\nLeRegistradores 03\n"
                  "Pagamento 01 Dinheiro 1990 0\nFechaCupom OPER\n";
        CliRun r = Ecf({"--lib", model, "--port", spy.path(), "--batch", "-"}, batch,
                       {{model == "fiskal32" ? "FISKAL32_TRACE" : "ECFIF32_TRACE", trace}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(spy.Stop(), 0);

        std::vector<std::string> byEmu, bySpy, byDecode;
        std::vector<std::string> repliesEmu, repliesSpy;
        for (const Json& j : JsonLines(emu.dir() + "/frames.json")) {
            byEmu.push_back(Fields(j));
            repliesEmu.push_back(j["reply"].s);
        }
        std::string pending;
        for (const Json& j : JsonLines(spyJson)) {
            if (j["dir"].s == "app") bySpy.push_back(Fields(j));
            if (j["event"].s == "reply") repliesSpy.push_back(j["hex"].s);
            if (j["event"].s == "data" && !repliesSpy.empty()) repliesSpy.back() += j["hex"].s;
        }
        const std::string decoded = dir_ + "/" + model + ".decoded.json";
        CliRun d = Ecf({"decode", "--json", decoded, trace});
        ASSERT_EQ(d.status, 0) << d.err;
        for (const Json& j : JsonLines(decoded))
            if (j["dir"].s == "app") byDecode.push_back(Fields(j));

        EXPECT_EQ(byEmu.size(), std::count(batch.begin(), batch.end(), '\n'));
        EXPECT_EQ(bySpy, byEmu);
        EXPECT_EQ(byDecode, byEmu);
        EXPECT_EQ(repliesSpy, repliesEmu);
        EXPECT_NE(d.out.find(" VendaItem codigo=\"789\" descr=\"ARROZ\""), std::string::npos)
            << d.out;
    }
}

// A hex dump reads as the line would: bytes towards the printer, "<" lines
// the printer's; what is malformed is shown as such.
TEST_F(SpyDecoding, ReadsAHexDump) {
    const std::string dump = dir_ + "/dump.txt";
    std::ofstream(dump) << "0000: 1B 66 32 33 00 00 00 00 00\n"
                           "< 00\n"
                           "41 42 1B 66 31 39 30 30\n";
    CliRun r = Ecf({"decode", dump});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& want :
         {std::string("app> #1 23 StatusImpressora [9 bytes]"),
          std::string("<prn reply status 0x00 (0), 1 byte"),
          std::string("app> garbage (2 bytes) \"AB\""), std::string("app> incomplete (6 bytes)")})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << " in:\n" << r.out;
    r = Ecf({"decode", "--lib", "ecfif32", dump});
    EXPECT_NE(r.out.find("app> #1 23 StatusImpressora"), std::string::npos) << r.out;
    EXPECT_EQ(Ecf({"decode", "--lib", "nosuch", dump}).status, 2);
}

// The trace stamps its lines to the millisecond but measures a reply's time
// finely: the decoding shows the measured time, not the stamps' difference.
TEST_F(SpyDecoding, ReplyTimeIsTheOneTheTraceMeasured) {
    const std::string trace = dir_ + "/t.trace";
    std::ofstream(trace) << "2026-01-02 10:00:00.100 pid 7 fiskal32 call StatusImpressora()\n"
                            "2026-01-02 10:00:00.100 pid 7 fiskal32 tx 9 bytes: 1B 66 32 33 00 "
                            "00 00 00 00 |.f23.....|\n"
                            "2026-01-02 10:00:00.100 pid 7 fiskal32 rx 1 byte: 00 |.| in 0.3 ms\n"
                            "2026-01-02 10:00:00.101 pid 7 fiskal32 tx 9 bytes: 1B 66 32 33 00 "
                            "00 00 00 00 |.f23.....|\n"
                            "2026-01-02 10:00:00.122 pid 7 fiskal32 rx 1 byte: 00 |.| in 20.7 ms\n";
    const std::string json = dir_ + "/t.json";
    CliRun r = Ecf({"decode", "--json", json, trace});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0.300 ms after the frame"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("20.700 ms after the frame"), std::string::npos) << r.out;
    std::vector<double> after;
    for (const Json& j : JsonLines(json))
        if (j["event"].s == "reply") after.push_back(j["after_ms"].n);
    EXPECT_EQ(after, (std::vector<double>{0.3, 20.7}));
}

// A reader of the spy's output that stops (a paused terminal, a full pipe)
// does not stop the line: the calls go on answered, the lines that found no
// room are dropped and counted where they went missing.
TEST_F(SpyDecoding, StalledOutputDoesNotStallTheLine) {
    emutest::Emulator emu;
    ASSERT_TRUE(emu.Start("fiskal32"));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // A small pipe nobody reads until the calls are done.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(ECFSPY_BIN, ECFSPY_BIN, "--port", emu.path().c_str(), "--queue", "4", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string first;
    char c;
    while (first.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
        first += c;
    const std::string device = first.substr(0, first.find('\n'));
    ASSERT_EQ(device.compare(0, 1, "/"), 0) << first;
    std::string batch;
    for (int i = 0; i < 30; ++i)
        batch += "ImprimeLinhaNFiscal \"" + std::string(400, char('A' + i % 26)) + "\"\n";
    CliRun r = Ecf({"--lib", "fiskal32", "--port", device, "--batch", "-"},
                   "IniciaCupomNFiscal\n" + batch + "FimCupomNFiscal\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The reader comes back: what waited is shown, then the count of what
    // was dropped, then the traffic that follows.
    std::string shown;
    char buf[65536];
    auto drain = [&](int quietMs) {
        struct pollfd p = {out[0], POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, quietMs) > 0 && (n = read(out[0], buf, sizeof buf)) > 0)
            shown.append(buf, size_t(n));
    };
    drain(1000);
    EXPECT_EQ(Ecf({"--lib", "fiskal32", "--port", device, "StatusImpressora"}).status, 0);
    drain(1000);
    kill(pid, SIGINT);
    drain(5000);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const size_t dropped = shown.find(" lines not shown");
    EXPECT_NE(dropped, std::string::npos) << shown;
    EXPECT_NE(shown.find("StatusImpressora", dropped), std::string::npos) << shown;
}

} // namespace

#endif
