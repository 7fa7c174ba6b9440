// Every frame builder of fiskal32 fed arbitrary argument strings: each call
// writes exactly one frame, of its command's fixed length, whose fields hold
// what the field rules make of the arguments (cut by the emulator's tables),
// and returns the status byte or the documented code for the reply given.
// AddressSanitizer watches the frame buffer itself.
//
// Input: records of
//   command byte (index into kComandos; bit 7: a byte of null flags follows),
//   reply length byte (255: no reply; else 1 to 32 bytes) and the reply's bytes,
//   the command's argument strings, each ended by NUL (ints as decimal
//   text, characters as the string's first byte).
#include <string.h>

#include <vector>

#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"
#include "calls_linked.h"
#include "fuzz_util.h"

using robust::Arg;

namespace {

char g_valor[32]; // LeRegistradores' output, with room to see an overrun
std::string g_layout;

void Abre() {
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
}

const robust::Fiskal32Api kApi = robust::LigaFiskal32();
const auto& kComandos = robust::ComandosFiskal32();

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_layout = fuzz::Arquivo("layout.ini");
    fuzz::Grava(g_layout, robust::LayoutCheque());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Entrada e(data, size);
    fake::Reset();
    dll_Serial.Finaliza();
    dll_Serial.GetErro(nullptr);
    dll_fIni = 0;
    memset(dll_Buffer, 0, sizeof dll_Buffer);
    Abre();
    bool aberta = true;
    for (int n = 0; n < 8 && !e.Fim(); n++) {
        const uint8_t b = e.Byte();
        if ((b & 0x7F) >= kComandos.size()) { // closes or reopens the port
            if (aberta)
                FUZZ_CHECK(FinalizaImpressora() == 0, "close");
            else
                Abre();
            aberta = !aberta;
            continue;
        }
        const auto& cmd = kComandos[(b & 0x7F)];
        robust::Chamada c;
        c.arquivo = g_layout;
        c.saida = g_valor;
        if (b & 0x80) c.nulos = e.Byte();
        // 255: a silent printer (the time-out runs on the virtual clock).
        const uint8_t tr = e.Byte();
        std::string resposta = e.Bytes(tr == 255 ? 0 : tr % 32 + 1);
        if (tr != 255) resposta.resize(tr % 32 + 1, '\0');
        for (int i = 0; i < cmd.slots; i++)
            c.slots.push_back(e.Texto());
        memset(g_valor, 'x', sizeof g_valor);
        fake::ClearCalls();
        fake::ReplyWith(resposta);
        const int r = cmd.chama(kApi, c);
        const auto w = fake::Writes();

        // ImprimeCheque stops on its layout before the line: an unknown bank.
        if (std::string(cmd.nome) == "ImprimeCheque") {
            const std::string banco = c.Nulo(4) ? "" : c.Slot(4);
            if (!robust::PosicoesCheque(banco, &c.args)) {
                FUZZ_CHECK(r == 11 && w.empty(), "ImprimeCheque for bank \"%s\": %d, %zu writes",
                           banco.c_str(), r, w.size());
                continue;
            }
        }
        if (!aberta) {
            FUZZ_CHECK(r == 9 && w.empty(), "%s with the port closed: %d, %zu writes", cmd.nome, r,
                       w.size());
            continue;
        }
        FUZZ_CHECK(w.size() == 1, "%s wrote %zu frames", cmd.nome, w.size());
        const std::string erro =
            robust::CheckFrame(ecfemu::Model::Fiskal32, cmd.nome, c.args, w[0]);
        FUZZ_CHECK(erro.empty(), "%s", erro.c_str());

        const int esperado = resposta.empty()                         ? 6
                             : resposta.size() < (size_t)cmd.resposta ? 12
                                                                      : (signed char)resposta[0];
        FUZZ_CHECK(r == esperado, "%s with the reply %s returned %d, expected %d", cmd.nome,
                   fake::Hex(resposta).c_str(), r, esperado);
        if (cmd.resposta == 22) {
            std::string v(32, 'x');
            if (esperado == 0) {
                std::string reg = resposta.substr(1, 21);
                reg = reg.substr(0, reg.find('\0'));
                v.replace(0, 22, reg + std::string(22 - reg.size(), '\0'));
            }
            FUZZ_CHECK(std::string(g_valor, sizeof g_valor) == v,
                       "LeRegistradores' valor is %s, expected %s",
                       fake::Hex(g_valor, sizeof g_valor).c_str(), fake::Hex(v).c_str());
        }
    }
    if (aberta) FinalizaImpressora();
    return 0;
}
