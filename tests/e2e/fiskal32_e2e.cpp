// fiskal32 end to end: the built .so with the real POSIX stand-in, its port a
// pseudo-terminal whose other side plays the printer. Bytes on the wire are
// checked exactly.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fiskal32.h"
#include "pty.h"

namespace {

std::string Hex(const std::string& b) {
    std::string out;
    char x[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(x, sizeof x, "%s%02X", i ? " " : "", (unsigned char)b[i]);
        out += x;
    }
    return out;
}

// The library, loaded for one test and unloaded after it. Every test closes
// what it opened, so each load starts from zeroed storage (its buffer all
// NUL). A link namespace of its own (dlmopen) would say so more strongly,
// but the sanitizer runtime cannot follow a library there.
struct Lib {
    void* h = nullptr;
    template <class F> F* Fn(F*, const char* name) { return (F*)dlsym(h, name); }
#define FN(name) decltype(&::name) name = nullptr
    FN(IniciaImpressora);
    FN(FinalizaImpressora);
    FN(StatusImpressora);
    FN(ImprimeCabecalho);
    FN(VendaItem);
    FN(CancelaItem);
    FN(DescontoItem);
    FN(AcrescSubTotal);
    FN(Pagamento);
    FN(FinalizaVenda);
    FN(LeRegistradores);
#undef FN
    bool Load() {
        h = dlopen(FISKAL32_SO, RTLD_NOW | RTLD_LOCAL);
        if (!h) return false;
#define GET(name) name = Fn(name, #name)
        GET(IniciaImpressora);
        GET(FinalizaImpressora);
        GET(StatusImpressora);
        GET(ImprimeCabecalho);
        GET(VendaItem);
        GET(CancelaItem);
        GET(DescontoItem);
        GET(AcrescSubTotal);
        GET(Pagamento);
        GET(FinalizaVenda);
        GET(LeRegistradores);
#undef GET
        return LeRegistradores != nullptr && IniciaImpressora != nullptr;
    }
    void Unload() {
        if (h) dlclose(h);
        h = nullptr;
    }
    ~Lib() {
        Unload();
    }
};

char* S(const char* s) {
    return const_cast<char*>(s);
}

// The printer side, read from the protocol's frame lengths: records each
// frame and answers status 0 (the register reading: 22 bytes).
class Printer {
  public:
    explicit Printer(testpty::Pty& pty) : pty_(pty) {}
    void Start(char status = 0) {
        pty_.StartPeer([this, status](std::string& in) {
            static const std::map<std::string, size_t> kLen = {
                {"00", 9},  {"01", 57}, {"02", 34}, {"03", 47}, {"04", 50}, {"05", 18},
                {"09", 40}, {"23", 9},  {"24", 11}, {"36", 74}, {"49", 130}};
            std::string reply;
            while (in.size() >= 4) {
                auto it = kLen.find(in.substr(2, 2));
                size_t len = it == kLen.end() ? in.size() : it->second;
                if (in.size() < len) break;
                std::string frame = in.substr(0, len);
                in.erase(0, len);
                {
                    std::lock_guard<std::mutex> l(m_);
                    frames_.push_back(frame);
                }
                reply += frame.substr(2, 2) == "24"
                             ? std::string(1, status) + "000000000000000123456"
                             : std::string(1, status);
            }
            return reply;
        });
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> l(m_);
        return frames_;
    }

  private:
    testpty::Pty& pty_;
    std::mutex m_;
    std::vector<std::string> frames_;
};

class Fiskal32E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << pty.error();
        ASSERT_TRUE(lib.Load()) << dlerror();
    }
    testpty::Pty pty;
    Lib lib;
};

TEST_F(Fiskal32E2E, StatusAfterLoadSendsNineBytesAndReturnsTheSignedStatus) {
    Printer printer(pty);
    printer.Start('\x80');
    ASSERT_EQ(0, lib.IniciaImpressora(S(pty.path())));
    EXPECT_EQ(-128, lib.StatusImpressora());
    EXPECT_EQ(0, lib.FinalizaImpressora());
    auto f = printer.Frames();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ("1B 66 32 33 00 00 00 00 00", Hex(f[0]));
}

// What the library's buffer holds, as the frames and replies on the wire say:
// a frame's trailer is whatever the buffer held at those offsets.
struct Model {
    std::string buf = std::string(5000, '\0');
    // Expected frame: the code and fields given, then the buffer's bytes.
    std::string Frame(const std::string& codeAndFields, size_t len) {
        std::string f = buf.substr(0, len);
        f.replace(0, codeAndFields.size(), codeAndFields);
        return f;
    }
    void Sent(const std::string& frame, const std::string& reply) {
        buf.replace(0, frame.size(), frame);
        buf.replace(0, reply.size(), reply);
    }
};

// ESC 'f', the code and text fields (NUL-padded) in order.
struct Campos {
    std::string b;
    explicit Campos(const char* code)
        : b("\x1B"
            "f") {
        b += code;
    }
    Campos& t(const std::string& s, size_t w) {
        std::string x = s.substr(0, w);
        x.resize(w, '\0');
        b += x;
        return *this;
    }
};

