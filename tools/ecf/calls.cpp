/*
 * Describes the exports of the two driver libraries and calls them through raw function pointers.
 * Exports gives each library's table of names, parameter-type strings and parameter names.
 * FindExport looks an entry up, and UserArgs counts the parameters the caller supplies. Convert
 * turns the caller's texts into Arg values checked against the type string, and Invoke picks a
 * function-pointer type by matching that whole string. The usual order is FindExport, Convert,
 * then Invoke on the same Export, while Meaning dispatches a result code to the chosen library's
 * table.
 */
#include "calls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
// On Windows the exports use the __stdcall convention, so every function-pointer type in Invoke
// carries ECF_CALL; elsewhere it expands to nothing and the platform's default convention applies.
#define ECF_CALL __stdcall
#else
#define ECF_CALL
#endif

namespace ecf {

// The two result-code tables that Meaning chooses between.
std::string MeaningFiskal32(int result);
std::string MeaningEcfif32(int result);

// Both tables are function-local statics, built once on first use, so the returned references stay
// valid for the program's life; FindExport returns pointers into them.
const std::vector<Export>& Exports(Lib lib) {
    static const std::vector<Export> fiskal32 = {
        {"IniciaImpressora", "S", "com"},
        {"FinalizaImpressora", "", ""},
        {"ImprimeCabecalho", "", ""},
        {"VendaItem", "SSSSSSS", "codigo descr qtd preco st un form"},
        {"CancelaItem", "SS", "descr trans"},
        {"DescontoItem", "SSS", "c descr valor"},
        {"Pagamento", "SS", "descr valor"},
        {"FinalizaVenda", "SS", "byte oper"},
        {"ImprimeLinhaNFiscal", "S", "texto"},
        {"CancelaVenda", "S", "oper"},
        {"CancelaCupom", "S", "oper"},
        {"AcrescSubTotal", "SSS", "c descr valor"},
        {"DescSubTotal", "SSS", "c descr valor"},
        {"IniciaXZ", "S", "t"},
        {"FinalizaXZ", "S", "oper"},
        {"CarregaTabAliq", "SS", "aliq valor"},
        {"CarregaCliche", "CSSSSSSS", "vasil linha1 linha2 linha3 loja seq cgc ie"},
        {"LeituraMemFiscal", "SSSSS", "tipo datain dataf redin redfin"},
        {"MensagemPromocional", "SS", "atrib texto"},
        {"ProgramaRelogio", "CSS", "tipo data hora"},
        {"AbreGaveta", "", ""},
        {"AvancoLinha", "II", "estacao linhas"},
        {"IniciaCupomNFiscal", "", ""},
        {"FimCupomNFiscal", "", ""},
        {"StatusImpressora", "", ""},
        {"LeRegistradores", "SR", "regist"},
        {"AutenticaDocumento", "S", "linha"},
        {"LeituraSensor", "C", "sensor"},
        {"IdentificaComprador", "SSSSS", "nome tipo cpfcgc linha1 linha2"},
        {"CupomStub", "S", "oper"},
        {"SimboloMoeda", "S", "simbmoeda"},
        {"ConfiguraCabRodape", "C", "flag"},
        {"VersaoBiblioteca", "V", ""},
        {"NomeMoeda", "SS", "singular plural"},
        {"NaturezaOperacao", "S", "descricao"},
        {"IdentificaCompradorNF", "S", "texto"},
        {"ConfiguraDocFiscal", "I", "tipo"},
        {"ConfiguraCamposNF", "S", "nomearq"},
        {"EspacamentoLinhas", "I", "tipoespac"},
        {"ImprimeCheque", "SSSSSSI",
         "nomearq valor favorecido cidade datacheque banco espacamento"},
    };
    // Many names recur from the fiskal32 table with different signatures (Pagamento takes four
    // strings here and two there; CarregaCliche takes nine strings instead of a char and seven),
    // so an export must be looked up in the table of the library actually loaded.
    static const std::vector<Export> ecfif32 = {
        {"IniciaImpressora", "S", "com"},
        {"FinalizaImpressora", "", ""},
        {"VersaoBiblioteca", "V", ""},
        {"ImprimeCabecalho", "", ""},
        {"VendaItem", "SSSSSSS", "codigo descr qtd preco st un form"},
        {"CancelaItem", "SS", "descr trans"},
        {"DescontoItem", "SSS", "c descr valor"},
        {"Pagamento", "SSSS", "codigo descr valor c"},
        {"FechaCupom", "S", "oper"},
        {"ImprimeLinhaNFiscal", "S", "texto"},
        {"CancelaVenda", "S", "oper"},
        {"CancelaCupom", "SS", "c oper"},
        {"AcrescSubTotal", "SSS", "c descr valor"},
        {"DescSubTotal", "SSS", "c descr valor"},
        {"IniciaXZ", "S", "t"},
        {"FinalizaXZ", "S", "oper"},
        {"CarregaTabAliq", "SS", "aliq valor"},
        {"CarregaCliche", "SSSSSSSSS", "vasil linha1 linha2 linha3 loja seq cgc ie c"},
        {"LeituraMemFiscal", "SSSS", "tipo inicio fim nomearq"},
        {"MensagemPromocional", "SS", "atrib texto"},
        {"ProgramaRelogio", "SSS", "tipo data hora"},
        {"AbreGaveta", "", ""},
        {"AvancoLinha", "S", "linhas"},
        {"StatusImpressora", "", ""},
        {"LeRegistradores", "SR", "regist"},
        {"AutenticaDocumento", "", ""},
        {"LeituraSensor", "S", "sensor"},
        {"IdentificaComprador", "SSSSS", "nome tipo cpfcgc linha1 linha2"},
        {"CupomStub", "S", "oper"},
        {"SimboloMoeda", "S", "simbmoeda"},
        {"Comando39", "SS", "campo1 campo2"},
        {"Comando40", "SS", "campo1 campo2"},
        {"Comando41", "SSS", "campo1 campo2 campo3"},
        {"Comando44", "SS", "campo1 campo2"},
        {"Comando46", "SSS", "campo1 campo2 campo3"},
        {"Comando48", "S", "campo1"},
    };
    // Any value other than Fiskal32 selects the ecfif32 table.
    return lib == Lib::Fiskal32 ? fiskal32 : ecfif32;
}

// Linear search by exact, case-sensitive name; the first match wins, and nullptr means the table
// has no such export.
const Export* FindExport(Lib lib, const std::string& name) {
    for (const auto& e : Exports(lib))
        if (name == e.name) return &e;
    return nullptr;
}

// Counts only S, C and I, because R and V are buffers ecf supplies itself: "SR" gives 1 and "V"
// gives 0.
int UserArgs(const Export& e) {
    int n = 0;
    for (const char* t = e.types; *t; ++t)
        if (*t == 'S' || *t == 'C' || *t == 'I') ++n;
    return n;
}

std::string Meaning(Lib lib, int result) {
    return lib == Lib::Fiskal32 ? MeaningFiskal32(result) : MeaningEcfif32(result);
}

bool Convert(const Export& e, const std::vector<std::string>& in, std::vector<Arg>* out,
             std::string* err) {
    // The count check keeps in[k] in range in the loop below, since k advances once per S, C or I.
    // With want 0 the parameter list is left out, giving "FinalizaImpressora takes 0 arguments,
    // not 1".
    int want = UserArgs(e);
    if (int(in.size()) != want) {
        *err = std::string(e.name) + " takes " + std::to_string(want) + " argument" +
               (want == 1 ? "" : "s") + (want ? std::string(" (") + e.params + ")" : "") +
               ", not " + std::to_string(in.size());
        return false;
    }
    // From here out is rebuilt; if a later conversion fails, out holds only the Args built so far.
    out->clear();
    size_t k = 0;
    std::string names = e.params;
    // Every type letter, R and V included, pushes one Arg, so out has one entry per letter and
    // Invoke can index it by position in the type string; for "SR" the second Arg stays empty.
    for (const char* t = e.types; *t; ++t) {
        Arg a;
        if (*t == 'S' || *t == 'C' || *t == 'I') {
            const std::string& v = in[k];
            // Peels the next name off params for messages: "c descr valor" yields "c" and leaves
            // "descr valor". When no space remains, the rest becomes empty and any later names are
            // empty strings.
            std::string pname = names.substr(0, names.find(' '));
            names = names.find(' ') == std::string::npos ? "" : names.substr(names.find(' ') + 1);
            ++k;
            if (*t == 'S') {
                a.s = v;
            } else if (*t == 'C') {
                // A char parameter takes zero or one character; an empty text becomes a zero byte.
                if (v.size() > 1) {
                    *err =
                        std::string(e.name) + ": " + pname + " is one character, not \"" + v + "\"";
                    return false;
                }
                a.c = v.empty() ? '\0' : v[0];
            } else {
                char* end = nullptr;
                // errno is cleared so an ERANGE from this strtol is not confused with an older
                // value. The checks reject an empty text, trailing characters ("12x" leaves end at
                // 'x'), long overflow and values outside the 32-bit int range, so the cast below
                // cannot truncate.
                errno = 0;
                long l = std::strtol(v.c_str(), &end, 10);
                if (v.empty() || *end || errno || l < -2147483647L - 1 || l > 2147483647L) {
                    *err = std::string(e.name) + ": " + pname + " is an integer, not \"" + v + "\"";
                    return false;
                }
                a.i = int(l);
            }
        }
        out->push_back(a);
    }
    return true;
}

// Strings go to the library as pointers into the Args' own std::string storage, which the driver
// may write into, hence the non-const args. A type string with no branch below calls nothing and
// returns code 0.
Result Invoke(Lib lib, const Export& e, void* fn, std::vector<Arg>& a) {
    Result r;
    std::string t = e.types;
    // Room beyond what the libraries write, so a driver that overruns shows
    // it in the printout instead of corrupting ecf.
    char out[128];
    // Zero-filling lets strnlen below find an end even when the driver writes no terminator inside
    // the buffer.
    std::memset(out, 0, sizeof out);
    // &s[0] gives a writable char* to the string's contiguous storage; for an empty string it
    // points at the terminating zero byte.
    auto s = [&](size_t i) { return &a[i].s[0]; };
    using P = char*;
    if (t == "")
        r.code = reinterpret_cast<int(ECF_CALL*)()>(fn)();
    else if (t == "S")
        r.code = reinterpret_cast<int(ECF_CALL*)(P)>(fn)(s(0));
    else if (t == "SS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P)>(fn)(s(0), s(1));
    else if (t == "SSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P)>(fn)(s(0), s(1), s(2));
    else if (t == "SSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P)>(fn)(s(0), s(1), s(2), s(3));
    else if (t == "SSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P)>(fn)(s(0), s(1), s(2), s(3), s(4));
    else if (t == "SSSSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P, P, P)>(fn)(s(0), s(1), s(2), s(3),
                                                                           s(4), s(5), s(6));
    else if (t == "SSSSSSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P, P, P, P, P)>(fn)(
            s(0), s(1), s(2), s(3), s(4), s(5), s(6), s(7), s(8));
    else if (t == "CSSSSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(char, P, P, P, P, P, P, P)>(fn)(
            a[0].c, s(1), s(2), s(3), s(4), s(5), s(6), s(7));
    else if (t == "CSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(char, P, P)>(fn)(a[0].c, s(1), s(2));
    else if (t == "C")
        r.code = reinterpret_cast<int(ECF_CALL*)(char)>(fn)(a[0].c);
    else if (t == "I")
        r.code = reinterpret_cast<int(ECF_CALL*)(int)>(fn)(a[0].i);
    else if (t == "II")
        r.code = reinterpret_cast<int(ECF_CALL*)(int, int)>(fn)(a[0].i, a[1].i);
    else if (t == "SSSSSSI")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P, P, int)>(fn)(s(0), s(1), s(2), s(3),
                                                                             s(4), s(5), a[6].i);
    else if (t == "SR") {
        // The R parameter is ecf's buffer, passed after the caller's single string; its contents
        // up to the first zero byte become r.out.
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P)>(fn)(s(0), out);
        r.out.assign(out, strnlen(out, sizeof out));
        r.hasOut = true;
    } else if (t == "V") {
        // ecfif32's version export returns a char* instead of a code; returnedBuffer records
        // whether that pointer is the buffer passed in, and code is set to 0 because there is no
        // code to report.
        if (lib == Lib::Ecfif32) {
            char* ret = reinterpret_cast<char*(ECF_CALL*)(P)>(fn)(out);
            r.returnedBuffer = ret == out;
            r.code = 0;
        } else {
            // fiskal32's version export returns an int code like its other exports and fills the
            // buffer.
            r.code = reinterpret_cast<int(ECF_CALL*)(P)>(fn)(out);
        }
        r.out.assign(out, strnlen(out, sizeof out));
        r.hasOut = true;
    }
    return r;
}

} // namespace ecf
