// The emulator as a printer that keeps its memory (--state) and that can be
// put in the conditions an application must handle: the memory survives
// SIGKILL between and during commands, a damaged state file stops the
// emulator, and each condition's status byte reaches the caller of both
// libraries unchanged.
#ifdef ECFEMU_BIN

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "emulator_harness.h"

namespace {

using emutest::Emulator;
using emutest::MonoMs;

// The device side of a printer, spoken to without a library: the test sends
// whole fiskal32 frames and may kill the printer before it answers.
class Line {
  public:
    explicit Line(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        struct termios t;
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Line() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool Send(const std::string& frame) {
        return write(fd_, frame.data(), frame.size()) == ssize_t(frame.size());
    }
    std::string Reply(size_t n, int ms = 3000) {
        std::string got;
        int64_t end = MonoMs() + ms;
        while (got.size() < n && MonoMs() < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, int(end - MonoMs())) <= 0) break;
            char b[64];
            ssize_t r = read(fd_, b, std::min(sizeof b, n - got.size()));
            if (r > 0) got.append(b, size_t(r));
        }
        return got;
    }

  private:
    int fd_ = -1;
};

std::string Nul(const std::string& s, size_t w) {
    return (s + std::string(w, '\0')).substr(0, w);
}
const std::string kEsc = "\x1b"
                         "f";
const std::string kTrailer(5, '\0');

std::string Header() {
    return kEsc + "00" + kTrailer;
}
std::string Sale(const std::string& preco) {
    return kEsc + "01" + Nul("1", 13) + Nul("ITEM", 17) + Nul("1", 7) + Nul(preco, 9) + "T1" +
           "UN" + "0" + std::string(2, '\0');
}
std::string CancelItem(const std::string& n) {
    return kEsc + "02" + Nul("ITEM", 22) + Nul(n, 3) + kTrailer;
}
std::string Pay(const std::string& valor) {
    return kEsc + "04" + Nul("DINHEIRO", 25) + Nul(valor, 16) + kTrailer;
}
std::string Close() {
    return kEsc + "05" + "0" + Nul("CX", 8) + kTrailer;
}
std::string Reg(const std::string& r) {
    return kEsc + "24" + r + kTrailer;
}

// What a person would check after the restart: the open receipt and the
// registers (subtotal, grand total, counters, items, document, change).
std::string Snapshot(Line& line) {
    std::string s;
    for (const char* r : {"01", "02", "03", "04", "06", "11", "13", "14"}) {
        if (!line.Send(Reg(r))) return "send failed";
        std::string rep = line.Reply(22);
        if (rep.size() != 22 || rep[0] != 0) return "register " + std::string(r) + " unreadable";
        s += std::string(r) + "=" + rep.substr(1) + " ";
    }
    return s;
}

class StateDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char d[] = "/tmp/ecfemu_state_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        state_ = dir_ + "/printer.state";
    }
    void TearDown() override {
        std::string rm = "rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0) {
        }
    }
    std::unique_ptr<Emulator> Start(const std::string& model = "fiskal32") {
        auto e = std::make_unique<Emulator>();
        if (!e->Start(model, {"--state", state_})) return nullptr;
        return e;
    }
    std::string dir_, state_;
};

TEST_F(StateDir, KilledBetweenCommandsComesBackAsTheLastAcceptedCommandLeftIt) {
    struct Step {
        std::string frame;
        char status; // 0 accepted, else the refusal's byte
    } steps[] = {
        {Header(), 0},          {Sale("1000"), 0}, {Sale("250"), 0}, {CancelItem("1"), 0},
        {CancelItem("1"), 'G'}, {Pay("100"), 0},   {Close(), 'D'},   {Sale("1"), 'C'},
        {Pay("500"), 0},        {Close(), 0},
    };
    auto emu = Start();
    ASSERT_TRUE(emu);
    for (const auto& st : steps) {
        std::string before, after;
        {
            Line line(emu->path());
            ASSERT_TRUE(line.ok());
            ASSERT_TRUE(line.Send(st.frame));
            ASSERT_EQ(line.Reply(1), std::string(1, st.status)) << emutest::Hex(st.frame);
            after = Snapshot(line);
        }
        emu->Kill();
        emu = Start();
        ASSERT_TRUE(emu) << "the emulator did not come back after SIGKILL";
        Line line(emu->path());
        EXPECT_EQ(Snapshot(line), after) << "after " << emutest::Hex(st.frame);
    }
    // The restarted printer took the receipt through to its end: a closed
    // receipt with the change of 3,50 (paid 6,00 for 2,50).
    Line line(emu->path());
    std::string s = Snapshot(line);
    EXPECT_NE(s.find("13=" + std::string(21, '0')), std::string::npos) << s;
    EXPECT_NE(s.find("14=" + std::string(18, '0') + "350"), std::string::npos) << s;
}