TEST_F(Fiskal32E2E, AWholeSaleGoesOutByteExact) {
    Printer printer(pty);
    printer.Start();
    ASSERT_EQ(0, lib.IniciaImpressora(S(pty.path())));

    const std::string ok(1, '\0');
    const std::string reg = ok + "000000000000000123456";
    const std::string oleo = "OLEO DE SOJA REFINADO 900ML GARRAFA";
    Model m;
    struct Step {
        const char* what;
        std::function<int()> call;
        std::string fields;
        size_t len;
        std::string reply;
    };
    char valor[32];
    memset(valor, 'x', sizeof valor);
    std::vector<Step> sale = {
        {"status", [&] { return lib.StatusImpressora(); }, Campos("23").b, 9, ok},
        {"header", [&] { return lib.ImprimeCabecalho(); }, Campos("00").b, 9, ok},
        {"item 01",
         [&] {
             return lib.VendaItem(S("7891234567890"), S("ARROZ 5KG"), S("1"), S("1990"), S("T1"),
                                  S("UN"), S("0"));
         },
         Campos("01")
             .t("7891234567890", 13)
             .t("ARROZ 5KG", 17)
             .t("1", 7)
             .t("1990", 9)
             .t("T1", 2)
             .t("UN", 2)
             .t("0", 1)
             .b,
         57, ok},
        {"item 36",
         [&] {
             return lib.VendaItem(S("7891234567891"), S("FEIJAO CARIOCA 1KG"), S("2"), S("899"),
                                  S("T2"), S("UN"), S("0"));
         },
         Campos("36")
             .t("7891234567891", 13)
             .t("FEIJAO CARIOCA 1KG", 34)
             .t("2", 7)
             .t("899", 9)
             .t("T2", 2)
             .t("UN", 2)
             .t("0", 1)
             .b,
         74, ok},
        {"item 49",
         [&] {
             return lib.VendaItem(S("7891234567892"), S(oleo.c_str()), S("1"), S("749"), S("T3"),
                                  S("UN"), S("0"));
         },
         Campos("49")
             .t("7891234567892", 13)
             .t(oleo, 90)
             .t("1", 7)
             .t("749", 9)
             .t("T3", 2)
             .t("UN", 2)
             .t("0", 1)
             .b,
         130, ok},
        {"cancel item", [&] { return lib.CancelaItem(S("FEIJAO CARIOCA 1KG"), S("002")); },
         Campos("02").t("FEIJAO CARIOCA 1KG", 22).t("002", 3).b, 34, ok},
        {"discount", [&] { return lib.DescontoItem(S("D"), S("DESCONTO"), S("100")); },
         Campos("03").t("D", 1).t("DESCONTO", 26).t("100", 11).b, 47, ok},
        {"surcharge", [&] { return lib.AcrescSubTotal(S("A"), S("ACRESCIMO"), S("50")); },
         Campos("09").t("A", 1).t("ACRESCIMO", 20).t("50", 10).b, 40, ok},
        {"payment", [&] { return lib.Pagamento(S("DINHEIRO"), S("5000")); },
         Campos("04").t("DINHEIRO", 25).t("5000", 16).b, 50, ok},
        {"close", [&] { return lib.FinalizaVenda(S("0"), S("CAIXA01")); },
         Campos("05").t("0", 1).t("CAIXA01", 8).b, 18, ok},
        {"register", [&] { return lib.LeRegistradores(S("01"), valor); }, Campos("24").t("01", 2).b,
         11, reg},
        {"status again", [&] { return lib.StatusImpressora(); }, Campos("23").b, 9, ok},
    };
    for (size_t i = 0; i < sale.size(); i++) {
        const Step& s = sale[i];
        EXPECT_EQ(0, s.call()) << s.what;
        auto frames = printer.Frames();
        ASSERT_EQ(i + 1, frames.size()) << s.what;
        const std::string want = m.Frame(s.fields, s.len);
        EXPECT_EQ(Hex(want), Hex(frames[i])) << s.what;
        m.Sent(frames[i], s.reply);
    }
    EXPECT_STREQ("000000000000000123456", valor);
    EXPECT_EQ(0, lib.FinalizaImpressora());
    EXPECT_EQ(9, lib.FinalizaImpressora());
}

// Whether an open of the port holds it: the serial layer takes an exclusive
// lock on every port it opens (and a busy port may refuse the open itself).
bool Held(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return true;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

TEST_F(Fiskal32E2E, UnloadClosesAPortLeftOpen) {
    ASSERT_EQ(0, lib.IniciaImpressora(S(pty.path())));
    EXPECT_TRUE(Held(pty.path()));
    lib.Unload(); // without FinalizaImpressora
    EXPECT_FALSE(Held(pty.path())) << "the port is still held after unload";
    ASSERT_TRUE(lib.Load()) << dlerror();
    EXPECT_EQ(0, lib.IniciaImpressora(S(pty.path())));
    EXPECT_EQ(0, lib.FinalizaImpressora());
}

double Seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Waits 15 real seconds: the whole-second time-out on the real clock, and a
// wait that blocks instead of holding a core.
TEST_F(Fiskal32E2E, SilentPrinterTimesOutAfterFifteenSecondsWithoutSpinning) {
    ASSERT_EQ(0, lib.IniciaImpressora(S(pty.path())));
    const double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    EXPECT_EQ(6, lib.StatusImpressora());
    const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
    const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    EXPECT_GE(wall, 13.9);
    EXPECT_LE(wall, 15.5);
    // A spinning wait would use the whole 15 s; the bound is loose on purpose.
    EXPECT_LT(cpu, 0.2 * wall) << "cpu " << cpu << " s over " << wall << " s";
    EXPECT_EQ("1B 66 32 33 00 00 00 00 00", Hex(pty.Read(9, 100)));
    EXPECT_EQ(0, lib.FinalizaImpressora());
}

} // namespace
