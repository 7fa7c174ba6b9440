// Every frame builder of ecfif32 fed arbitrary argument strings: each call
// writes exactly one frame, of its command's fixed length, with the trailer
// "00000" and fields that hold what the field rules make of the arguments
// (cut by the emulator's tables), and returns the status byte or the
// documented code for the reply given. AddressSanitizer watches dll_Comando
// and dll_Buffer themselves.
//
// Input: records of
//   command byte (index into kComandos; bit 7: a byte of null flags follows,
//   bit i for argument i, bit 7 for LeRegistradores' valor),
//   reply length byte (255: no reply; else 1 to 32 bytes) and the reply's bytes,
//   the command's argument strings, each ended by NUL.
#include <string.h>

#include <vector>

#include "dll.h"
#include "ecfif32.h"
#include "fakeport.h"
#include "calls_linked.h"
#include "fuzz_util.h"

using robust::Arg;

namespace {

char g_valor[32];
std::string g_captura;

void Abre() {
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
}

const robust::Ecfif32Api kApi = robust::LigaEcfif32();
const auto& kComandos = robust::ComandosEcfif32();

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_captura = fuzz::Arquivo("captura.txt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Entrada e(data, size);
    fake::Reset();
    dll_Serial.ZeraEstado();
    dll_fIni = 0;
    memset(dll_Comando, 0, sizeof dll_Comando);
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
        c.arquivo = g_captura;
        if (b & 0x80) c.nulos = e.Byte();
        c.saida = c.nulos & 0x80 ? nullptr : g_valor;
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
        const std::string nome = cmd.nome;
        // Modes 2 and 3 of the fiscal memory reading capture what follows
        // and return 33 whatever the exchange gave.
        const bool captura = nome == "LeituraMemFiscal" && robust::Captura(c);

        if (!aberta) {
            const int esperado = captura ? 33 : 2;
            FUZZ_CHECK(r == esperado && w.empty(), "%s with the port closed: %d, %zu writes",
                       cmd.nome, r, w.size());
            continue;
        }
        FUZZ_CHECK(w.size() == 1, "%s wrote %zu frames", cmd.nome, w.size());
        const std::string erro = robust::CheckFrame(ecfemu::Model::Ecfif32, nome, c.args, w[0]);
        FUZZ_CHECK(erro.empty(), "%s", erro.c_str());

        const int esperado = captura                                  ? 33
                             : resposta.size() < (size_t)cmd.resposta ? 10
                                                                      : (signed char)resposta[0];
        FUZZ_CHECK(r == esperado, "%s with the reply %s returned %d, expected %d", cmd.nome,
                   fake::Hex(resposta).c_str(), r, esperado);
        if (cmd.resposta == 22) {
            std::string v(32, 'x');
            if (esperado == 33 && c.saida) v.replace(0, 22, resposta.substr(1, 21) + '\0');
            FUZZ_CHECK(std::string(g_valor, sizeof g_valor) == v,
                       "LeRegistradores' valor is %s, expected %s",
                       fake::Hex(g_valor, sizeof g_valor).c_str(), fake::Hex(v).c_str());
        }
    }
    if (aberta) FinalizaImpressora();
    return 0;
}