TEST_F(StateDir, KilledDuringACommandKeepsEitherTheStateBeforeOrAfterIt) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause(0, 3000); // microseconds
    auto emu = Start();
    ASSERT_TRUE(emu);
    {
        Line line(emu->path());
        ASSERT_TRUE(line.Send(Header()));
        ASSERT_EQ(line.Reply(1), std::string(1, '\0'));
    }
    long items = 0;
    int sawBefore = 0, sawAfter = 0;
    for (int i = 0; i < 25; ++i) {
        {
            Line line(emu->path());
            ASSERT_TRUE(line.Send(Sale("100")));
            usleep(useconds_t(pause(rng)));
        }
        emu->Kill();
        emu = Start();
        ASSERT_TRUE(emu) << "round " << i << ": the state file did not survive the kill";
        Line line(emu->path());
        ASSERT_TRUE(line.Send(Reg("11")));
        std::string n = line.Reply(22);
        ASSERT_EQ(n.size(), 22u);
        long now = std::stol(n.substr(1));
        ASSERT_TRUE(now == items || now == items + 1) << "round " << i << ": " << now;
        (now == items ? sawBefore : sawAfter)++;
        items = now;
        ASSERT_TRUE(line.Send(Reg("01")));
        std::string sub = line.Reply(22);
        ASSERT_EQ(sub.size(), 22u);
        EXPECT_EQ(std::stol(sub.substr(1)), items * 100) << "round " << i;
    }
    // Informative: how often the kill came before and after the write.
    std::printf("killed before the write %d times, after it %d times\n", sawBefore, sawAfter);
}

TEST_F(StateDir, PowerLossDropsTheFrameAndTheMemoryComesBackFromTheFile) {
    auto emu = Start();
    ASSERT_TRUE(emu);
    Line line(emu->path());
    for (const auto& f : {Header(), Sale("1000")}) {
        ASSERT_TRUE(line.Send(f));
        ASSERT_EQ(line.Reply(1), std::string(1, '\0'));
    }
    const std::string before = Snapshot(line);
    ASSERT_EQ(emu->Control("fault power-loss"), "ok");
    emu->Skip();
    ASSERT_TRUE(line.Send(Sale("250")));
    EXPECT_EQ(line.Reply(1, 500), "") << "a frame lost to the power failure was answered";
    emutest::Json rec = emu->Next();
    EXPECT_NE(rec["note"].s.find("memory restored from " + state_), std::string::npos)
        << rec["note"].s;
    EXPECT_EQ(Snapshot(line), before);
}

