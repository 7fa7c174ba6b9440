// fiskal32 over the fake port against hostile callers and a misbehaving line:
// every export with null pointers, empty strings, 100 KB strings and bytes
// 0x80-0xFF; every fault the line can show. Each gives its documented
// result, and the next command is exchanged as if nothing had happened.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"
#include "calls_linked.h"
#include "hostile.h"
#include "line_lock.h"

namespace {

using robust::Chamada;
using robust::Hostil;
using robust::Hostis;

char* S(const char* s) {
    return const_cast<char*>(s);
}

class RobustFiskal32 : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::Reset();
        dll_Serial.Finaliza();
        dll_Serial.GetErro(nullptr);
        dll_fIni = 0;
        layout_ = ::testing::TempDir() + "robust_layout_" + std::to_string(getpid()) + ".ini";
        FILE* f = std::fopen(layout_.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs(robust::LayoutCheque(), f);
        std::fclose(f);
    }
    void TearDown() override {
        dll_Serial.Finaliza();
        dll_fIni = 0;
        std::remove(layout_.c_str());
    }
    void Abre() {
        ASSERT_EQ(0, IniciaImpressora(S("COM1")));
        fake::ClearCalls();
    }
    // A command after a fault: its own reply (0x42) comes back, its frame is
    // whole, and nothing is left in the queue for the command after it.
    void ProximoNormal(const std::string& caso) {
        fake::Advance(60000); // whatever was still on its way has arrived
        fake::ClearCalls();
        fake::ReplyWith("\x42");
        EXPECT_EQ(0x42, StatusImpressora()) << caso;
        auto w = fake::Writes();
        ASSERT_EQ(1u, w.size()) << caso;
        EXPECT_EQ("1B 66 32 33", fake::Hex(w[0].substr(0, 4))) << caso;
        EXPECT_EQ(9u, w[0].size()) << caso;
        EXPECT_EQ(0u, fake::InQueue() + fake::Pending()) << caso;
        fake::OnWrite(nullptr);
    }

    const robust::Fiskal32Api api_ = robust::LigaFiskal32();
    std::string layout_;
};

// Every command export, port open, a printer answering 0x41: the frame is
// the one the arguments make (null read as empty), and the result the
// status byte. With the port closed: 9 and nothing written.
TEST_F(RobustFiskal32, EveryCommandTakesHostileArguments) {
    for (const Hostil& h : Hostis()) {
        for (bool aberta : {true, false}) {
            SetUp();
            if (aberta) Abre();
            for (const auto& cmd : robust::ComandosFiskal32()) {
                // ImprimeCheque once with a known bank, once with the hostile one.
                for (int banco = 0; banco < (cmd.nome == std::string("ImprimeCheque") ? 2 : 1);
                     banco++) {
                    const std::string caso =
                        std::string(cmd.nome) + " with " + h.nome + (aberta ? "" : ", port closed");
                    Chamada c;
                    for (int i = 0; i < cmd.slots; i++)
                        c.slots.push_back(h.texto);
                    if (h.nulo) c.nulos = ~0u;
                    if (banco) {
                        c.slots[4] = "001";
                        c.nulos &= ~(1u << 4);
                    }
                    c.arquivo = layout_;
                    char valor[32];
                    std::memset(valor, 'x', sizeof valor);
                    c.saida = valor;
                    fake::ClearCalls();
                    fake::ReplyWith("\x41" + std::string(21, 'R'));
                    const int r = cmd.chama(api_, c);
                    const auto w = fake::Writes();
                    EXPECT_EQ(std::string(32, 'x'), std::string(valor, 32)) << caso;
                    if (std::string(cmd.nome) == "ImprimeCheque" && !banco) {
                        EXPECT_EQ(11, r) << caso;
                        EXPECT_TRUE(w.empty()) << caso;
                        continue;
                    }
                    if (!aberta) {
                        EXPECT_EQ(9, r) << caso;
                        EXPECT_TRUE(w.empty()) << caso;
                        continue;
                    }
                    EXPECT_EQ(0x41, r) << caso;
                    ASSERT_EQ(1u, w.size()) << caso;
                    robust::PosicoesCheque(c.Nulo(4) ? "" : c.Slot(4), &c.args);
                    EXPECT_EQ("",
                              robust::CheckFrame(ecfemu::Model::Fiskal32, cmd.nome, c.args, w[0]))
                        << caso;
                }
            }
        }
    }
}

// The exports that take a port or file name, or a buffer.
// Every export that touches the line (all but VersaoBiblioteca) holds its
// lock for the whole call, so that calls from two threads never mix.
TEST_F(RobustFiskal32, EveryExportHoldsTheLine) {
    robust::Chamadas chamadas = robust::DaTabela(api_, robust::ComandosFiskal32());
    chamadas.push_back({"IniciaImpressora", [] { IniciaImpressora(S("/dev/no-such-port")); }});
    chamadas.push_back({"FinalizaImpressora", [] { FinalizaImpressora(); }});
    chamadas.push_back({"ConfiguraCamposNF", [] { ConfiguraCamposNF(nullptr); }});
    std::set<std::string> nomes = robust::Nomes(chamadas);
    nomes.insert("VersaoBiblioteca");
    EXPECT_EQ(robust::ExportsFiskal32(), nomes) << "every export is tried";
    EXPECT_EQ(std::vector<std::string>{}, robust::SemEsperar(chamadas));
}

