// The fiscal command exports. Each one lays its arguments out in dll_Buffer
// by its row of the command table below and hands the frame to
// ExecutaComando. The trailer after the last field is never written.
#include <stdio.h>
#include <string.h>

#include "dll.h"
#include "trace.h"
#include "platform.h"
#include "fiskal32.h"

namespace {

// How MontaFrame fills a field: Texto and Caractere take the export's argument at index `arg`,
// while Fixo copies a constant from the table and takes no argument.
enum class Regra : unsigned char {
    Texto,     // the strncpy rule: cut to N, NUL bytes on the right
    Caractere, // the byte argument
    Fixo,      // the bytes of `fixo`
};

// One field of a frame. A row's fields must start at offset 4 and follow one another without gaps;
// LinhaInvalida checks this at compile time.
struct Campo {
    short ini;  // offset from the ESC byte
    short larg; // width; 0 ends the list
    Regra regra;
    signed char arg; // the argument it takes, -1 for none
    const char* fixo;
};

// T, C and K keep the table rows short. T makes a text field of width `larg` from argument `arg`.
// The casts narrow to the Campo members, so offsets and widths must stay within the range of
// short.
constexpr Campo T(int ini, int larg, int arg) {
    return {(short)ini, (short)larg, Regra::Texto, (signed char)arg, nullptr};
}
// A single byte taken from a char argument. This is how the flag and type exports pass their one
// value.
constexpr Campo C(int ini, int arg) {
    return {(short)ini, 1, Regra::Caractere, (signed char)arg, nullptr};
}
// The width is the literal's length without its terminator, so K(4, "0") fills one byte at offset
// 4 with '0'.
template <size_t N> constexpr Campo K(int ini, const char (&texto)[N]) {
    return {(short)ini, (short)(N - 1), Regra::Fixo, -1, texto};
}

// The rows of the table, in its order.
enum Linha : unsigned char {
    kImprimeCabecalho,
    kVendaItem17,
    kVendaItem34,
    kVendaItem90,
    kCancelaItem,
    kDescontoItem,
    kPagamento,
    kFinalizaVenda,
    kImprimeLinhaNFiscal,
    kCancelaVenda,
    kCancelaCupom,
    kAcrescSubTotal,
    kDescSubTotal,
    kIniciaXZ,
    kFinalizaXZ,
    kCarregaTabAliq,
    kNomeMoeda,
    kCarregaCliche,
    kLeituraMemFiscal,
    kMensagemPromocional,
    kProgramaRelogio,
    kAbreGaveta,
    kAvancoLinha,
    kIniciaCupomNFiscal,
    kFimCupomNFiscal,
    kStatusImpressora,
    kLeRegistradores,
    kAutenticaDocumento,
    kLeituraSensor,
    kEspacamentoLinhas,
    kIdentificaComprador,
    kCupomStub,
    kSimboloMoeda,
    kConfiguraCabRodape,
    kNaturezaOperacao,
    kIdentificaCompradorNF,
    kConfiguraDocFiscal,
    // kTotalLinhas counts the rows. LinhaInvalida stops the build if a row's `linha` is not its
    // index or if rows are missing, so Envia can index kComandos by a Linha directly.
    kTotalLinhas
};

// One command row: its code, frame length, reply length and reply time-out reach ExecutaComando
// through Envia. `codigo` holds two characters plus the terminator of its literal; only the two
// characters are sent, at offsets 2 and 3.
struct Comando {
    Linha linha; // its own place in kComandos
    char codigo[3];
    short tam;      // frame length, trailer included
    short resposta; // reply bytes
    short timeout;  // seconds
    // The trailer rule: the last `fecho` bytes are never written; with
    // `espacos`, the NUL bytes before them go out as spaces.
    unsigned char fecho;
    // Only kCarregaCliche sets this flag. Its NUL padding therefore goes out as spaces, and a zero
    // `vasil` byte at offset 4 is also sent as a space.
    bool espacos;
    // Up to eight fields; unused entries are zero-initialised. MontaFrame and LinhaInvalida stop
    // at the first entry with width 0, and a row with all eight fields in use runs through all of
    // them.
    Campo campos[8];
};

// clang-format off
constexpr Comando kComandos[] = {
//   row                     code   L  reply  s trailer spaces fields
    {kImprimeCabecalho,      "00",   9,  1,  15, 5, false, {}},
    // VendaItem: the description's length picks the form.
    {kVendaItem17,           "01",  57,  1,  15, 2, false, {T(4, 13, 0), T(17, 17, 1), T(34, 7, 2),
                                                             T(41, 9, 3), T(50, 2, 4), T(52, 2, 5),
                                                             T(54, 1, 6)}},
    {kVendaItem34,           "36",  74,  1,  15, 2, false, {T(4, 13, 0), T(17, 34, 1), T(51, 7, 2),
                                                             T(58, 9, 3), T(67, 2, 4), T(69, 2, 5),
                                                             T(71, 1, 6)}},
    {kVendaItem90,           "49", 130,  1,  15, 2, false, {T(4, 13, 0), T(17, 90, 1), T(107, 7, 2),
                                                             T(114, 9, 3), T(123, 2, 4),
                                                             T(125, 2, 5), T(127, 1, 6)}},
    {kCancelaItem,           "02",  34,  1,  15, 5, false, {T(4, 22, 0), T(26, 3, 1)}},
    {kDescontoItem,          "03",  47,  1,  15, 5, false, {T(4, 1, 0), T(5, 26, 1), T(31, 11, 2)}},
    {kPagamento,             "04",  50,  1,  15, 5, false, {T(4, 25, 0), T(29, 16, 1)}},
    {kFinalizaVenda,         "05",  18,  1,  15, 5, false, {T(4, 1, 0), T(5, 8, 1)}},
    {kImprimeLinhaNFiscal,   "06", 489,  1,  60, 5, false, {T(4, 480, 0)}},
    {kCancelaVenda,          "07",  17,  1,  15, 5, false, {T(4, 8, 0)}},
    {kCancelaCupom,          "08",  17,  1,  15, 5, false, {T(4, 8, 0)}},
    {kAcrescSubTotal,        "09",  40,  1,  15, 5, false, {T(4, 1, 0), T(5, 20, 1), T(25, 10, 2)}},
    {kDescSubTotal,          "10",  40,  1,  15, 5, false, {T(4, 1, 0), T(5, 20, 1), T(25, 10, 2)}},
    {kIniciaXZ,              "11",  10,  1,  60, 5, false, {T(4, 1, 0)}},
    {kFinalizaXZ,            "12",  17,  1,  15, 5, false, {T(4, 8, 0)}},
    {kCarregaTabAliq,        "13",  15,  1,  15, 5, false, {T(4, 2, 0), T(6, 4, 1)}},
    {kNomeMoeda,             "14",  41,  1,  15, 5, false, {T(4, 15, 0), T(19, 17, 1)}},
    {kCarregaCliche,         "15", 195,  1,  15, 5, true,  {C(4, 0), T(5, 48, 1), T(53, 48, 2),
                                                             T(101, 48, 3), T(149, 4, 4),
                                                             T(153, 4, 5), T(157, 18, 6),
                                                             T(175, 15, 7)}},
    {kLeituraMemFiscal,      "16",  30,  1, 120, 5, false, {T(4, 1, 0), T(5, 6, 1), T(11, 6, 2),
                                                             T(17, 4, 3), T(21, 4, 4)}},
    {kMensagemPromocional,   "17", 202,  1,  60, 5, false, {T(4, 1, 0), T(5, 192, 1)}},
    {kProgramaRelogio,       "18",  22,  1,  15, 5, false, {C(4, 0), T(5, 6, 1), T(11, 6, 2)}},
    {kAbreGaveta,            "19",   9,  1,  15, 5, false, {}},
    {kAvancoLinha,           "20",  12,  1,  15, 5, false, {K(4, "0"), T(5, 2, 0)}},
    {kIniciaCupomNFiscal,    "21",   9,  1,  15, 5, false, {}},
    {kFimCupomNFiscal,       "22",   9,  1,  15, 5, false, {}},
    {kStatusImpressora,      "23",   9,  1,  15, 5, false, {}},
    {kLeRegistradores,       "24",  11, 22,  15, 5, false, {T(4, 2, 0)}},
    {kAutenticaDocumento,    "25",  57,  1,  15, 5, false, {T(4, 48, 0)}},
    {kLeituraSensor,         "27",  10,  1,  15, 5, false, {C(4, 0)}},
    {kEspacamentoLinhas,     "28",  10,  1,  15, 5, false, {C(4, 0)}},
    {kIdentificaComprador,   "34", 154,  1,  15, 5, false, {T(4, 42, 0), T(46, 1, 1), T(47, 18, 2),
                                                             T(65, 42, 3), T(107, 42, 4)}},
    {kCupomStub,             "35",  17,  1,  15, 5, false, {T(4, 8, 0)}},
    {kSimboloMoeda,          "37",  13,  1,  15, 5, false, {T(4, 4, 0)}},
    {kConfiguraCabRodape,    "38",  10,  1,  15, 5, false, {C(4, 0)}},
    {kNaturezaOperacao,      "42",  24,  1,  15, 5, false, {T(4, 15, 0)}},
    {kIdentificaCompradorNF, "43", 209,  1,  15, 5, false, {T(4, 200, 0)}},
    {kConfiguraDocFiscal,    "47",  10,  1,  15, 5, false, {C(4, 0)}},
};
// clang-format on

// Every row sits at its own place in the table, covers offsets 4 up to its
// trailer with its fields, in order and without gaps, and fits dll_Buffer.
// The first row that does not, or -1.
constexpr int LinhaInvalida() {
    int i = 0;
    for (const Comando& c : kComandos) {
        if (c.linha != i) return i;
        // Trace for kCancelaItem: 4+22 reaches 26, then 26+3 reaches 29, and 29 plus the five-byte
        // trailer equals the frame length 34.
        int pos = 4;
        for (const Campo& f : c.campos) {
            if (f.larg == 0) break;
            if (f.ini != pos) return i;
            pos += f.larg;
        }
        // The frame, trailer included, must fit dll_Buffer, because MontaFrame writes every field
        // offset of the row into it.
        if (pos + c.fecho != c.tam || c.tam > (int)sizeof dll_Buffer) return i;
        i++;
    }
    // A table with fewer rows than the enum stops short of kTotalLinhas and reports the first
    // missing row.
    return i == kTotalLinhas ? -1 : i;
}
// Because the compiler evaluates this check, an edited row that breaks the rule stops the build
// instead of producing a misaligned frame.
static_assert(LinhaInvalida() < 0, "a command row is out of place or does not fill its frame");

// One argument of an export: a text (null reads as empty) or a byte.
struct Argumento {
    // Both constructors are implicit, so Envia converts each export argument by its type: a
    // pointer becomes a text, a char becomes a byte.
    Argumento(const char* s) : texto(s), byte(0) {}
    Argumento(char c) : texto(nullptr), byte(c) {}
    const char* texto;
    char byte;
};

// Lays one command out in dll_Buffer: the code at offsets 2 and 3, then each field in table order.
// Bytes that no field covers keep whatever dll_Buffer already held.
void MontaFrame(const Comando& c, const Argumento* args) {
    dll_Buffer[2] = c.codigo[0];
    dll_Buffer[3] = c.codigo[1];
    for (const Campo& f : c.campos) {
        if (f.larg == 0) break;
        switch (f.regra) {
        case Regra::Texto:
            // CampoTexto receives the field width. Under the Texto rule a longer argument is cut
            // to that width, so a 100-character description in the 90-wide field keeps only its
            // first 90 characters.
            CampoTexto(f.ini, args[f.arg].texto, f.larg);
            break;
        case Regra::Caractere:
            // In the table, byte fields are paired only with char arguments. A text argument here
            // would read `byte` as 0.
            dll_Buffer[f.ini] = args[f.arg].byte;
            break;
        case Regra::Fixo:
            memcpy(dll_Buffer + f.ini, f.fixo, (size_t)f.larg);
            break;
        }
    }
    // The scan covers every byte before the trailer starting at offset 0, not just the fields. Any
    // NUL at offsets 0 to 3 therefore turns into a space too.
    if (c.espacos)
        for (int i = 0; i < c.tam - c.fecho; i++)
            if (dll_Buffer[i] == 0) dll_Buffer[i] = ' ';
}

// Arguments match fields by position: the export's first argument is arg 0. The final null entry
// keeps the array non-empty for commands with no arguments, where a zero-length array would not
// compile. It also reads as an empty text.
template <typename... Args> int Envia(Linha linha, Args... args) {
    const Comando& c = kComandos[linha];
    const Argumento lista[] = {Argumento(args)..., Argumento(nullptr)};
    MontaFrame(c, lista);
    return ExecutaComando(c.tam, c.resposta, c.timeout);
}

// The low byte of `v` plus the character 0, modulo 256: 0..9 give "0".."9".
char Digito(int v) {
    // Worked values: 7 gives '7', 10 gives ':', 300 has low byte 44 and gives 92, and -1 has low
    // byte 255 and wraps to 47.
    return (char)(unsigned char)((v & 0xFF) + '0');
}

} // namespace

