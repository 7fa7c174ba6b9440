// Every frame builder of fiskal32 fed arbitrary argument strings: each call
// writes exactly one frame, of its command's fixed length, whose fields hold
// what the field rules make of the arguments (cut by the emulator's tables),
// and returns the status byte or the documented code for the reply given.
// AddressSanitizer watches the frame buffer itself.
//
// Input: records of
//   command byte (index into kComandos; bit 7: a byte of null flags follows),
//   reply length byte and the reply's bytes,
//   the command's argument strings, each ended by NUL (ints as decimal
//   text, characters as the string's first byte).
#include <string.h>

#include <deque>
#include <vector>

#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"
#include "frame_check.h"
#include "fuzz_util.h"

using robust::Arg;

namespace {

const std::string kLayout = "[001]\n"
                            "Favorecido=10,5\n"
                            "Extenso=3,7,3,8\n"
                            "Valor=60,2\n"
                            "Data=40,45,50\n"
                            "Cidade=30,11\n"
                            "  [abc]  ; blanks around the header\n"
                            "Cidade = 1 , 2\n"
                            "Data=0,9,99\n"
                            "Valor=7,6\n"
                            "Extenso=12,34,56,78\n"
                            "Favorecido=-4,7\n";

// Positions the layout gives each bank, by the printer's field names.
std::vector<Arg> Posicoes(const std::string& banco) {
    auto P = [](const char* n, const char* v) { return robust::Text(n, v); };
    if (banco == "001")
        return {P("valor_col", "60"),      P("valor_lin", "02"),      P("extenso1_col", "03"),
                P("extenso1_lin", "07"),   P("extenso2_col", "03"),   P("extenso2_lin", "08"),
                P("favorecido_col", "10"), P("favorecido_lin", "05"), P("cidade_col", "30"),
                P("cidade_lin", "11"),     P("dia_col", "40"),        P("mes_col", "45"),
                P("ano_col", "50")};
    return {P("valor_col", "07"),      P("valor_lin", "06"),      P("extenso1_col", "12"),
            P("extenso1_lin", "34"),   P("extenso2_col", "56"),   P("extenso2_lin", "78"),
            P("favorecido_col", "04"), P("favorecido_lin", "07"), P("cidade_col", "01"),
            P("cidade_lin", "02"),     P("dia_col", "00"),        P("mes_col", "09"),
            P("ano_col", "99")};
}

std::string Minusculas(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

// One call: its argument slots, read from the input before the call, and
// the arguments as the frame check wants them.
struct Chamada {
    std::deque<std::string> slots; // stable addresses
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
    int I(int i, const char* nome) {
        const int v = (int)strtoll(slots[i].c_str(), nullptr, 10);
        args.push_back(robust::Int(nome, v));
        return v;
    }
    char Ch(int i, const char* nome) {
        const char c = slots[i].empty() ? 0 : slots[i][0];
        args.push_back(robust::Char(nome, c));
        return c;
    }
};

struct Comando {
    const char* nome;
    int slots;
    int resposta; // reply bytes awaited
    int (*chama)(Chamada&);
};

char g_valor[32]; // LeRegistradores' output, with room to see an overrun
std::string g_layout;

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
    {"Pagamento", 2, 1, [](Chamada& c) { return Pagamento(c.S(0, "descr"), c.S(1, "valor")); }},
    {"FinalizaVenda", 2, 1,
     [](Chamada& c) { return FinalizaVenda(c.S(0, "byte"), c.S(1, "oper")); }},
    {"ImprimeLinhaNFiscal", 1, 1, [](Chamada& c) { return ImprimeLinhaNFiscal(c.S(0, "texto")); }},
    {"CancelaVenda", 1, 1, [](Chamada& c) { return CancelaVenda(c.S(0, "oper")); }},
    {"CancelaCupom", 1, 1, [](Chamada& c) { return CancelaCupom(c.S(0, "oper")); }},
    {"AcrescSubTotal", 3, 1,
     [](Chamada& c) { return AcrescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
    {"DescSubTotal", 3, 1,
     [](Chamada& c) { return DescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
    {"IniciaXZ", 1, 1, [](Chamada& c) { return IniciaXZ(c.S(0, "t")); }},
    {"FinalizaXZ", 1, 1, [](Chamada& c) { return FinalizaXZ(c.S(0, "oper")); }},
    {"CarregaTabAliq", 2, 1,
     [](Chamada& c) { return CarregaTabAliq(c.S(0, "aliq"), c.S(1, "valor")); }},
    {"CarregaCliche", 8, 1,
     [](Chamada& c) {
         return CarregaCliche(c.Ch(0, "vasil"), c.S(1, "linha1"), c.S(2, "linha2"),
                              c.S(3, "linha3"), c.S(4, "loja"), c.S(5, "seq"), c.S(6, "cgc"),
                              c.S(7, "ie"));
     }},
    {"LeituraMemFiscal", 5, 1,
     [](Chamada& c) {
         return LeituraMemFiscal(c.S(0, "tipo"), c.S(1, "datain"), c.S(2, "dataf"), c.S(3, "redin"),
                                 c.S(4, "redfin"));
     }},
    {"MensagemPromocional", 2, 1,
     [](Chamada& c) { return MensagemPromocional(c.S(0, "atrib"), c.S(1, "texto")); }},
    {"ProgramaRelogio", 3, 1,
     [](Chamada& c) { return ProgramaRelogio(c.Ch(0, "tipo"), c.S(1, "data"), c.S(2, "hora")); }},
    {"AbreGaveta", 0, 1, [](Chamada&) { return AbreGaveta(); }},
    {"AvancoLinha", 2, 1,
     [](Chamada& c) { return AvancoLinha(c.I(0, "estacao_arg"), c.I(1, "linhas")); }},
    {"IniciaCupomNFiscal", 0, 1, [](Chamada&) { return IniciaCupomNFiscal(); }},
    {"FimCupomNFiscal", 0, 1, [](Chamada&) { return FimCupomNFiscal(); }},
    {"StatusImpressora", 0, 1, [](Chamada&) { return StatusImpressora(); }},
    {"LeRegistradores", 1, 22,
     [](Chamada& c) { return LeRegistradores(c.S(0, "regist"), g_valor); }},
    {"AutenticaDocumento", 1, 1, [](Chamada& c) { return AutenticaDocumento(c.S(0, "linha")); }},
    {"LeituraSensor", 1, 1, [](Chamada& c) { return LeituraSensor(c.Ch(0, "sensor")); }},
    {"IdentificaComprador", 5, 1,
     [](Chamada& c) {
         return IdentificaComprador(c.S(0, "nome"), c.S(1, "tipo"), c.S(2, "cpfcgc"),
                                    c.S(3, "linha1"), c.S(4, "linha2"));
     }},
    {"CupomStub", 1, 1, [](Chamada& c) { return CupomStub(c.S(0, "oper")); }},
    {"SimboloMoeda", 1, 1, [](Chamada& c) { return SimboloMoeda(c.S(0, "simbmoeda")); }},
    {"ConfiguraCabRodape", 1, 1, [](Chamada& c) { return ConfiguraCabRodape(c.Ch(0, "flag")); }},
    {"NomeMoeda", 2, 1, [](Chamada& c) { return NomeMoeda(c.S(0, "singular"), c.S(1, "plural")); }},
    {"NaturezaOperacao", 1, 1, [](Chamada& c) { return NaturezaOperacao(c.S(0, "descricao")); }},
    {"IdentificaCompradorNF", 1, 1,
     [](Chamada& c) { return IdentificaCompradorNF(c.S(0, "texto")); }},
    {"ConfiguraDocFiscal", 1, 1, [](Chamada& c) { return ConfiguraDocFiscal(c.I(0, "tipo")); }},
    {"EspacamentoLinhas", 1, 1, [](Chamada& c) { return EspacamentoLinhas(c.I(0, "tipoespac")); }},
    {"ImprimeCheque", 6, 1,
     [](Chamada& c) {
         const int esp = c.I(5, "espacamento_int");
         char e[16];
         snprintf(e, sizeof e, "%03d", esp);
         c.args.push_back(robust::Text("espacamento", std::string(e, 3)));
         return ImprimeCheque(fuzz::C(g_layout), c.S(0, "valor"), c.S(1, "favorecido"),
                              c.S(2, "cidade"), c.S(3, "datacheque"), c.S(4, "banco"), esp);
     }},
};
const int kN = (int)(sizeof kComandos / sizeof kComandos[0]);

void Abre() {
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_layout = fuzz::Arquivo("layout.ini");
    fuzz::Grava(g_layout, kLayout);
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

        // ImprimeCheque stops on its layout before the line: an unknown bank.
        if (std::string(cmd.nome) == "ImprimeCheque") {
            const Arg* a = nullptr;
            for (const Arg& x : c.args)
                if (x.name == "banco") a = &x;
            const std::string banco = Minusculas(a->text);
            const bool conhecido = !a->null && (banco == "001" || banco == "abc");
            if (!conhecido) {
                FUZZ_CHECK(r == 11 && w.empty(), "ImprimeCheque for bank \"%s\": %d, %zu writes",
                           banco.c_str(), r, w.size());
                continue;
            }
            for (const Arg& a : Posicoes(banco))
                c.args.push_back(a);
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
