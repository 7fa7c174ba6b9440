// The exports of both libraries as tables of calls, for the fuzz targets, the
// robustness tests and the endurance run alike: each command export is a row
// that takes its arguments from argument slots (texts, or the first byte of
// a text for a char, or a decimal text for an int) and records them under
// the names the printer's tables give their fields, so that the frame can be
// checked with CheckFrame.
//
// The function pointers come from the library linked in (LigaFiskal32 /
// LigaEcfif32, in calls_linked.h) or from a .so opened with dlopen
// (Carrega). The two libraries export the same names, so nothing here
// includes their headers.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "exports.g.h"
#include "frame_check.h"

namespace robust {

// The exports and their C parameter types, from the API description.
#define ROBUST_FISKAL32_EXPORTS(X) ECF_FISKAL32_EXPORTS(X)
#define ROBUST_ECFIF32_EXPORTS(X) ECF_ECFIF32_EXPORTS(X)

#define ROBUST_CAMPO(nome, args) int(*nome) args = nullptr;
struct Fiskal32Api {
    ROBUST_FISKAL32_EXPORTS(ROBUST_CAMPO)
};
struct Ecfif32Api {
    ROBUST_ECFIF32_EXPORTS(ROBUST_CAMPO)
    char* (*VersaoBiblioteca)(char*) = nullptr;
};
#undef ROBUST_CAMPO

// Fills `api` from a library opened with dlopen; false when a name is missing.
inline bool Carrega(void* so, Fiskal32Api* api) {
#define ROBUST_DLSYM(nome, args)                                                                   \
    if (!(api->nome = (int(*) args)dlsym(so, #nome))) return false;
    ROBUST_FISKAL32_EXPORTS(ROBUST_DLSYM)
    return true;
}
inline bool Carrega(void* so, Ecfif32Api* api) {
    ROBUST_ECFIF32_EXPORTS(ROBUST_DLSYM)
#undef ROBUST_DLSYM
    api->VersaoBiblioteca = (char* (*)(char*))dlsym(so, "VersaoBiblioteca");
    return api->VersaoBiblioteca != nullptr;
}

// A cheque layout that every user of ImprimeCheque below writes to a file:
// bank "001" and, behind a header with blanks around it, bank "abc".
inline const char* LayoutCheque() {
    return "[001]\n"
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
}

// The positions LayoutCheque gives bank `banco` (case-insensitive), by the
// printer's field names; false for a bank it does not have.
inline bool PosicoesCheque(std::string banco, std::vector<Arg>* out) {
    for (char& c : banco)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    static const char* const kNomes[] = {
        "valor_col",    "valor_lin",      "extenso1_col",   "extenso1_lin", "extenso2_col",
        "extenso2_lin", "favorecido_col", "favorecido_lin", "cidade_col",   "cidade_lin",
        "dia_col",      "mes_col",        "ano_col"};
    static const char* const k001[] = {"60", "02", "03", "07", "03", "08", "10",
                                       "05", "30", "11", "40", "45", "50"};
    static const char* const kAbc[] = {"07", "06", "12", "34", "56", "78", "04",
                                       "07", "01", "02", "00", "09", "99"};
    const char* const* v = banco == "001" ? k001 : banco == "abc" ? kAbc : nullptr;
    if (!v) return false;
    for (int i = 0; i < 13; i++)
        out->push_back(Text(kNomes[i], v[i]));
    return true;
}

// One call: its argument slots (filled by the caller before the call), which
// of them are null (bit i for slot i), the file it names where it takes one,
// and LeRegistradores' output buffer. After the call, `args` holds the
// arguments by field name.
struct Chamada {
    std::deque<std::string> slots; // stable addresses
    unsigned nulos = 0;
    std::string arquivo;   // ImprimeCheque's layout, LeituraMemFiscal's capture
    char* saida = nullptr; // LeRegistradores' valor
    std::vector<Arg> args;

    bool Nulo(int i) const { return (nulos >> i) & 1; }
    std::string Slot(int i) const { return i < (int)slots.size() ? slots[i] : std::string(); }
    char* S(int i, const char* nome) {
        while ((int)slots.size() <= i)
            slots.push_back("");
        if (Nulo(i)) {
            args.push_back(Null(nome));
            return nullptr;
        }
        args.push_back(Text(nome, slots[i]));
        return &slots[i][0];
    }
    int I(int i, const char* nome) {
        const int v = (int)std::strtoll(Slot(i).c_str(), nullptr, 10);
        args.push_back(Int(nome, v));
        return v;
    }
    char Ch(int i, const char* nome) {
        const std::string s = Slot(i);
        const char c = s.empty() ? 0 : s[0];
        args.push_back(Char(nome, c));
        return c;
    }
    // The first character of slot i as the library sees it (0 when null).
    char Modo(int i) const { return Nulo(i) || Slot(i).empty() ? 0 : Slot(i)[0]; }
    char* Arquivo() { return arquivo.empty() ? nullptr : &arquivo[0]; }
};

template <class Api> struct Comando {
    const char* nome;
    int slots;    // argument slots it takes
    int resposta; // reply bytes it awaits
    int (*chama)(const Api&, Chamada&);
};

// The fiskal32 command exports that build a frame from their arguments
// (ConfiguraCamposNF, whose frame comes from a file, apart).
inline const std::vector<Comando<Fiskal32Api>>& ComandosFiskal32() {
    using A = const Fiskal32Api&;
    using C = Chamada&;
    static const std::vector<Comando<Fiskal32Api>> t = {
        {"ImprimeCabecalho", 0, 1, [](A a, C) { return a.ImprimeCabecalho(); }},
        {"VendaItem", 7, 1,
         [](A a, C c) {
             return a.VendaItem(c.S(0, "codigo"), c.S(1, "descr"), c.S(2, "qtd"), c.S(3, "preco"),
                                c.S(4, "st"), c.S(5, "un"), c.S(6, "form"));
         }},
        {"CancelaItem", 2, 1,
         [](A a, C c) { return a.CancelaItem(c.S(0, "descr"), c.S(1, "trans")); }},
        {"DescontoItem", 3, 1,
         [](A a, C c) { return a.DescontoItem(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
        {"Pagamento", 2, 1, [](A a, C c) { return a.Pagamento(c.S(0, "descr"), c.S(1, "valor")); }},
        {"FinalizaVenda", 2, 1,
         [](A a, C c) { return a.FinalizaVenda(c.S(0, "byte"), c.S(1, "oper")); }},
        {"ImprimeLinhaNFiscal", 1, 1,
         [](A a, C c) { return a.ImprimeLinhaNFiscal(c.S(0, "texto")); }},
        {"CancelaVenda", 1, 1, [](A a, C c) { return a.CancelaVenda(c.S(0, "oper")); }},
        {"CancelaCupom", 1, 1, [](A a, C c) { return a.CancelaCupom(c.S(0, "oper")); }},
        {"AcrescSubTotal", 3, 1,
         [](A a, C c) { return a.AcrescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
        {"DescSubTotal", 3, 1,
         [](A a, C c) { return a.DescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
        {"IniciaXZ", 1, 1, [](A a, C c) { return a.IniciaXZ(c.S(0, "t")); }},
        {"FinalizaXZ", 1, 1, [](A a, C c) { return a.FinalizaXZ(c.S(0, "oper")); }},
        {"CarregaTabAliq", 2, 1,
         [](A a, C c) { return a.CarregaTabAliq(c.S(0, "aliq"), c.S(1, "valor")); }},
        {"CarregaCliche", 8, 1,
         [](A a, C c) {
             return a.CarregaCliche(c.Ch(0, "vasil"), c.S(1, "linha1"), c.S(2, "linha2"),
                                    c.S(3, "linha3"), c.S(4, "loja"), c.S(5, "seq"), c.S(6, "cgc"),
                                    c.S(7, "ie"));
         }},
        {"LeituraMemFiscal", 5, 1,
         [](A a, C c) {
             return a.LeituraMemFiscal(c.S(0, "tipo"), c.S(1, "datain"), c.S(2, "dataf"),
                                       c.S(3, "redin"), c.S(4, "redfin"));
         }},
        {"MensagemPromocional", 2, 1,
         [](A a, C c) { return a.MensagemPromocional(c.S(0, "atrib"), c.S(1, "texto")); }},
        {"ProgramaRelogio", 3, 1,
         [](A a, C c) {
             return a.ProgramaRelogio(c.Ch(0, "tipo"), c.S(1, "data"), c.S(2, "hora"));
         }},
        {"AbreGaveta", 0, 1, [](A a, C) { return a.AbreGaveta(); }},
        {"AvancoLinha", 2, 1,
         [](A a, C c) { return a.AvancoLinha(c.I(0, "estacao_arg"), c.I(1, "linhas")); }},
        {"IniciaCupomNFiscal", 0, 1, [](A a, C) { return a.IniciaCupomNFiscal(); }},
        {"FimCupomNFiscal", 0, 1, [](A a, C) { return a.FimCupomNFiscal(); }},
        {"StatusImpressora", 0, 1, [](A a, C) { return a.StatusImpressora(); }},
        {"LeRegistradores", 1, 22,
         [](A a, C c) { return a.LeRegistradores(c.S(0, "regist"), c.saida); }},
        {"AutenticaDocumento", 1, 1,
         [](A a, C c) { return a.AutenticaDocumento(c.S(0, "linha")); }},
        {"LeituraSensor", 1, 1, [](A a, C c) { return a.LeituraSensor(c.Ch(0, "sensor")); }},
        {"IdentificaComprador", 5, 1,
         [](A a, C c) {
             return a.IdentificaComprador(c.S(0, "nome"), c.S(1, "tipo"), c.S(2, "cpfcgc"),
                                          c.S(3, "linha1"), c.S(4, "linha2"));
         }},
        {"CupomStub", 1, 1, [](A a, C c) { return a.CupomStub(c.S(0, "oper")); }},
        {"SimboloMoeda", 1, 1, [](A a, C c) { return a.SimboloMoeda(c.S(0, "simbmoeda")); }},
        {"ConfiguraCabRodape", 1, 1,
         [](A a, C c) { return a.ConfiguraCabRodape(c.Ch(0, "flag")); }},
        {"NomeMoeda", 2, 1,
         [](A a, C c) { return a.NomeMoeda(c.S(0, "singular"), c.S(1, "plural")); }},
        {"NaturezaOperacao", 1, 1,
         [](A a, C c) { return a.NaturezaOperacao(c.S(0, "descricao")); }},
        {"IdentificaCompradorNF", 1, 1,
         [](A a, C c) { return a.IdentificaCompradorNF(c.S(0, "texto")); }},
        {"ConfiguraDocFiscal", 1, 1, [](A a, C c) { return a.ConfiguraDocFiscal(c.I(0, "tipo")); }},
        {"EspacamentoLinhas", 1, 1,
         [](A a, C c) { return a.EspacamentoLinhas(c.I(0, "tipoespac")); }},
        {"ImprimeCheque", 6, 1,
         [](A a, C c) {
             const int esp = c.I(5, "espacamento_int");
             char e[16];
             std::snprintf(e, sizeof e, "%03d", esp);
             c.args.push_back(Text("espacamento", std::string(e, 3)));
             return a.ImprimeCheque(c.Arquivo(), c.S(0, "valor"), c.S(1, "favorecido"),
                                    c.S(2, "cidade"), c.S(3, "datacheque"), c.S(4, "banco"), esp);
         }},
    };
    return t;
}

// The 33 command exports of ecfif32.
inline const std::vector<Comando<Ecfif32Api>>& ComandosEcfif32() {
    using A = const Ecfif32Api&;
    using C = Chamada&;
    static const std::vector<Comando<Ecfif32Api>> t = {
        {"ImprimeCabecalho", 0, 1, [](A a, C) { return a.ImprimeCabecalho(); }},
        {"VendaItem", 7, 1,
         [](A a, C c) {
             return a.VendaItem(c.S(0, "codigo"), c.S(1, "descr"), c.S(2, "qtd"), c.S(3, "preco"),
                                c.S(4, "st"), c.S(5, "un"), c.S(6, "form"));
         }},
        {"CancelaItem", 2, 1,
         [](A a, C c) { return a.CancelaItem(c.S(0, "descr"), c.S(1, "trans")); }},
        {"DescontoItem", 3, 1,
         [](A a, C c) { return a.DescontoItem(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
        {"Pagamento", 4, 1,
         [](A a, C c) {
             return a.Pagamento(c.S(0, "codigo"), c.S(1, "descr"), c.S(2, "valor"), c.S(3, "c"));
         }},
        {"FechaCupom", 1, 1, [](A a, C c) { return a.FechaCupom(c.S(0, "oper")); }},
        {"ImprimeLinhaNFiscal", 1, 1,
         [](A a, C c) { return a.ImprimeLinhaNFiscal(c.S(0, "texto")); }},
        {"CancelaVenda", 1, 1, [](A a, C c) { return a.CancelaVenda(c.S(0, "oper")); }},
        {"CancelaCupom", 2, 1,
         [](A a, C c) { return a.CancelaCupom(c.S(0, "c"), c.S(1, "oper")); }},
        {"AcrescSubTotal", 3, 1,
         [](A a, C c) { return a.AcrescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
        {"DescSubTotal", 3, 1,
         [](A a, C c) { return a.DescSubTotal(c.S(0, "c"), c.S(1, "descr"), c.S(2, "valor")); }},
        {"IniciaXZ", 1, 1, [](A a, C c) { return a.IniciaXZ(c.S(0, "t")); }},
        {"FinalizaXZ", 1, 1, [](A a, C c) { return a.FinalizaXZ(c.S(0, "oper")); }},
        {"CarregaTabAliq", 2, 1,
         [](A a, C c) { return a.CarregaTabAliq(c.S(0, "aliq"), c.S(1, "valor")); }},
        {"CarregaCliche", 9, 1,
         [](A a, C c) {
             return a.CarregaCliche(c.S(0, "vasil"), c.S(1, "linha1"), c.S(2, "linha2"),
                                    c.S(3, "linha3"), c.S(4, "loja"), c.S(5, "seq"), c.S(6, "cgc"),
                                    c.S(7, "ie"), c.S(8, "c"));
         }},
        {"LeituraMemFiscal", 3, 1,
         [](A a, C c) {
             // Another mode sends NULs in the range fields (the library's choice).
             const char m = c.Modo(0);
             if (m < '0' || m > '3') c.args.push_back(Text("faixa", std::string(20, '\0')));
             return a.LeituraMemFiscal(c.S(0, "tipo"), c.S(1, "inicio"), c.S(2, "fim"),
                                       c.Arquivo());
         }},
        {"MensagemPromocional", 2, 1,
         [](A a, C c) { return a.MensagemPromocional(c.S(0, "atrib"), c.S(1, "texto")); }},
        {"ProgramaRelogio", 3, 1,
         [](A a, C c) {
             const char m = c.Modo(0);
             if (m < '0' || m > '2') c.args.push_back(Text("dados", std::string(12, '\0')));
             return a.ProgramaRelogio(c.S(0, "tipo"), c.S(1, "data"), c.S(2, "hora"));
         }},
        {"AbreGaveta", 0, 1, [](A a, C) { return a.AbreGaveta(); }},
        {"AvancoLinha", 1, 1, [](A a, C c) { return a.AvancoLinha(c.S(0, "linhas")); }},
        {"StatusImpressora", 0, 1, [](A a, C) { return a.StatusImpressora(); }},
        {"LeRegistradores", 1, 22,
         [](A a, C c) { return a.LeRegistradores(c.S(0, "regist"), c.saida); }},
        {"AutenticaDocumento", 0, 1, [](A a, C) { return a.AutenticaDocumento(); }},
        {"LeituraSensor", 1, 1, [](A a, C c) { return a.LeituraSensor(c.S(0, "sensor")); }},
        {"IdentificaComprador", 5, 1,
         [](A a, C c) {
             return a.IdentificaComprador(c.S(0, "nome"), c.S(1, "tipo"), c.S(2, "cpfcgc"),
                                          c.S(3, "linha1"), c.S(4, "linha2"));
         }},
        {"CupomStub", 1, 1, [](A a, C c) { return a.CupomStub(c.S(0, "oper")); }},
        {"SimboloMoeda", 1, 1, [](A a, C c) { return a.SimboloMoeda(c.S(0, "simbmoeda")); }},
        {"Comando39", 2, 1,
         [](A a, C c) { return a.Comando39(c.S(0, "campo1"), c.S(1, "campo2")); }},
        {"Comando40", 2, 1,
         [](A a, C c) { return a.Comando40(c.S(0, "campo1"), c.S(1, "campo2")); }},
        {"Comando41", 3, 1,
         [](A a, C c) {
             return a.Comando41(c.S(0, "campo1"), c.S(1, "campo2"), c.S(2, "campo3"));
         }},
        {"Comando44", 2, 1,
         [](A a, C c) { return a.Comando44(c.S(0, "campo1"), c.S(1, "campo2")); }},
        {"Comando46", 3, 1,
         [](A a, C c) {
             return a.Comando46(c.S(0, "campo1"), c.S(1, "campo2"), c.S(2, "campo3"));
         }},
        {"Comando48", 1, 1, [](A a, C c) { return a.Comando48(c.S(0, "campo1")); }},
    };
    return t;
}

// Whether LeituraMemFiscal with this call captures (modes 2 and 3).
inline bool Captura(const Chamada& c) {
    return c.Modo(0) == '2' || c.Modo(0) == '3';
}

} // namespace robust