extern "C" {

FISKAL32_API int FISKAL32_CALL ImprimeCabecalho(void) {
    // The PlatLineHold object lives until the export returns, so it spans the whole exchange
    // inside ExecutaComando. Every export below opens the same way.
    const PlatLineHold vez;
    TRACE_CALL();
    return Envia(kImprimeCabecalho);
}

FISKAL32_API int FISKAL32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                         const char* preco, const char* st, const char* un,
                                         const char* form) {
    const PlatLineHold vez;
    TRACE_CALL(codigo, descr, qtd, preco, st, un, form);
    const size_t len = descr ? strlen(descr) : 0;
    // With a 20-character description the "36" row applies, giving a 74-byte frame with a 34-wide
    // field. With 25 characters or more the "49" row's 90-wide field applies. A null description
    // counts as length 0 and takes the 17-wide form.
    const Linha linha = len <= 17 ? kVendaItem17 : len <= 24 ? kVendaItem34 : kVendaItem90;
    return Envia(linha, codigo, descr, qtd, preco, st, un, form);
}

FISKAL32_API int FISKAL32_CALL CancelaItem(const char* descr, const char* trans) {
    const PlatLineHold vez;
    TRACE_CALL(descr, trans);
    return Envia(kCancelaItem, descr, trans);
}