// Runs the emulator expecting it to refuse to start; its exit status and
// what it wrote on standard error.
int RunRefused(const std::string& state, std::string* err) {
    std::string cmd = "timeout 10 '" ECFEMU_BIN "' --model fiskal32 --quiet --state '" + state +
                      "' </dev/null 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char b[512];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, p)) > 0)
        err->append(b, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(StateDir, DamagedOrUnreadableStateFileStopsTheEmulatorAndIsKept) {
    {
        auto emu = Start();
        ASSERT_TRUE(emu);
        Line line(emu->path());
        ASSERT_TRUE(line.Send(Header()));
        ASSERT_EQ(line.Reply(1).size(), 1u);
    }
    const std::string good = ReadAll(state_);
    ASSERT_FALSE(good.empty());
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    struct {
        const char* what;
        std::string text;
    } rows[] = {
        {"cut in half", good.substr(0, good.size() / 2)},
        {"one bit flipped", flipped},
        {"empty", ""},
        {"another program's file", "[section]\nkey=value\n"},
    };
    for (const auto& r : rows) {
        std::ofstream(state_, std::ios::binary | std::ios::trunc) << r.text;
        std::string err;
        EXPECT_EQ(RunRefused(state_, &err), 1) << r.what << ": " << err;
        EXPECT_NE(err.find(state_), std::string::npos) << r.what << ": " << err;
        EXPECT_NE(err.find("damaged"), std::string::npos) << r.what << ": " << err;
        EXPECT_EQ(ReadAll(state_), r.text) << r.what << ": the file was changed";
    }
    // A directory where the file should be cannot be read.
    std::string err;
    EXPECT_EQ(RunRefused(dir_, &err), 1) << err;
    EXPECT_NE(err.find(dir_ + " cannot be read"), std::string::npos) << err;
    // The other model's memory is not taken either.
    std::ofstream(state_, std::ios::binary | std::ios::trunc) << good;
    auto e = std::make_unique<Emulator>();
    EXPECT_FALSE(e->Start("ecfif32", {"--state", state_}));
}

// A memory that cannot be written (a full disk, here a file size limit)
// refuses the command with its own byte and leaves the memory as it was:
// every command answered with success is in the file, and no other.
TEST_F(StateDir, CommandWhoseMemoryCannotBeWrittenIsRefusedAndUndone) {
    {
        auto emu = Start();
        ASSERT_TRUE(emu);
        Line line(emu->path());
        ASSERT_TRUE(line.Send(Header()));
        ASSERT_EQ(line.Reply(1), std::string(1, '\0'));
    }
    struct stat st;
    ASSERT_EQ(stat(state_.c_str(), &st), 0);
    auto emu = std::make_unique<Emulator>();
    emu->fileLimit = long(st.st_size) + 150; // room for two or three items
    ASSERT_TRUE(emu->Start("fiskal32", {"--state", state_, "--quiet"}));
    std::string replies;
    {
        Line line(emu->path());
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(line.Send(Sale("100")));
            replies += line.Reply(1);
        }
        ASSERT_EQ(replies.size(), 8u) << "a sale was not answered";
        const size_t done = replies.find_first_not_of('\0');
        ASSERT_NE(done, std::string::npos) << "the limit was never reached";
        EXPECT_GT(done, 0u) << "no sale fitted";
        EXPECT_EQ(replies.substr(done), std::string(8 - done, 'W')) << emutest::Hex(replies);
        // The printer's memory is what it acknowledged.
        ASSERT_TRUE(line.Send(Reg("11")));
        std::string n = line.Reply(22);
        ASSERT_EQ(n.size(), 22u);
        EXPECT_EQ(std::stol(n.substr(1)), long(done));
    }
    emu->Kill();
    emu = Start();
    ASSERT_TRUE(emu) << "the state file did not survive";
    Line line(emu->path());
    ASSERT_TRUE(line.Send(Reg("11")));
    std::string n = line.Reply(22);
    ASSERT_EQ(n.size(), 22u);
    EXPECT_EQ(std::stol(n.substr(1)), long(replies.find_first_not_of('\0')));
}

// The state holds a shop's sales: its files are the owner's only, the
// temporary one is a new file of the emulator's own (a link planted where
// a temporary file might go is left alone), and one emulator serves it.
TEST_F(StateDir, StateFilesAreTheOwnersNewFilesAndServedByOneEmulator) {
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep me\n";
    ASSERT_EQ(symlink(victim.c_str(), (state_ + ".tmp").c_str()), 0);
    {
        auto emu = Start();
        ASSERT_TRUE(emu);
        {
            Line line(emu->path());
            ASSERT_TRUE(line.Send(Header()));
            ASSERT_EQ(line.Reply(1), std::string(1, '\0'));
        }
        // A second emulator on the same memory refuses to start.
        std::string err;
        EXPECT_EQ(RunRefused(state_, &err), 1) << err;
        EXPECT_NE(err.find("in use by another ecfemu"), std::string::npos) << err;
        EXPECT_NE(err.find(state_), std::string::npos) << err;
    }
    EXPECT_EQ(ReadAll(victim), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(state_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the state file is not a plain file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file from before, readable by all, is the owner's after the next write.
    ASSERT_EQ(chmod(state_.c_str(), 0644), 0);
    auto emu = Start();
    ASSERT_TRUE(emu);
    Line line(emu->path());
    ASSERT_TRUE(line.Send(Sale("100")));
    ASSERT_EQ(line.Reply(1), std::string(1, '\0'));
    ASSERT_EQ(stat(state_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    std::string ls;
    FILE* p = popen(("ls -A '" + dir_ + "'").c_str(), "r");
    char b[256];
    while (p && std::fgets(b, sizeof b, p))
        ls += b;
    if (p) pclose(p);
    EXPECT_EQ(ls, "printer.state\nprinter.state.lock\nprinter.state.tmp\nvictim\n");
}

// With its memory kept, the printer's roll goes on after a restart: the
// first half of a resumed receipt stays on the paper.
TEST_F(StateDir, PaperRollGoesOnAfterARestart) {
    const std::string paper = dir_ + "/roll.txt";
    auto start = [&] {
        auto e = std::make_unique<Emulator>();
        return e->Start("fiskal32", {"--state", state_, "--paper", paper}) ? std::move(e) : nullptr;
    };
    auto emu = start();
    ASSERT_TRUE(emu);
    {
        Line line(emu->path());
        for (const auto& f : {Header(), Sale("1000")}) {
            ASSERT_TRUE(line.Send(f));
            ASSERT_EQ(line.Reply(1), std::string(1, '\0'));
        }
    }
    emu->Kill();
    emu = start();
    ASSERT_TRUE(emu);
    Line line(emu->path());
    for (const auto& f : {Sale("250"), Pay("2000"), Close()}) {
        ASSERT_TRUE(line.Send(f));
        ASSERT_EQ(line.Reply(1), std::string(1, '\0'));
    }
    const std::string roll = ReadAll(paper);
    for (const char* want :
         {"CUPOM FISCAL", "001 1 ITEM", "10,00", "002 1 ITEM", "2,50", "FIM DO CUPOM FISCAL"})
        EXPECT_NE(roll.find(want), std::string::npos) << want << " not in:\n" << roll;
}

// Both libraries, each with a strict emulator; a condition switched on with
// "fault NAME", off with "clear NAME".
struct Lib {
    const char* model;
    const char* so;
    int success;
    int timeout;
};
const Lib kLibs[] = {{"fiskal32", FISKAL32_SO, 0, 6}, {"ecfif32", ECFIF32_SO, 33, 10}};

class Conditions : public ::testing::TestWithParam<Lib> {
  protected:
    using Fn0 = int (*)();
    using Fn1 = int (*)(char*);
    using Fn2 = int (*)(char*, char*);
    using Fn4 = int (*)(char*, char*, char*, char*);
    using Fn7 = int (*)(char*, char*, char*, char*, char*, char*, char*);

    void SetUp() override {
        lib_ = GetParam();
        fiskal_ = std::string(lib_.model) == "fiskal32";
        h_ = dlopen(lib_.so, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h_, nullptr) << dlerror();
        auto sym = [&](const char* n) { return dlsym(h_, n); };
        open_ = reinterpret_cast<Fn1>(sym("IniciaImpressora"));
        close_ = reinterpret_cast<Fn0>(sym("FinalizaImpressora"));
        status_ = reinterpret_cast<Fn0>(sym("StatusImpressora"));
        sale_ = reinterpret_cast<Fn7>(sym("VendaItem"));
        reg_ = reinterpret_cast<Fn2>(sym("LeRegistradores"));
        cancel_ = sym("CancelaCupom");
        ASSERT_TRUE(open_ && close_ && status_ && sale_ && reg_ && cancel_);
        ASSERT_TRUE(emu_.Start(lib_.model));
        close_(); // another test of this program may have left the port open
        ASSERT_EQ(open_(const_cast<char*>(emu_.path().c_str())), 0);
    }
    void TearDown() override {
        if (close_) close_();
        if (h_) dlclose(h_);
    }
    int Sale() {
        char c[] = "1", d[] = "ITEM", q[] = "1", p[] = "1000", st[] = "T1", un[] = "UN", f[] = "0";
        return sale_(c, d, q, p, st, un, f);
    }
    int Cancel() {
        char c[] = "0", op[] = "CX";
        return fiskal_ ? reinterpret_cast<Fn1>(cancel_)(op) : reinterpret_cast<Fn2>(cancel_)(c, op);
    }
    std::string Reg(const char* sel) {
        char r[3] = {sel[0], sel[1], 0}, v[32] = {};
        return reg_(r, v) == lib_.success ? std::string(v) : "unreadable";
    }

    Lib lib_{};
    bool fiskal_ = false;
    void* h_ = nullptr;
    Fn1 open_ = nullptr;
    Fn0 close_ = nullptr, status_ = nullptr;
    Fn7 sale_ = nullptr;
    Fn2 reg_ = nullptr;
    void* cancel_ = nullptr;
    Emulator emu_;
};

// A refusing condition's byte reaches the caller of a command; one that only
// informs (the command carried out) leaves the command's success alone, so
// that "done" and "not done" are told apart by the result, and is reported
// by the status command and the log.
TEST_P(Conditions, EachConditionsStatusByteReachesTheCallerUntilCleared) {
    struct {
        const char* name;
        int byte;
        bool carriedOut;
    } rows[] = {{"paper-out", 'P', false},
                {"cover-open", 'T', false},
                {"memory-full", 'M', false},
                {"paper-low", 'p', true},
                {"memory-low", 'm', true}};
    for (const auto& r : rows) {
        ASSERT_EQ(emu_.Control(std::string("fault ") + r.name), "ok");
        emu_.Skip();
        EXPECT_EQ(Sale(), r.carriedOut ? lib_.success : r.byte) << r.name;
        emutest::Json rec = emu_.Next();
        const auto& list = r.carriedOut ? rec["warnings"] : rec["errors"];
        EXPECT_EQ(list.a.size(), 1u) << r.name << ": " << rec["hex"].s;
        ASSERT_EQ(rec["conditions"].a.size(), 1u) << r.name;
        EXPECT_EQ(rec["conditions"].a[0].s, r.name);
        EXPECT_EQ(status_(), r.byte) << r.name;
        ASSERT_EQ(emu_.Control(std::string("clear ") + r.name), "ok");
        EXPECT_EQ(status_(), lib_.success) << r.name;
        // The sale opened a receipt only when the printer carried it out.
        EXPECT_EQ(Cancel(), r.carriedOut ? lib_.success : 'A') << r.name;
    }
}

TEST_P(Conditions, BusyPrinterAnswersLate) {
    ASSERT_EQ(emu_.Control("fault busy:1"), "ok");
    int64_t t0 = MonoMs();
    EXPECT_EQ(Sale(), lib_.success);
    EXPECT_GE(MonoMs() - t0, 900);
    ASSERT_EQ(emu_.Control("clear busy"), "ok");
    t0 = MonoMs();
    EXPECT_EQ(Cancel(), lib_.success);
    EXPECT_LT(MonoMs() - t0, 900);
}

// Waits out the library's time-out once: the frame lost to the power
// failure gets no answer.
TEST_P(Conditions, PowerLossDropsTheFrameAndKeepsTheMemory) {
    EXPECT_EQ(Sale(), lib_.success);
    const std::string coo = Reg("03");
    ASSERT_EQ(emu_.Control("fault power-loss"), "ok");
    emu_.Skip();
    EXPECT_EQ(Cancel(), lib_.timeout);
    emutest::Json rec = emu_.Next();
    EXPECT_NE(rec["note"].s.find("power lost"), std::string::npos) << rec["note"].s;
    EXPECT_FALSE(rec.Has("reply"));
    // The receipt is still open: the cancellation was never carried out.
    EXPECT_EQ(Reg("13"), std::string(20, '0') + "1");
    EXPECT_EQ(Reg("03"), coo);
    EXPECT_EQ(Cancel(), lib_.success);
    // One frame only: the next ones are answered.
    EXPECT_EQ(status_(), lib_.success);
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, Conditions, ::testing::ValuesIn(kLibs),
                         [](const ::testing::TestParamInfo<Lib>& i) {
                             return std::string(i.param.model);
                         });

} // namespace

#endif // ECFEMU_BIN
