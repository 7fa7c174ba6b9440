// ecfif32 over the fake port against hostile callers and a misbehaving line:
// every export with null pointers, empty strings, 100 KB strings and bytes
// 0x80-0xFF; every fault the line can show, each line-error flag included.
// Each gives its documented result, and the next command is exchanged as if
// nothing had happened. Also the capture's regression found by fuzzing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dll.h"
#include "ecfif32.h"
#include "fakeport.h"
#include "calls_linked.h"
#include "hostile.h"
#include "line_lock.h"

namespace {

using robust::Chamada;
using robust::Hostil;
using robust::Hostis;

// Casts away const so that literals can be passed to exports whose parameters are char*.
char* S(const char* s) {
    return const_cast<char*>(s);
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string, since
// nothing is inserted into the stream.
std::string Conteudo(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class RobustEcfif32 : public ::testing::Test {
  protected:
    // Also called by hand at the top of each loop iteration, so it must leave the port closed and
    // the library's serial state, init flag and command and reply buffers zeroed every time. The
    // directory carries the process id so that parallel runs get separate capture files; mkdir on
    // an existing directory just fails.
    void SetUp() override {
        fake::Reset();
        dll_Serial.ZeraEstado();
        dll_fIni = 0;
        std::memset(dll_Comando, 0, sizeof dll_Comando);
        std::memset(dll_Buffer, 0, sizeof dll_Buffer);
        dir_ = ::testing::TempDir() + "robust_ecfif32_" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        arquivo_ = dir_ + "/captura.txt";
    }
    // Removes the capture file before the directory, because rmdir only removes an empty
    // directory.
    void TearDown() override {
        std::remove(arquivo_.c_str());
        rmdir(dir_.c_str());
        fake::Reset();
        dll_Serial.ZeraEstado();
        dll_fIni = 0;
    }
    // Opens the fake COM1 and forgets the calls made while opening, so that Writes and Calls then
    // show only the command under test.
    void Abre() {
        ASSERT_EQ(0, IniciaImpressora(S("COM1")));
        fake::ClearCalls();
    }
    // Advances the fake clock 60 s past any late delivery a fault scheduled, then expects a clean
    // status exchange. It uses reply 0x42 rather than the faults' 0x41, so a stale reply would
    // show as the wrong result. Exactly one frame, ESC f "23" "00000", must go out, with both
    // queues empty afterwards.
    void ProximoNormal(const std::string& caso) {
        fake::Advance(60000);
        fake::ClearCalls();
        fake::ReplyWith("\x42");
        EXPECT_EQ(0x42, StatusImpressora()) << caso;
        auto w = fake::Writes();
        ASSERT_EQ(1u, w.size()) << caso;
        EXPECT_EQ("1B 66 32 33 30 30 30 30 30", fake::Hex(w[0])) << caso;
        EXPECT_EQ(0u, fake::InQueue() + fake::Pending()) << caso;
        fake::OnWrite(nullptr);
    }

    // Pointers to the ecfif32 exports linked into this test binary.
    const robust::Ecfif32Api api_ = robust::LigaEcfif32();
    std::string dir_, arquivo_;
};

// Each hostile value goes into every slot of every command, with the port open and with it closed.
// The canned reply has 22 bytes, enough for LeRegistradores. With the port closed, no frame may be
// written and the result is 2. With it open, exactly one frame is written, and CheckFrame matches
// it against the arguments the row recorded.
TEST_F(RobustEcfif32, EveryCommandTakesHostileArguments) {
    for (const Hostil& h : Hostis()) {
        for (bool aberta : {true, false}) {
            SetUp();
            if (aberta) Abre();
            for (const auto& cmd : robust::ComandosEcfif32()) {
                const std::string caso =
                    std::string(cmd.nome) + " with " + h.nome + (aberta ? "" : ", port closed");
                Chamada c;
                for (int i = 0; i < cmd.slots; i++)
                    c.slots.push_back(h.texto);
                // Setting all bits makes every slot null, whatever its index.
                if (h.nulo) c.nulos = ~0u;
                c.arquivo = arquivo_;
                char valor[32];
                std::memset(valor, 'x', sizeof valor);
                c.saida = valor;
                fake::ClearCalls();
                fake::ReplyWith("\x41" + std::string(21, 'R'));
                const int r = cmd.chama(api_, c);
                const auto w = fake::Writes();
                // The reply starts with 0x41, not a register reply, so valor must stay all 'x' for
                // every command.
                EXPECT_EQ(std::string(32, 'x'), std::string(valor, 32)) << caso;
                // A mode 2 "tipo" ("2147483647") captures: 33 whatever came.
                const bool captura =
                    std::string(cmd.nome) == "LeituraMemFiscal" && robust::Captura(c);
                if (!aberta) {
                    EXPECT_EQ(captura ? 33 : 2, r) << caso;
                    EXPECT_TRUE(w.empty()) << caso;
                    continue;
                }
                EXPECT_EQ(captura ? 33 : 0x41, r) << caso;
                ASSERT_EQ(1u, w.size()) << caso;
                EXPECT_EQ("", robust::CheckFrame(ecfemu::Model::Ecfif32, cmd.nome, c.args, w[0]))
                    << caso;
            }
        }
    }
}

// Every export that touches the line (all but VersaoBiblioteca) holds its
// lock for the whole call, so that calls from two threads never mix.
TEST_F(RobustEcfif32, EveryExportHoldsTheLine) {
    // The two exports outside the table are added by hand, IniciaImpressora with a port name that
    // does not exist. VersaoBiblioteca is only named, never called. Comparing with ExportsEcfif32
    // makes an export that nobody tries fail the test.
    robust::Chamadas chamadas = robust::DaTabela(api_, robust::ComandosEcfif32());
    chamadas.push_back({"IniciaImpressora", [] { IniciaImpressora(S("/dev/no-such-port")); }});
    chamadas.push_back({"FinalizaImpressora", [] { FinalizaImpressora(); }});
    std::set<std::string> nomes = robust::Nomes(chamadas);
    nomes.insert("VersaoBiblioteca");
    EXPECT_EQ(robust::ExportsEcfif32(), nomes) << "every export is tried";
    EXPECT_EQ(std::vector<std::string>{}, robust::SemEsperar(chamadas));
}

// A hostile port name gets result 3 and a message box that starts with "DLL CreateFile error|". It
// leaves the port closed, so FinalizaImpressora gives 2. Once COM1 is open, a second
// IniciaImpressora gives 1, whatever name it is passed.
TEST_F(RobustEcfif32, NamesAndBuffersTakeHostileArguments) {
    for (const Hostil& h : Hostis()) {
        std::string t = h.texto;
        char* p = h.nulo ? nullptr : &t[0];
        SetUp();
        EXPECT_EQ(3, IniciaImpressora(p)) << h.nome;
        EXPECT_EQ(0u, fake::LastMessageBox().find("DLL CreateFile error|")) << h.nome;
        EXPECT_FALSE(fake::IsOpen()) << h.nome;
        EXPECT_EQ(2, FinalizaImpressora()) << h.nome;
        Abre();
        EXPECT_EQ(1, IniciaImpressora(p)) << h.nome;
        // A capture file that cannot be made: 20, after the exchange.
        if (h.nulo || h.texto.empty() || h.texto.size() > 4096) {
            fake::ReplyWith("!");
            EXPECT_EQ(20, LeituraMemFiscal(S("2"), p, p, p)) << h.nome;
            EXPECT_EQ(1u, fake::Writes().size()) << h.nome;
        }
        EXPECT_EQ(0, FinalizaImpressora()) << h.nome;
    }
    // Bytes 0x80-0xFF make a file name like any other.
    Abre();
    // The high bytes form a file name inside dir_; mode 3 captures the reply "!" into it and
    // returns 33.
    std::string nome = dir_ + "/" + robust::Altos();
    fake::ReplyWith("!");
    EXPECT_EQ(33, LeituraMemFiscal(S("3"), S("1"), S("2"), &nome[0]));
    EXPECT_EQ("!", Conteudo(nome));
    std::remove(nome.c_str());

    EXPECT_EQ(nullptr, VersaoBiblioteca(nullptr));
    // LeRegistradores on 33 with no place for the register.
    fake::ReplyWith("!" + std::string(21, '9'));
    // "!" plus 21 digits is a register reply, so the result is 33 even though there is no buffer
    // to copy it into.
    EXPECT_EQ(33, LeRegistradores(S("01"), nullptr));
}

enum class Comando { Status, Registrador, Gaveta };

// prepara arranges the fake port before the call. maxMs bounds the fake-clock time the call may
// take. envia says whether a frame must be written.
struct Falha {
    std::string caso;
    std::function<void()> prepara;
    Comando comando;
    int resultado;
    uint64_t maxMs;
    bool envia = true;
};

TEST_F(RobustEcfif32, FaultsOnTheLineGiveTheirResultAndLeaveTheNextCommandAlone) {
    // The 22-byte register reply: on 33 valor gets its last 21 bytes plus a NUL, and the rest
    // stays 'x'.
    const std::string reg = "!000000000000000012345";
    // Builds a prepara that, on the first write only, schedules s one byte every passo ms,
    // starting 1 ms later. With passo 60 the 22nd byte arrives at 1 + 21*60 = 1261 ms, within the
    // 1500 ms bound. With 150 ms gaps the read gives up with 10.
    auto bytes = [](const std::string& s, uint64_t passo) {
        return [s, passo] {
            fake::OnWrite([s, passo](const std::string&) {
                for (size_t i = 0; i < s.size(); i++)
                    fake::DeliverAt(s.substr(i, 1), fake::NowMs() + 1 + i * passo);
                fake::OnWrite(nullptr);
            });
        };
    };
    // The time-out lies between 15000 and 15500 ms: a reply at 15000 is returned, one at 15500
    // gives 10. The garbage reply's first byte 0xFF comes back as -1.
    std::vector<Falha> falhas = {
        {"silent printer", [] { fake::OnWrite(nullptr); }, Comando::Status, 10, 15110},
        {"reply after the time-out", [] { fake::ReplyWith("\x41", 15500); }, Comando::Status, 10,
         15110},
        {"reply within the time-out", [] { fake::ReplyWith("\x41", 15000); }, Comando::Status, 0x41,
         15010},
        {"garbage",
         [] {
             fake::ReplyWith("\xFF\x1B"
                             "f2300000\x03\x80",
                             0);
         },
         Comando::Status, -1, 100},
        {"short register reply", [&] { fake::ReplyWith(reg.substr(0, 10), 5); },
         Comando::Registrador, 10, 300},
        {"overlong reply", [] { fake::ReplyWith("\x41" + std::string(300, '#'), 5); },
         Comando::Status, 0x41, 100},
        {"register reply in single bytes", bytes(reg, 60), Comando::Registrador, 33, 1500},
        {"single bytes further apart than 100 ms", bytes(reg, 150), Comando::Registrador, 10, 500},
        {"CTS holding a flow-controlled command", [] { fake::SetCtsHold(true); }, Comando::Gaveta,
         8, 0, false},
        {"CTS holding the status, sent without flow control",
         [] {
             fake::SetCtsHold(true);
             fake::ReplyWith("\x41");
         },
         Comando::Status, 0x41, 100},
        {"transmission still pending", [] { fake::SetOutQueue(5); }, Comando::Status, 6, 0, false},
        {"read fails",
         [] {
             fake::ReplyWith("\x41");
             fake::FailNext("ReadFile");
         },
         Comando::Status, 11, 100},
        {"read fails with an overrun",
         [] {
             fake::ReplyWith("\x41");
             fake::FailNext("ReadFile", 1, ERROR_GEN_FAILURE, CE_OVERRUN);
         },
         Comando::Status, 14, 100},
        {"line errors on a good exchange",
         [] {
             fake::ReplyWith("\x41");
             fake::AddLineErrors(CE_FRAME | CE_BREAK | CE_TXFULL);
         },
         Comando::Status, 0x41, 100},
        {"purge fails",
         [] {
             fake::ReplyWith("\x41");
             fake::FailNext("PurgeComm");
         },
         Comando::Status, 0x41, 100},
    };
    // A failed write, with each line-error flag the link knows.
    const struct {
        DWORD flags;
        int resultado;
    } escrita[] = {{0, 9},
                   {CE_FRAME, 13},
                   {CE_OVERRUN, 14},
                   {CE_BREAK, 15},
                   {CE_IOE, 16},
                   {CE_RXOVER, 17},
                   {CE_RXPARITY, 18},
                   {CE_TXFULL, 19},
                   {CE_BREAK | CE_TXFULL, 19},
                   {CE_MODE, 9}};
    for (const auto& e : escrita) {
        // Copied so that each lambda keeps its own flags by value.
        const DWORD flags = e.flags;
        falhas.push_back({"write fails with line errors " + std::to_string(flags),
                          [flags] { fake::FailNext("WriteFile", 1, ERROR_GEN_FAILURE, flags); },
                          Comando::Status, e.resultado, 0, false});
    }
    for (const Falha& f : falhas) {
        SetUp();
        Abre();
        f.prepara();
        char valor[32];
        std::memset(valor, 'x', sizeof valor);
        // Times the call on the fake clock, which the fake port advances, so the 15 s cases take
        // no real time.
        const uint64_t t0 = fake::NowMs();
        const int r = f.comando == Comando::Registrador ? LeRegistradores(S("01"), valor)
                      : f.comando == Comando::Gaveta    ? AbreGaveta()
                                                        : StatusImpressora();
        EXPECT_EQ(f.resultado, r) << f.caso;
        EXPECT_LE(fake::NowMs() - t0, f.maxMs) << f.caso;
        EXPECT_EQ(f.envia ? 1u : 0u, fake::Writes().size()) << f.caso;
        if (f.comando == Comando::Registrador) {
            std::string esperado(32, 'x');
            if (r == 33) esperado.replace(0, 22, reg.substr(1) + '\0');
            EXPECT_EQ(esperado, std::string(valor, sizeof valor)) << f.caso;
        }
        // Only these results must end with an RX purge and then a TX purge as the last two
        // PurgeComm calls. Garbage (-1) and 0x41 fall outside the range and are not checked.
        if (r >= 2 && r <= 29 && r != 0x41) { // a failed exchange purges both queues
            std::vector<long long> purgas;
            for (auto& c : fake::Calls())
                if (c.fn == "PurgeComm") purgas.push_back(c.args[0]);
            ASSERT_GE(purgas.size(), 3u) << f.caso;
            EXPECT_EQ(PURGE_RXCLEAR, purgas[purgas.size() - 2]) << f.caso;
            EXPECT_EQ(PURGE_TXCLEAR, purgas.back()) << f.caso;
        }
        // Releases CTS before the follow-up exchange.
        fake::SetCtsHold(false);
        ProximoNormal(f.caso);
    }
}

// A printer that sends its report slowly keeps one read busy for longer than
// the 5 s of silence that end a capture; the capture still reads to the end.
// (Found by the capture fuzz target: the silence was counted from the start
// of the read, and the rest of the report was lost.)
TEST_F(RobustEcfif32, SlowReportIsCapturedToItsEnd) {
    // The 120 bytes span 7.2 s, more than the 5 s of silence that end a capture, but no gap
    // between them exceeds 60 ms. The last letter comes at t+7160, and "FIM" at t+9220, 2060 ms
    // later, which is still under 5 s.
    Abre();
    std::string lento;
    for (int i = 0; i < 120; i++)
        lento += (char)('A' + i % 26);
    fake::OnWrite([&](const std::string&) {
        const uint64_t t = fake::NowMs();
        fake::DeliverAt("!", t + 10);
        for (size_t i = 0; i < lento.size(); i++) // 7.2 s, one byte every 60 ms
            fake::DeliverAt(lento.substr(i, 1), t + 20 + i * 60);
        fake::DeliverAt("FIM\n\x03", t + 20 + lento.size() * 60 + 2000); // 2 s later
        fake::OnWrite(nullptr);
    });
    EXPECT_EQ(33, LeituraMemFiscal(S("2"), S("010126"), S("311226"), &arquivo_[0]));
    // The "\n" the printer sent is stored as "\r\n" in the file.
    EXPECT_EQ("!" + lento + "FIM\r\n\x03", Conteudo(arquivo_));
}

} // namespace
