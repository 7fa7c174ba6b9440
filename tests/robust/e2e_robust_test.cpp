// The real .so files (loaded with dlopen) against the printer emulator over a
// pseudo-terminal: two processes on one port, faults on the line with the
// next command checked on both sides, hostile port names. Also the emulator
// fix that the decoder's fuzz target called for.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "emulator_harness.h"
#include "hostile.h"
#include "printer.h"

namespace {

char* S(const char* s) {
    return const_cast<char*>(s);
}

// Descriptors this process has open.
int Descritores() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// What a call writes on standard error (ecfif32's message box on POSIX).
class Stderr {
  public:
    Stderr() {
        std::fflush(stderr);
        char t[] = "/tmp/robust_stderr_XXXXXX";
        int fd = mkstemp(t);
        path_ = t;
        salvo_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    std::string Fim() {
        std::fflush(stderr);
        dup2(salvo_, 2);
        close(salvo_);
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        std::remove(path_.c_str());
        return s.str();
    }

  private:
    std::string path_;
    int salvo_ = -1;
};

// Both libraries, loaded once for the program (a second dlopen would hand
// back the same copy anyway), each with its emulator.
struct Bibliotecas {
    void* f = nullptr;
    void* e = nullptr;
    robust::Fiskal32Api fiskal32;
    robust::Ecfif32Api ecfif32;
    emutest::Emulator emuF, emuE;
    std::string erro;

    Bibliotecas() {
        f = dlopen(FISKAL32_SO, RTLD_NOW | RTLD_LOCAL);
        e = dlopen(ECFIF32_SO, RTLD_NOW | RTLD_LOCAL);
        if (!f || !e || !robust::Carrega(f, &fiskal32) || !robust::Carrega(e, &ecfif32))
            erro = std::string("cannot load the libraries: ") + dlerror();
        else if (!emuF.Start("fiskal32") || !emuE.Start("ecfif32"))
            erro = "the emulator did not start";
    }
};

Bibliotecas& Libs() {
    static Bibliotecas* b = new Bibliotecas; // outlives the tests' static objects
    return *b;
}

class RobustE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ("", Libs().erro);
        Libs().fiskal32.FinalizaImpressora();
        Libs().ecfif32.FinalizaImpressora();
        for (auto* emu : {&Libs().emuF, &Libs().emuE}) {
            ASSERT_EQ("ok", emu->Control("clear"));
            ASSERT_EQ("ok", emu->Control("baud 0"));
            emu->Skip();
        }
    }
    void TearDown() override {
        Libs().fiskal32.FinalizaImpressora();
        Libs().ecfif32.FinalizaImpressora();
    }
};

// The first process keeps the port; the second is refused with the
// open-failure result (ecfif32 also tells why on standard error) and the
// first goes on working; once the first lets go, the second gets the port.
TEST_F(RobustE2E, SecondProcessOnAPortIsRefusedAndTheFirstKeepsWorking) {
    for (int lib = 0; lib < 2; lib++) {
        const bool fiskal = lib == 0;
        auto& emu = fiskal ? Libs().emuF : Libs().emuE;
        const std::string porta = emu.path();
        auto inicia = [&](const std::string& p) {
            return fiskal ? Libs().fiskal32.IniciaImpressora(S(p.c_str()))
                          : Libs().ecfif32.IniciaImpressora(S(p.c_str()));
        };
        auto status = [&] {
            return fiskal ? Libs().fiskal32.StatusImpressora() : Libs().ecfif32.StatusImpressora();
        };
        auto finaliza = [&] {
            return fiskal ? Libs().fiskal32.FinalizaImpressora()
                          : Libs().ecfif32.FinalizaImpressora();
        };
        const int ok = fiskal ? 0 : 33;
        int ida[2], volta[2];
        ASSERT_EQ(0, pipe(ida));
        ASSERT_EQ(0, pipe(volta));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) { // the first process
            close(ida[1]);
            close(volta[0]);
            int r[3];
            r[0] = inicia(porta);
            (void)!write(volta[1], &r[0], sizeof r[0]);
            char c;
            (void)!read(ida[0], &c, 1); // the second has tried
            r[1] = status();
            r[2] = finaliza();
            (void)!write(volta[1], &r[1], 2 * sizeof(int));
            _exit(0);
        }
        close(ida[0]);
        close(volta[1]);
        int r0 = -1, r12[2] = {-1, -1};
        ASSERT_EQ((ssize_t)sizeof r0, read(volta[0], &r0, sizeof r0));
        EXPECT_EQ(0, r0) << "the first process opens " << porta;

        Stderr err;
        const int segundo = inicia(porta);
        const std::string texto = err.Fim();
        EXPECT_EQ(fiskal ? 10 : 3, segundo);
        EXPECT_EQ("", texto) << "the library writes nothing to the application's stderr";
        (void)!write(ida[1], "x", 1);
        ASSERT_EQ((ssize_t)sizeof r12, read(volta[0], r12, sizeof r12));
        EXPECT_EQ(ok, r12[0]) << "the first process's command after the refusal";
        EXPECT_EQ(0, r12[1]);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        close(ida[1]);
        close(volta[0]);

        EXPECT_EQ(0, inicia(porta)) << "the port is free again";
        EXPECT_EQ(ok, status());
        EXPECT_EQ(0, finaliza());
    }
}

