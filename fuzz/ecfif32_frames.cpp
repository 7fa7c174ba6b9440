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
//   reply length byte and the reply's bytes,
//   the command's argument strings, each ended by NUL.
#include <string.h>

#include <deque>
#include <vector>

#include "dll.h"
#include "ecfif32.h"
#include "fakeport.h"
#include "frame_check.h"
#include "fuzz_util.h"

using robust::Arg;

namespace {

struct Chamada {
    std::deque<std::string> slots;
    uint8_t nulos = 0;
    std::vector<Arg> args;

    char* S(int i, const char* nome) {
        if (nulos >> (i % 8) & 1) {
            args.push_back(robust::Null(nome));
            return nullptr;
        }
        args.push_back(robust::Text(nome, slots[i]));
        return &slots[i][0];
    }
    char Modo(int i) const { return (nulos >> i & 1) || slots[i].empty() ? 0 : slots[i][0]; }
};

struct Comando {
    const char* nome;
    int slots;
    int resposta;
    int (*chama)(Chamada&);
};

char g_valor[32];
std::string g_captura;

const Comando kComandos[] = {
    {"ImprimeCabecalho", 0, 1, [](Chamada&) { return ImprimeCabecalho(); }},
    {"VendaItem", 7, 1,
     [](Chamada& c) {
         return VendaItem(c.S(0, "codigo"), c.S(1, "descr"), c.S(2, "qtd"), c.S(3, "preco"),
                          c.S(4, "st"), c.S(5, "un"), c.S(6, "form"));
     }},
    {"CancelaItem", 2, 1, [](Chamada& c) { return CancelaItem(c.S(0, "descr"), c.S(1, "trans")); }},
    {"DescontoItem", 3, 1,
     [](Chamada& c) { return DescontoItem(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
    {"Pagamento", 4, 1,
     [](Chamada& c) {
         return Pagamento(c.S(0, "codigo"), c.S(1, "descr"), c.S(2, "valor"), c.S(3, "c"));
     }},
    {"FechaCupom", 1, 1, [](Chamada& c) { return FechaCupom(c.S(0, "oper")); }},
    {"ImprimeLinhaNFiscal", 1, 1, [](Chamada& c) { return ImprimeLinhaNFiscal(c.S(0, "texto")); }},
    {"CancelaVenda", 1, 1, [](Chamada& c) { return CancelaVenda(c.S(0, "oper")); }},
    {"CancelaCupom", 2, 1, [](Chamada& c) { return CancelaCupom(c.S(0, "c"), c.S(1, "oper")); }},
    {"AcrescSubTotal", 3, 1,
     [](Chamada& c) { return AcrescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
    {"DescSubTotal", 3, 1,
     [](Chamada& c) { return DescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
    {"IniciaXZ", 1, 1, [](Chamada& c) { return IniciaXZ(c.S(0, "t")); }},
    {"FinalizaXZ", 1, 1, [](Chamada& c) { return FinalizaXZ(c.S(0, "oper")); }},
    {"CarregaTabAliq", 2, 1,
     [](Chamada& c) { return CarregaTabAliq(c.S(0, "aliq"), c.S(1, "valor")); }},
    {"CarregaCliche", 9, 1,
     [](Chamada& c) {
         return CarregaCliche(c.S(0, "vasil"), c.S(1, "linha1"), c.S(2, "linha2"), c.S(3, "linha3"),
                              c.S(4, "loja"), c.S(5, "seq"), c.S(6, "cgc"), c.S(7, "ie"),
                              c.S(8, "c"));
     }},
    {"LeituraMemFiscal", 3, 1,
     [](Chamada& c) {
         const char m = c.Modo(0);
         if (m < '0' || m > '3') c.args.push_back(robust::Text("faixa", std::string(20, '\0')));
         return LeituraMemFiscal(c.S(0, "tipo"), c.S(1, "inicio"), c.S(2, "fim"),
                                 fuzz::C(g_captura));
     }},
    {"MensagemPromocional", 2, 1,
     [](Chamada& c) { return MensagemPromocional(c.S(0, "atrib"), c.S(1, "texto")); }},
    {"ProgramaRelogio", 3, 1,
     [](Chamada& c) {
         const char m = c.Modo(0);
         if (m < '0' || m > '2') c.args.push_back(robust::Text("dados", std::string(12, '\0')));
         return ProgramaRelogio(c.S(0, "tipo"), c.S(1, "data"), c.S(2, "hora"));
     }},
    {"AbreGaveta", 0, 1, [](Chamada&) { return AbreGaveta(); }},
    {"AvancoLinha", 1, 1, [](Chamada& c) { return AvancoLinha(c.S(0, "linhas")); }},
    {"StatusImpressora", 0, 1, [](Chamada&) { return StatusImpressora(); }},
    {"LeRegistradores", 1, 22,
     [](Chamada& c) {
         return LeRegistradores(c.S(0, "regist"), c.nulos & 0x80 ? nullptr : g_valor);
     }},
    {"AutenticaDocumento", 0, 1, [](Chamada&) { return AutenticaDocumento(); }},
    {"LeituraSensor", 1, 1, [](Chamada& c) { return LeituraSensor(c.S(0, "sensor")); }},
    {"IdentificaComprador", 5, 1,
     [](Chamada& c) {
         return IdentificaComprador(c.S(0, "nome"), c.S(1, "tipo"), c.S(2, "cpfcgc"),
                                    c.S(3, "linha1"), c.S(4, "linha2"));
     }},
    {"CupomStub", 1, 1, [](Chamada& c) { return CupomStub(c.S(0, "oper")); }},
    {"SimboloMoeda", 1, 1, [](Chamada& c) { return SimboloMoeda(c.S(0, "simbmoeda")); }},
    {"Comando39", 2, 1, [](Chamada& c) { return Comando39(c.S(0, "campo1"), c.S(1, "campo2")); }},
    {"Comando40", 2, 1, [](Chamada& c) { return Comando40(c.S(0, "campo1"), c.S(1, "campo2")); }},
    {"Comando41", 3, 1,
     [](Chamada& c) { return Comando41(c.S(0, "campo1"), c.S(1, "campo2"), c.S(2, "campo3")); }},
    {"Comando44", 2, 1, [](Chamada& c) { return Comando44(c.S(0, "campo1"), c.S(1, "campo2")); }},
    {"Comando46", 3, 1,
     [](Chamada& c) { return Comando46(c.S(0, "campo1"), c.S(1, "campo2"), c.S(2, "campo3")); }},
    {"Comando48", 1, 1, [](Chamada& c) { return Comando48(c.S(0, "campo1")); }},
};
const int kN = (int)(sizeof kComandos / sizeof kComandos[0]);

void Abre() {
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
}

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
        if ((b & 0x7F) >= kN) { // closes or reopens the port
            if (aberta)
                FUZZ_CHECK(FinalizaImpressora() == 0, "close");
            else
                Abre();
            aberta = !aberta;
            continue;
        }
        const Comando& cmd = kComandos[(b & 0x7F)];
        Chamada c;
        if (b & 0x80) c.nulos = e.Byte();
        const std::string resposta = e.Bytes(e.Byte());
        for (int i = 0; i < cmd.slots; i++)
            c.slots.push_back(e.Texto());
        memset(g_valor, 'x', sizeof g_valor);
        fake::ClearCalls();
        fake::ReplyWith(resposta);
        const int r = cmd.chama(c);
        const auto w = fake::Writes();
        const std::string nome = cmd.nome;
        // Modes 2 and 3 of the fiscal memory reading capture what follows
        // and return 33 whatever the exchange gave.
        const bool captura = nome == "LeituraMemFiscal" && (c.Modo(0) == '2' || c.Modo(0) == '3');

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
            if (esperado == 33 && !(c.nulos & 0x80))
                v.replace(0, 22, resposta.substr(1, 21) + '\0');
            FUZZ_CHECK(std::string(g_valor, sizeof g_valor) == v,
                       "LeRegistradores' valor is %s, expected %s",
                       fake::Hex(g_valor, sizeof g_valor).c_str(), fake::Hex(v).c_str());
        }
    }
    if (aberta) FinalizaImpressora();
    return 0;
}