FISKAL32_API int FISKAL32_CALL DescontoItem(const char* c, const char* descr, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(c, descr, valor);
    return Envia(kDescontoItem, c, descr, valor);
}

FISKAL32_API int FISKAL32_CALL Pagamento(const char* descr, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(descr, valor);
    return Envia(kPagamento, descr, valor);
}

FISKAL32_API int FISKAL32_CALL FinalizaVenda(const char* byte, const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(byte, oper);
    return Envia(kFinalizaVenda, byte, oper);
}

FISKAL32_API int FISKAL32_CALL ImprimeLinhaNFiscal(const char* texto) {
    const PlatLineHold vez;
    TRACE_CALL(texto);
    // This row waits up to 60 s for the reply, and the text fills up to 480 bytes of the 489-byte
    // frame.
    return Envia(kImprimeLinhaNFiscal, texto);
}

FISKAL32_API int FISKAL32_CALL CancelaVenda(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kCancelaVenda, oper);
}

FISKAL32_API int FISKAL32_CALL CancelaCupom(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kCancelaCupom, oper);
}

FISKAL32_API int FISKAL32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(c, descr, valor);
    return Envia(kAcrescSubTotal, c, descr, valor);
}

FISKAL32_API int FISKAL32_CALL DescSubTotal(const char* c, const char* descr, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(c, descr, valor);
    return Envia(kDescSubTotal, c, descr, valor);
}