// Port names no sales application should pass: refused with the
// open-failure result, no descriptor left behind, and the real port opens
// afterwards.
TEST_F(RobustE2E, HostilePortNamesAreRefusedWithoutLeaks) {
    const std::vector<std::pair<const char*, std::string>> nomes = {
        {"empty", ""},
        {"100 KB", std::string(100 * 1024, 'A')},
        {"bytes 0x80-0xFF", robust::Altos()},
        {"a huge COM number", "COM99999999999999999999999"},
        {"COM0", "COM0"},
        {"a directory", "/tmp"}};
    const int antes = Descritores();
    for (const auto& n : nomes) {
        std::string nome = n.second;
        EXPECT_EQ(10, Libs().fiskal32.IniciaImpressora(&nome[0])) << n.first;
        Stderr err;
        const int r = Libs().ecfif32.IniciaImpressora(&nome[0]);
        const std::string texto = err.Fim();
        EXPECT_EQ(3, r) << n.first;
        EXPECT_EQ("", texto) << n.first << ": nothing on the application's stderr";
    }
    EXPECT_EQ(10, Libs().fiskal32.IniciaImpressora(nullptr));
    Stderr err;
    EXPECT_EQ(3, Libs().ecfif32.IniciaImpressora(nullptr));
    err.Fim();
    EXPECT_EQ(antes, Descritores());
    EXPECT_EQ(0, Libs().fiskal32.IniciaImpressora(S(Libs().emuF.path().c_str())));
    EXPECT_EQ(0, Libs().fiskal32.StatusImpressora());
    EXPECT_EQ(0, Libs().ecfif32.IniciaImpressora(S(Libs().emuE.path().c_str())));
    EXPECT_EQ(33, Libs().ecfif32.StatusImpressora());
}

// A name that opens but is no serial line behaves as on Windows: it opens,
// configuring it fails (fiskal32 10, ecfif32 4, no open-failure box), and no
// frame reaches it. A directory does not open at all (ecfif32 3).
TEST_F(RobustE2E, NamesThatAreNoSerialLineFailAsOnWindows) {
    char arquivo[] = "/tmp/robust_not_a_port_XXXXXX";
    int fd = mkstemp(arquivo);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct Caso {
        const char* nome;
        int ecfif32;
    } casos[] = {
        {"/dev/null", 4},
        {arquivo, 4},
        {"/tmp", 3},
    };
    const int antes = Descritores();
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(10, Libs().fiskal32.IniciaImpressora(S(c.nome)));
        EXPECT_EQ(9, Libs().fiskal32.StatusImpressora());
        Stderr err;
        EXPECT_EQ(c.ecfif32, Libs().ecfif32.IniciaImpressora(S(c.nome)));
        EXPECT_EQ(2, Libs().ecfif32.StatusImpressora());
        // The open-failure box's text goes to the trace, never to the
        // application's stderr.
        EXPECT_EQ("", err.Fim());
    }
    EXPECT_EQ(antes, Descritores());
    std::ifstream f(arquivo, std::ios::binary);
    std::stringstream conteudo;
    conteudo << f.rdbuf();
    EXPECT_EQ("x", conteudo.str()) << "a frame reached the file";
    std::remove(arquivo);
}

struct Falha {
    const char* caso;
    std::vector<const char*> regras; // the emulator's fault rules
    const char* codigo;              // the command: "23" status, "24" register, "19" drawer
    int fiskal32, ecfif32;           // results; -1000: the case is not run on that library
};