TEST_F(RobustFiskal32, NamesAndBuffersTakeHostileArguments) {
    for (const Hostil& h : Hostis()) {
        std::string t = h.texto;
        char* p = h.nulo ? nullptr : &t[0];
        SetUp();
        EXPECT_EQ(10, IniciaImpressora(p)) << h.nome;
        EXPECT_FALSE(fake::IsOpen()) << h.nome;
        EXPECT_EQ(9, FinalizaImpressora()) << h.nome;
        Abre();
        EXPECT_EQ(8, IniciaImpressora(p)) << h.nome;
        EXPECT_EQ(18, ConfiguraCamposNF(p)) << h.nome;
        EXPECT_EQ(18, ImprimeCheque(p, p, p, p, p, p, INT_MIN)) << h.nome;
        EXPECT_TRUE(fake::Writes().empty()) << h.nome;
        EXPECT_EQ(0, FinalizaImpressora()) << h.nome;
    }
    // A null buffer for the version is refused quietly, not written through.
    EXPECT_EQ(0, VersaoBiblioteca(nullptr));
    char versao[32];
    std::memset(versao, 'x', sizeof versao);
    EXPECT_EQ(0, VersaoBiblioteca(versao));
    EXPECT_EQ(std::string("3.00 - 32 bits") + '\0' + std::string(17, 'x'),
              std::string(versao, sizeof versao));
    // LeRegistradores with status 0 and no place for the register.
    Abre();
    fake::ReplyWith(std::string(1, '\0') + std::string(21, '9'));
    EXPECT_EQ(0, LeRegistradores(S("01"), nullptr));
}

struct Falha {
    const char* caso;
    std::function<void()> prepara; // the printer's or the line's misbehaviour
    bool registrador;              // LeRegistradores instead of StatusImpressora
    int resultado;
    uint64_t maxMs;    // virtual time the call may take
    bool envia = true; // whether the frame reaches the line
};

// Each fault on the line gives its documented result within the command's
// time-out, leaves both queues purged, and the next command works.
TEST_F(RobustFiskal32, FaultsOnTheLineGiveTheirResultAndLeaveTheNextCommandAlone) {
    const std::string reg = std::string(1, '\0') + "000000000000000012345";
    auto bytes = [](const std::string& s, uint64_t passo) {
        fake::OnWrite([s, passo](const std::string&) {
            for (size_t i = 0; i < s.size(); i++)
                fake::DeliverAt(s.substr(i, 1), fake::NowMs() + 1 + i * passo);
            fake::OnWrite(nullptr);
        });
    };
    const std::vector<Falha> falhas = {
        {"silent printer", [] { fake::OnWrite(nullptr); }, false, 6, 15010},
        {"reply after the time-out", [] { fake::ReplyWith("\x41", 15500); }, false, 6, 15010},
        {"reply within the time-out", [] { fake::ReplyWith("\x41", 13000); }, false, 0x41, 13100},
        {"garbage",
         [] {
             fake::ReplyWith("\xFF\x1B"
                             "f23garbage\x03\x80",
                             0);
         },
         false, -1, 100},
        {"short register reply", [&] { fake::ReplyWith(reg.substr(0, 10), 5); }, true, 12, 1200},
        {"overlong reply", [] { fake::ReplyWith("\x41" + std::string(300, '#'), 5); }, false, 0x41,
         100},
        {"register reply in single bytes", [&] { bytes(reg, 20); }, true, 0, 600},
        {"single bytes slower than the line allows", [&] { bytes(reg, 100); }, true, 12, 1200},
        {"CTS holding", [] { fake::SetCtsHold(true); }, false, 2, 0, false},
        {"write fails with a framing error",
         [] { fake::FailNext("WriteFile", 1, ERROR_GEN_FAILURE, CE_FRAME); }, false, 12, 10, false},
        {"read fails with an overrun",
         [] {
             fake::ReplyWith("\x41");
             fake::FailNext("ReadFile", 1, ERROR_GEN_FAILURE, CE_OVERRUN);
         },
         false, 12, 100},
        {"line errors on a good exchange",
         [] {
             fake::ReplyWith("\x41");
             fake::AddLineErrors(CE_FRAME | CE_BREAK);
         },
         false, 0x41, 100},
        {"purge fails",
         [] {
             fake::ReplyWith("\x41");
             fake::FailNext("PurgeComm");
         },
         false, 0x41, 100},
    };
    for (const Falha& f : falhas) {
        SetUp();
        Abre();
        f.prepara();
        char valor[32];
        std::memset(valor, 'x', sizeof valor);
        const uint64_t t0 = fake::NowMs();
        const int r = f.registrador ? LeRegistradores(S("01"), valor) : StatusImpressora();
        EXPECT_EQ(f.resultado, r) << f.caso;
        EXPECT_LE(fake::NowMs() - t0, f.maxMs) << f.caso;
        EXPECT_EQ(f.envia ? 1u : 0u, fake::Writes().size()) << f.caso;
        if (f.registrador) {
            std::string esperado(32, 'x');
            if (r == 0) esperado.replace(0, 22, reg.substr(1) + '\0');
            EXPECT_EQ(esperado, std::string(valor, sizeof valor)) << f.caso;
        }
        if (r == 2 || r == 6 || r == 12) { // a failed exchange purges both queues
            std::vector<long long> purgas;
            for (auto& c : fake::Calls())
                if (c.fn == "PurgeComm") purgas.push_back(c.args[0]);
            ASSERT_GE(purgas.size(), 2u) << f.caso;
            EXPECT_EQ(PURGE_TXCLEAR, purgas[purgas.size() - 2]) << f.caso;
            EXPECT_EQ(PURGE_RXCLEAR, purgas.back()) << f.caso;
        }
        fake::SetCtsHold(false);
        ProximoNormal(f.caso);
    }
}

} // namespace