FISKAL32_API int FISKAL32_CALL IniciaXZ(const char* t) {
    const PlatLineHold vez;
    TRACE_CALL(t);
    // The X/Z start allows 60 s for the reply, four times the usual 15 s.
    return Envia(kIniciaXZ, t);
}

FISKAL32_API int FISKAL32_CALL FinalizaXZ(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kFinalizaXZ, oper);
}

FISKAL32_API int FISKAL32_CALL CarregaTabAliq(const char* aliq, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(aliq, valor);
    return Envia(kCarregaTabAliq, aliq, valor);
}

FISKAL32_API int FISKAL32_CALL NomeMoeda(const char* singular, const char* plural) {
    const PlatLineHold vez;
    TRACE_CALL(singular, plural);
    return Envia(kNomeMoeda, singular, plural);
}

FISKAL32_API int FISKAL32_CALL CarregaCliche(char vasil, const char* linha1, const char* linha2,
                                             const char* linha3, const char* loja, const char* seq,
                                             const char* cgc, const char* ie) {
    const PlatLineHold vez;
    TRACE_CALL(vasil, linha1, linha2, linha3, loja, seq, cgc, ie);
    // `vasil` is written as a byte at offset 4. Every NUL before the trailer, this byte included,
    // is then sent as a space.
    return Envia(kCarregaCliche, vasil, linha1, linha2, linha3, loja, seq, cgc, ie);
}

FISKAL32_API int FISKAL32_CALL LeituraMemFiscal(const char* tipo, const char* datain,
                                                const char* dataf, const char* redin,
                                                const char* redfin) {
    const PlatLineHold vez;
    TRACE_CALL(tipo, datain, dataf, redin, redfin);
    // This is the longest wait in the table: 120 s for the reply of a fiscal memory reading.
    return Envia(kLeituraMemFiscal, tipo, datain, dataf, redin, redfin);
}

FISKAL32_API int FISKAL32_CALL MensagemPromocional(const char* atrib, const char* texto) {
    const PlatLineHold vez;
    TRACE_CALL(atrib, texto);
    // The message text fills up to 192 bytes after the one-byte attribute, and the reply may take
    // 60 s.
    return Envia(kMensagemPromocional, atrib, texto);
}

FISKAL32_API int FISKAL32_CALL ProgramaRelogio(char tipo, const char* data, const char* hora) {
    const PlatLineHold vez;
    TRACE_CALL(tipo, data, hora);
    return Envia(kProgramaRelogio, tipo, data, hora);
}