// The printer misbehaves on one command; the library returns the documented
// result, the frame it sent was whole, and the next command, with the
// printer behaving again, is decoded cleanly and gets its own reply.
TEST_F(RobustE2E, FaultsFromTheEmulatorLeaveTheNextCommandAlone) {
    const int N = -1000;
    const std::vector<Falha> falhas = {
        {"garbage reply", {"23:status:0x1b", "23:long:40"}, "23", 27, 27},
        {"short register reply", {"24:short:5"}, "24", 12, 10},
        {"overlong reply", {"23:long:200"}, "23", 0, 33},
        {"register reply in single bytes", {"24:trickle:15"}, "24", 0, 33},
        {"reply late within the time-out", {"23:delay:0.3"}, "23", 0, 33},
        // The one real time-out: ecfif32's drawer waits 5 s; the late reply
        // (0x41) comes after it and must not be taken for the next one's.
        {"reply after the time-out", {"19:delay:5.6", "19:status:0x41"}, "19", N, 10},
    };
    for (const Falha& f : falhas) {
        for (int lib = 0; lib < 2; lib++) {
            const bool fiskal = lib == 0;
            const int esperado = fiskal ? f.fiskal32 : f.ecfif32;
            if (esperado == N) continue;
            const std::string caso = std::string(f.caso) + (fiskal ? " (fiskal32)" : " (ecfif32)");
            auto& emu = fiskal ? Libs().emuF : Libs().emuE;
            auto& F = Libs().fiskal32;
            auto& E = Libs().ecfif32;
            ASSERT_EQ(0, fiskal ? F.IniciaImpressora(S(emu.path().c_str()))
                                : E.IniciaImpressora(S(emu.path().c_str())));
            for (const char* r : f.regras)
                ASSERT_EQ("ok", emu.Control(std::string("fault ") + r)) << r;
            emu.Skip();
            char valor[32];
            std::memset(valor, 'x', sizeof valor);
            const int64_t t0 = emutest::MonoMs();
            int r;
            if (std::string(f.codigo) == "24")
                r = fiskal ? F.LeRegistradores(S("01"), valor) : E.LeRegistradores(S("01"), valor);
            else if (std::string(f.codigo) == "19")
                r = fiskal ? F.AbreGaveta() : E.AbreGaveta();
            else
                r = fiskal ? F.StatusImpressora() : E.StatusImpressora();
            EXPECT_EQ(esperado, r) << caso;
            emutest::Json rec = emu.Next();
            EXPECT_EQ("frame", rec["event"].s) << caso << ": " << rec["hex"].s;
            EXPECT_EQ(f.codigo, rec["code"].s) << caso;
            EXPECT_TRUE(rec["errors"].a.empty()) << caso << ": " << rec["hex"].s;
            if (std::string(f.codigo) == "24") {
                // The register on success, else valor untouched.
                std::string esperadoValor(32, 'x');
                if (r == (fiskal ? 0 : 33)) {
                    std::string reg = emutest::Unhex(rec["reply"].s).substr(1, 21);
                    esperadoValor.replace(0, 22, reg + '\0');
                }
                EXPECT_EQ(esperadoValor, std::string(valor, sizeof valor)) << caso;
            }
            // Let a late reply arrive before the next command.
            while (emutest::MonoMs() - t0 < 6000 && std::string(f.caso).find("after") == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ("ok", emu.Control("clear"));
            const int prox = fiskal ? F.StatusImpressora() : E.StatusImpressora();
            EXPECT_EQ(fiskal ? 0 : 33, prox) << caso << ": the next command";
            rec = emu.Next();
            EXPECT_EQ("frame", rec["event"].s)
                << caso << ": the next command sent " << rec["hex"].s;
            EXPECT_EQ("23", rec["code"].s) << caso;
            EXPECT_TRUE(rec["errors"].a.empty()) << caso;
            EXPECT_EQ(0, fiskal ? F.FinalizaImpressora() : E.FinalizaImpressora());
        }
    }
}

// Found by the decoder's fuzz target (the printer runs behind the decoder):
// the largest quantity and price the fields hold made the item total
// overflow, and so could percentages of it. Amounts now stay within bounds.
TEST(RobustEmulator, LargestAmountsTheFieldsHoldDoNotOverflow) {
    for (auto m : {ecfemu::Model::Fiskal32, ecfemu::Model::Ecfif32}) {
        const bool fiskal = m == ecfemu::Model::Fiskal32;
        ecfemu::Printer p(m, fiskal ? 0 : 33, '?');
        auto executa = [&](const std::string& codigo, const std::vector<std::string>& campos) {
            const auto* cmd = ecfemu::FindCommand(m, codigo);
            ASSERT_NE(nullptr, cmd);
            std::string quadro = "\x1b"
                                 "f" +
                                 codigo;
            size_t i = 0;
            for (const auto& f : cmd->fields) {
                std::string v = i < campos.size() ? campos[i++] : "";
                if (f.kind == ecfemu::Kind::Fixed) v = f.fixed, --i;
                v.resize(f.width, fiskal ? '\0' : ' ');
                quadro += v;
            }
            quadro += fiskal ? std::string(cmd->trailer, '\0') : "00000";
            ecfemu::Event ev = ecfemu::DecodeFrame(*cmd, quadro);
            ASSERT_TRUE(ev.errors.empty()) << codigo;
            ecfemu::Outcome o = p.Execute(ev);
            EXPECT_FALSE(o.reply.empty()) << codigo;
        };
        for (int i = 0; i < 3; i++)
            executa("01", {"1", "ITEM", "9999999", "999999999", "T1", "UN", "1"});
        executa(fiskal ? "03" : "03", {"%", "DESCONTO", "99999999999"});
        executa("09", {"%", "ACRESCIMO", "9999999999"});
        EXPECT_LT(p.Subtotal(), INT64_MAX / 4);
        EXPECT_GT(p.Subtotal(), INT64_MIN / 4);
        std::string reg;
        EXPECT_TRUE(p.Register("01", &reg));
    }
}

} // namespace