FISKAL32_API int FISKAL32_CALL AbreGaveta(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    return Envia(kAbreGaveta);
}

FISKAL32_API int FISKAL32_CALL AvancoLinha(int estacao, int linhas) {
    const PlatLineHold vez;
    TRACE_CALL(estacao, linhas);
    // "%02d", first two characters: 5 -> "05", 123 -> "12", -3 -> "-3". A
    // value of five or more characters (10000 and up, -1000 and down) keeps
    // its first two characters by the same rule; the work string holds any
    // int, so nothing is cut short or overflows.
    char linha[16];
    snprintf(linha, sizeof linha, "%02d", linhas);
    return Envia(kAvancoLinha, (const char*)linha);
}

FISKAL32_API int FISKAL32_CALL IniciaCupomNFiscal(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    return Envia(kIniciaCupomNFiscal);
}

FISKAL32_API int FISKAL32_CALL FimCupomNFiscal(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    return Envia(kFimCupomNFiscal);
}

FISKAL32_API int FISKAL32_CALL StatusImpressora(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    return Envia(kStatusImpressora);
}

FISKAL32_API int FISKAL32_CALL LeRegistradores(const char* regist, char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(regist);
    // The kLeRegistradores row is the only one that expects more than one reply byte: it takes 22
    // bytes within 15 s.
    const int resultado = Envia(kLeRegistradores, regist);
    // The register: reply bytes 1..21 up to their first zero byte.
    if (resultado == FISKAL32_OK && valor) {
        // `valor` needs room for 22 bytes: 21 copied plus the terminator at index 21. It is left
        // untouched when the command fails or `valor` is null.
        strncpy(valor, dll_Buffer + 1, 21);
        valor[21] = 0;
    }
    return resultado;
}

FISKAL32_API int FISKAL32_CALL AutenticaDocumento(const char* linha) {
    const PlatLineHold vez;
    TRACE_CALL(linha);
    return Envia(kAutenticaDocumento, linha);
}

FISKAL32_API int FISKAL32_CALL LeituraSensor(char sensor) {
    const PlatLineHold vez;
    TRACE_CALL(sensor);
    // The sensor byte is sent exactly as passed, with no conversion.
    return Envia(kLeituraSensor, sensor);
}

FISKAL32_API int FISKAL32_CALL EspacamentoLinhas(int tipoespac) {
    const PlatLineHold vez;
    TRACE_CALL(tipoespac);
    // Values outside 0..9 produce other characters by Digito's wrap-around; nothing here limits
    // the range.
    return Envia(kEspacamentoLinhas, Digito(tipoespac));
}

FISKAL32_API int FISKAL32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                   const char* cpfcgc, const char* linha1,
                                                   const char* linha2) {
    const PlatLineHold vez;
    TRACE_CALL(nome, tipo, cpfcgc, linha1, linha2);
    // Five text fields fill offsets 4 to 148 of the 154-byte frame, and `tipo` keeps only its
    // first character.
    return Envia(kIdentificaComprador, nome, tipo, cpfcgc, linha1, linha2);
}

FISKAL32_API int FISKAL32_CALL CupomStub(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kCupomStub, oper);
}

FISKAL32_API int FISKAL32_CALL SimboloMoeda(const char* simbmoeda) {
    const PlatLineHold vez;
    TRACE_CALL(simbmoeda);
    return Envia(kSimboloMoeda, simbmoeda);
}

FISKAL32_API int FISKAL32_CALL ConfiguraCabRodape(char flag) {
    const PlatLineHold vez;
    TRACE_CALL(flag);
    // The flag byte goes to offset 4 as passed; unlike CarregaCliche, a zero byte here stays zero.
    return Envia(kConfiguraCabRodape, flag);
}

FISKAL32_API int FISKAL32_CALL NaturezaOperacao(const char* descricao) {
    const PlatLineHold vez;
    TRACE_CALL(descricao);
    return Envia(kNaturezaOperacao, descricao);
}

FISKAL32_API int FISKAL32_CALL IdentificaCompradorNF(const char* texto) {
    const PlatLineHold vez;
    TRACE_CALL(texto);
    return Envia(kIdentificaCompradorNF, texto);
}

FISKAL32_API int FISKAL32_CALL ConfiguraDocFiscal(int tipo) {
    const PlatLineHold vez;
    TRACE_CALL(tipo);
    // Same conversion as EspacamentoLinhas: a `tipo` of 3 goes out as '3' at offset 4.
    return Envia(kConfiguraDocFiscal, Digito(tipo));
}

} // extern "C"
