// The command exports: each lays its arguments out in dll_Comando by one row
// of the table below and hands the frame to ExecutaComando.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "captura.h"
#include "dll.h"
#include "trace.h"
#include "platform.h"
#include "ecfif32.h"

namespace {

// Turns a field's string into exactly `larg` bytes of the frame. Every rule writes the whole
// width, so no byte of a field keeps what an earlier command left in dll_Comando.
enum class Regra : unsigned char {
    Esquerda,  // "%-N.Ns": cut to N, spaces on the right
    Direita,   // "%N.Ns": cut to N (first characters), spaces on the left
    Caractere, // first byte of the string; 0 for an empty one
    Fixo,      // the bytes of `fixo`
    TextoNul,  // cut to N, NUL bytes on the right (sent as they are)
    Numero,    // the string read as an int, "%02.2d", first two characters
    Nulos,     // NUL bytes
};

// One field of a frame: a parameter, or fixed text, laid out over bytes ini to ini+larg-1 by its
// rule.
struct Campo {
    short ini;  // offset from the ESC byte
    short larg; // width; 0 ends the list
    Regra regra;
    // An index into the list that Envia builds from the export's arguments, so 0 is the export's
    // first parameter. A row may name only indices below its export's argument count.
    signed char arg; // the parameter it takes, -1 for none
    const char* fixo;
};

// E, D, C, K, Z, N and Nulos build the table's fields. C is always 1 byte wide and N always 2.
constexpr Campo E(int ini, int larg, int arg) {
    return {(short)ini, (short)larg, Regra::Esquerda, (signed char)arg, nullptr};
}
constexpr Campo D(int ini, int larg, int arg) {
    return {(short)ini, (short)larg, Regra::Direita, (signed char)arg, nullptr};
}
constexpr Campo C(int ini, int arg) {
    return {(short)ini, 1, Regra::Caractere, (signed char)arg, nullptr};
}
// The width is the literal's length without its NUL, so K(17, "0000") covers 4 bytes.
template <size_t N> constexpr Campo K(int ini, const char (&texto)[N]) {
    return {(short)ini, (short)(N - 1), Regra::Fixo, -1, texto};
}
constexpr Campo Z(int ini, int larg, int arg) {
    return {(short)ini, (short)larg, Regra::TextoNul, (signed char)arg, nullptr};
}
constexpr Campo N(int ini, int arg) {
    return {(short)ini, 2, Regra::Numero, (signed char)arg, nullptr};
}
constexpr Campo Nulos(int ini, int larg) {
    return {(short)ini, (short)larg, Regra::Nulos, -1, nullptr};
}

// The rows of the table, in its order.
enum Linha : unsigned char {
    kImprimeCabecalho,
    kVendaItem,
    kCancelaItem,
    kDescontoItem,
    kPagamento,
    kFechaCupom,
    kImprimeLinhaNFiscal,
    kCancelaVenda,
    kCancelaCupom,
    kAcrescSubTotal,
    kDescSubTotal,
    kIniciaXZ,
    kFinalizaXZ,
    kCarregaTabAliq,
    kCarregaCliche,
    kMemFiscalDatas,
    kMemFiscalReducoes,
    kMemFiscalOutro,
    kMensagemPromocional,
    kRelogioAcerta,
    kRelogioZeros,
    kRelogioOutro,
    kAbreGaveta,
    kAvancoLinha,
    kStatusImpressora,
    kLeRegistradores,
    kAutenticaDocumento,
    kLeituraSensor,
    kIdentificaComprador,
    kCupomStub,
    kSimboloMoeda,
    kComando39,
    kComando40,
    kComando41,
    kComando44,
    kComando46,
    kComando48,
    kTotalLinhas
};

// Frame layout: bytes 0 to 3 hold the prefix from MontaPrefixo, the fields follow from offset 4,
// and the five-byte trailer sits at tam-5. Only kStatusImpressora and kLeituraSensor go out with
// cts 0.
struct Comando {
    Linha linha; // its own place in kComandos
    char codigo[3];
    short tam;      // frame length, trailer included
    // Passed to ExecutaComando as the number of reply bytes to read. Only kLeRegistradores waits
    // for more than the status byte.
    short resposta; // reply bytes
    short timeout;  // seconds
    // The trailer rule: the last five bytes are always "00000". `cts` is the
    // CTS output flow control that the frame goes out with.
    unsigned char cts;
    // Rows with fewer than nine fields have the rest zero-initialised, so a larg of 0 ends their
    // list. kCarregaCliche uses all nine, and its list ends with the array.
    Campo campos[9];
};

// clang-format off
constexpr Comando kComandos[] = {
//   row                    code   L  reply  s  cts  fields
    {kImprimeCabecalho,    "00",   9,  1,  15, 1, {}},
    {kVendaItem,           "01", 109,  1,  15, 1, {E(4, 13, 0), E(17, 66, 1), D(83, 7, 2),
                                                   D(90, 9, 3), D(99, 2, 4), E(101, 2, 5),
                                                   C(103, 6)}},
    {kCancelaItem,         "02",  34,  1,  15, 1, {E(4, 22, 0), D(26, 3, 1)}},
    {kDescontoItem,        "03",  47,  1,  15, 1, {C(4, 0), E(5, 26, 1), D(31, 11, 2)}},
    {kPagamento,           "04",  40,  1,  20, 1, {D(4, 2, 0), E(6, 17, 1), D(23, 11, 2),
                                                   C(34, 3)}},
    {kFechaCupom,          "05",  18,  1,  20, 1, {K(4, "0"), E(5, 8, 0)}},
    {kImprimeLinhaNFiscal, "06", 489,  1, 120, 1, {E(4, 480, 0)}},
    {kCancelaVenda,        "07",  17,  1,  20, 1, {E(4, 8, 0)}},
    {kCancelaCupom,        "08",  18,  1,  60, 1, {C(4, 0), E(5, 8, 1)}},
    {kAcrescSubTotal,      "09",  30,  1,  15, 1, {C(4, 0), E(5, 10, 1), D(15, 10, 2)}},
    {kDescSubTotal,        "10",  30,  1,  15, 1, {C(4, 0), E(5, 10, 1), D(15, 10, 2)}},
    {kIniciaXZ,            "11",  10,  1, 120, 1, {C(4, 0)}},
    {kFinalizaXZ,          "12",  17,  1,  15, 1, {E(4, 8, 0)}},
    {kCarregaTabAliq,      "13",  15,  1,   5, 1, {D(4, 2, 0), D(6, 4, 1)}},
    {kCarregaCliche,       "15", 194,  1,  15, 1, {C(4, 0), E(5, 48, 1), E(53, 48, 2),
                                                   E(101, 48, 3), D(149, 3, 4),
                                                   D(152, 3, 5), E(155, 18, 6),
                                                   E(173, 15, 7), C(188, 8)}},
    // Fiscal memory reading by dates (modes 0, 2), by reduction numbers (1, 3).
    {kMemFiscalDatas,      "16",  30,  1, 240, 1, {C(4, 0), D(5, 6, 1), D(11, 6, 2),
                                                   K(17, "0000"), K(21, "0000")}},
    {kMemFiscalReducoes,   "16",  30,  1, 240, 1, {C(4, 0), K(5, "000000"),
                                                   K(11, "000000"), D(17, 4, 1),
                                                   D(21, 4, 2)}},
    // An unknown mode still sends the whole frame; its range bytes go as NULs
    // rather than whatever an earlier command left in the buffer.
    {kMemFiscalOutro,      "16",  30,  1, 240, 1, {C(4, 0), Nulos(5, 20)}},
    {kMensagemPromocional, "17", 202,  1,  15, 1, {C(4, 0), Z(5, 192, 1)}},
    {kRelogioAcerta,       "18",  22,  1,  15, 1, {C(4, 0), D(5, 6, 1), D(11, 6, 2)}},
    {kRelogioZeros,        "18",  22,  1,  15, 1, {C(4, 0), K(5, "000000"),
                                                   K(11, "000000")}},
    {kRelogioOutro,        "18",  22,  1,  15, 1, {C(4, 0), Nulos(5, 12)}},
    {kAbreGaveta,          "19",   9,  1,   5, 1, {}},
    {kAvancoLinha,         "20",  12,  1,  15, 1, {K(4, "0"), N(5, 0)}},
    {kStatusImpressora,    "23",   9,  1,  15, 0, {}},
    {kLeRegistradores,     "24",  11, 22,  15, 1, {D(4, 2, 0)}},
    {kAutenticaDocumento,  "25",   9,  1,  15, 1, {}},
    {kLeituraSensor,       "27",  10,  1,  15, 0, {C(4, 0)}},
    {kIdentificaComprador, "34", 154,  1,  15, 1, {E(4, 42, 0), C(46, 1), E(47, 18, 2),
                                                   E(65, 42, 3), E(107, 42, 4)}},
    {kCupomStub,           "35",  17,  1,  20, 1, {E(4, 8, 0)}},
    {kSimboloMoeda,        "37",  13,  1,  15, 1, {E(4, 4, 0)}},
    {kComando39,           "39",  21,  1,   5, 1, {D(4, 2, 0), E(6, 10, 1)}},
    {kComando40,           "40",  41,  1,   5, 1, {D(4, 2, 0), E(6, 30, 1)}},
    {kComando41,           "41",  40,  1,  20, 1, {D(4, 2, 0), E(6, 20, 1), D(26, 9, 2)}},
    {kComando44,           "44",  17,  1,  20, 1, {D(4, 6, 0), D(10, 2, 1)}},
    {kComando46,           "46",  22,  1,  30, 1, {D(4, 9, 0), D(13, 2, 1), D(15, 2, 2)}},
    {kComando48,           "48",  10,  1,   5, 1, {C(4, 0)}},
};
// clang-format on

// Every row sits at its own place in the table, covers offsets 4 to L-6 with
// its fields, in order and without gaps, and fits dll_Comando. The first row
// that does not, or -1.
constexpr int LinhaInvalida() {
    // Runs at compile time through the static_assert below. `pos` tracks where the next field must
    // start.
    int i = 0;
    for (const Comando& c : kComandos) {
        // A row whose linha differs from its index would make Envia build one command from another
        // command's row.
        if (c.linha != i) return i;
        int pos = 4;
        for (const Campo& f : c.campos) {
            if (f.larg == 0) break;
            // A field that starts past `pos` leaves a gap, and one that starts before it overlaps
            // the previous field.
            if (f.ini != pos) return i;
            pos += f.larg;
        }
        // The fields must end where the trailer starts. For kVendaItem, 4+13+66+7+9+2+2+1 = 104,
        // and 104+5 = 109. Because tam may not exceed 489, dll_Comando[tam] always lies inside the
        // array.
        if (pos + 5 != c.tam || c.tam > (int)sizeof dll_Comando - 1) return i;
        i++;
    }
    // A table with fewer rows than Linha names returns its row count, which is not -1, so the
    // assert fails in that case too.
    return i == kTotalLinhas ? -1 : i;
}
static_assert(LinhaInvalida() < 0, "a command row is out of place or does not fill its frame");

// The AvancoLinha number: read like atoi (kept within int), formatted as
// "%02.2d" (the same as "%.2d": precision overrides the 0 flag), of which the
// first two characters fit the field.
void EscreveNumero(char* destino, const char* texto) {
    // Leading digits are read as atoi would read them. Text without a leading number, including
    // the empty string a null argument becomes, gives 0.
    long v = strtol(texto, nullptr, 10);
    // long may be wider than int; clamping keeps the cast below within range.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    char numero[16];
    // At least two digits: 5 gives "05", 123 gives "123" (of which "12" is sent), and -5 gives
    // "-05" (of which "-0" is sent). numero holds INT_MIN's 11 characters plus the NUL.
    snprintf(numero, sizeof numero, "%.2d", (int)v);
    memcpy(destino, numero, 2);
}

// Writes one field into dll_Comando at its offset. Through MontaFrame, texto is never null,
// because a missing argument arrives as "".
void EscreveCampo(const Campo& f, const char* texto) {
    char* destino = dll_Comando + f.ini;
    const size_t larg = (size_t)f.larg;
    // strnlen stops at larg, so a longer string is cut to its first larg characters and is never
    // read past them.
    const size_t n = texto ? strnlen(texto, larg) : 0;
    switch (f.regra) {
    case Regra::Esquerda:
        memcpy(destino, texto, n);
        // Example: "AB" in a width of 4 becomes "AB" followed by two spaces.
        memset(destino + n, ' ', larg - n);
        break;
    case Regra::Direita:
        // Example: "12" in a width of 7 becomes five spaces then "12", while "123456789" becomes
        // "1234567".
        memset(destino, ' ', larg - n);
        memcpy(destino + (larg - n), texto, n);
        break;
    case Regra::Caractere:
        // An empty string gives its terminating NUL, so the byte sent is 0.
        destino[0] = texto[0];
        break;
    case Regra::Fixo:
        // The width came from the literal, so exactly its characters are copied and never its NUL.
        memcpy(destino, f.fixo, larg);
        break;
    case Regra::TextoNul:
        memcpy(destino, texto, n);
        // A string shorter than the field is padded with NUL bytes, not spaces.
        memset(destino + n, 0, larg - n);
        break;
    case Regra::Numero:
        EscreveNumero(destino, texto);
        break;
    case Regra::Nulos:
        memset(destino, 0, larg);
        break;
    }
}

// Builds the frame of `c` from the caller's strings (a null one reads as
// empty) in dll_Comando; the bytes behind the frame are left as they are,
// but for the NUL that formatting would leave behind the trailer.
void MontaFrame(const Comando& c, const char* const* args) {
    // A row's fields begin at 4 because the prefix takes bytes 0 to 3.
    char prefixo[4];
    MontaPrefixo(prefixo, c.codigo);
    memcpy(dll_Comando, prefixo, 4);
    for (const Campo& f : c.campos) {
        if (f.larg == 0) break;
        const char* texto = "";
        // A missing or null argument reads as empty. Esquerda and Direita then send spaces,
        // TextoNul sends NULs and Caractere sends a 0 byte.
        if (f.arg >= 0 && args[f.arg]) texto = args[f.arg];
        EscreveCampo(f, texto);
    }
    // The trailer fills bytes tam-5 to tam-1, which no field reaches, since LinhaInvalida makes
    // every field list end at tam-5.
    memcpy(dll_Comando + c.tam - 5, "00000", 5);
    dll_Comando[c.tam] = 0; // in the spare byte for the longest frame
}

// One exchange for one row: the frame is built in dll_Comando, then sent with the row's length,
// reply size, time-out and CTS setting. The result is ExecutaComando's, either the status byte or
// a library result code.
template <typename... Args> int Envia(Linha linha, Args... args) {
    const Comando& c = kComandos[linha];
    // The trailing nullptr keeps the array non-empty when an export passes no arguments. The rows
    // of such exports name no argument.
    const char* const lista[] = {args..., nullptr};
    MontaFrame(c, lista);
    return ExecutaComando(c.tam, c.resposta, c.timeout, c.cts);
}

// A null mode string reads as a 0 byte, which matches no mode.
char PrimeiroCaractere(const char* s) {
    return s ? s[0] : 0;
}

} // namespace

extern "C" {

ECFIF32_API int ECFIF32_CALL ImprimeCabecalho(void) {
    // Held for the whole call, around both the frame build in the shared dll_Comando and the
    // exchange that sends it.
    const PlatLineHold vez;
    TRACE_CALL();
    // No fields: the 9-byte frame is the prefix and the trailer alone.
    return Envia(kImprimeCabecalho);
}

ECFIF32_API int ECFIF32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                       const char* preco, const char* st, const char* un,
                                       const char* form) {
    const PlatLineHold vez;
    TRACE_CALL(codigo, descr, qtd, preco, st, un, form);
    // The seven parameters fill offsets 4 to 103 in order, and `form` goes as the single byte at
    // 103.
    return Envia(kVendaItem, codigo, descr, qtd, preco, st, un, form);
}

ECFIF32_API int ECFIF32_CALL CancelaItem(const char* descr, const char* trans) {
    const PlatLineHold vez;
    TRACE_CALL(descr, trans);
    return Envia(kCancelaItem, descr, trans);
}

ECFIF32_API int ECFIF32_CALL DescontoItem(const char* c, const char* descr, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(c, descr, valor);
    return Envia(kDescontoItem, c, descr, valor);
}

ECFIF32_API int ECFIF32_CALL Pagamento(const char* codigo, const char* descr, const char* valor,
                                       const char* c) {
    const PlatLineHold vez;
    TRACE_CALL(codigo, descr, valor, c);
    return Envia(kPagamento, codigo, descr, valor, c);
}

ECFIF32_API int ECFIF32_CALL FechaCupom(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kFechaCupom, oper);
}

ECFIF32_API int ECFIF32_CALL ImprimeLinhaNFiscal(const char* texto) {
    const PlatLineHold vez;
    TRACE_CALL(texto);
    return Envia(kImprimeLinhaNFiscal, texto);
}

ECFIF32_API int ECFIF32_CALL CancelaVenda(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kCancelaVenda, oper);
}

ECFIF32_API int ECFIF32_CALL CancelaCupom(const char* c, const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(c, oper);
    return Envia(kCancelaCupom, c, oper);
}

ECFIF32_API int ECFIF32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(c, descr, valor);
    return Envia(kAcrescSubTotal, c, descr, valor);
}

ECFIF32_API int ECFIF32_CALL DescSubTotal(const char* c, const char* descr, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(c, descr, valor);
    return Envia(kDescSubTotal, c, descr, valor);
}

ECFIF32_API int ECFIF32_CALL IniciaXZ(const char* t) {
    const PlatLineHold vez;
    TRACE_CALL(t);
    return Envia(kIniciaXZ, t);
}

ECFIF32_API int ECFIF32_CALL FinalizaXZ(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kFinalizaXZ, oper);
}

ECFIF32_API int ECFIF32_CALL CarregaTabAliq(const char* aliq, const char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(aliq, valor);
    return Envia(kCarregaTabAliq, aliq, valor);
}

ECFIF32_API int ECFIF32_CALL CarregaCliche(const char* vasil, const char* linha1,
                                           const char* linha2, const char* linha3, const char* loja,
                                           const char* seq, const char* cgc, const char* ie,
                                           const char* c) {
    const PlatLineHold vez;
    TRACE_CALL(vasil, linha1, linha2, linha3, loja, seq, cgc, ie, c);
    return Envia(kCarregaCliche, vasil, linha1, linha2, linha3, loja, seq, cgc, ie, c);
}

ECFIF32_API int ECFIF32_CALL LeituraMemFiscal(const char* tipo, const char* inicio, const char* fim,
                                              const char* nomearq) {
    const PlatLineHold vez;
    TRACE_CALL(tipo, inicio, fim, nomearq);
    // Only the first character of `tipo` chooses the row. The same string also fills the byte at
    // offset 4.
    const char modo = PrimeiroCaractere(tipo);
    // Modes 0 and 2 send inicio and fim in the 6-byte date fields, and modes 1 and 3 send them in
    // the 4-byte reduction fields. In both cases the other pair goes as zeros. Any other mode
    // sends 20 NULs in their place.
    const Linha linha = (modo == '0' || modo == '2')   ? kMemFiscalDatas
                        : (modo == '1' || modo == '3') ? kMemFiscalReducoes
                                                       : kMemFiscalOutro;
    // The reply is the single status byte, left in dll_Buffer[0].
    int resultado = Envia(linha, tipo, inicio, fim);
    // Modes other than 2 and 3 end with the exchange's result.
    if (modo != '2' && modo != '3') return resultado;
    // The capture starts whatever the exchange returned and writes dll_Buffer[0] as the file's
    // first byte. Its own result replaces the exchange's.
    return CapturaMemFiscal(nomearq);
}

ECFIF32_API int ECFIF32_CALL MensagemPromocional(const char* atrib, const char* texto) {
    const PlatLineHold vez;
    TRACE_CALL(atrib, texto);
    return Envia(kMensagemPromocional, atrib, texto);
}

ECFIF32_API int ECFIF32_CALL ProgramaRelogio(const char* tipo, const char* data, const char* hora) {
    const PlatLineHold vez;
    TRACE_CALL(tipo, data, hora);
    const char modo = PrimeiroCaractere(tipo);
    // Mode 0 sends data and hora, modes 1 and 2 send zeros in both 6-byte fields, and any other
    // mode sends 12 NULs.
    const Linha linha = modo == '0'                    ? kRelogioAcerta
                        : (modo == '1' || modo == '2') ? kRelogioZeros
                                                       : kRelogioOutro;
    return Envia(linha, tipo, data, hora);
}

ECFIF32_API int ECFIF32_CALL AbreGaveta(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    return Envia(kAbreGaveta);
}

ECFIF32_API int ECFIF32_CALL AvancoLinha(const char* linhas) {
    const PlatLineHold vez;
    TRACE_CALL(linhas);
    // A fixed "0" at offset 4 comes first, then the count as the two characters from
    // EscreveNumero.
    return Envia(kAvancoLinha, linhas);
}

ECFIF32_API int ECFIF32_CALL StatusImpressora(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    // One of the two rows sent with cts 0.
    return Envia(kStatusImpressora);
}

ECFIF32_API int ECFIF32_CALL LeRegistradores(const char* regist, char* valor) {
    const PlatLineHold vez;
    TRACE_CALL(regist);
    // kLeRegistradores waits for 22 reply bytes: the status byte and 21 bytes of register.
    int resultado = Envia(kLeRegistradores, regist);
    // On any other result valor is left untouched. When written, it must hold 22 bytes: 21 copied
    // from dll_Buffer[1] and a NUL.
    if (resultado == ECFIF32_SUCESSO && valor) {
        memcpy(valor, dll_Buffer + 1, 21);
        valor[21] = 0;
    }
    return resultado;
}

ECFIF32_API int ECFIF32_CALL AutenticaDocumento(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    return Envia(kAutenticaDocumento);
}

ECFIF32_API int ECFIF32_CALL LeituraSensor(const char* sensor) {
    const PlatLineHold vez;
    TRACE_CALL(sensor);
    // The first character of `sensor` is the only field, and this row also goes out with cts 0.
    return Envia(kLeituraSensor, sensor);
}

ECFIF32_API int ECFIF32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                 const char* cpfcgc, const char* linha1,
                                                 const char* linha2) {
    const PlatLineHold vez;
    TRACE_CALL(nome, tipo, cpfcgc, linha1, linha2);
    // `tipo` is the single byte at offset 46, between the name and cpfcgc.
    return Envia(kIdentificaComprador, nome, tipo, cpfcgc, linha1, linha2);
}

ECFIF32_API int ECFIF32_CALL CupomStub(const char* oper) {
    const PlatLineHold vez;
    TRACE_CALL(oper);
    return Envia(kCupomStub, oper);
}

ECFIF32_API int ECFIF32_CALL SimboloMoeda(const char* simbmoeda) {
    const PlatLineHold vez;
    TRACE_CALL(simbmoeda);
    return Envia(kSimboloMoeda, simbmoeda);
}

ECFIF32_API int ECFIF32_CALL Comando39(const char* campo1, const char* campo2) {
    const PlatLineHold vez;
    TRACE_CALL(campo1, campo2);
    return Envia(kComando39, campo1, campo2);
}

ECFIF32_API int ECFIF32_CALL Comando40(const char* campo1, const char* campo2) {
    const PlatLineHold vez;
    TRACE_CALL(campo1, campo2);
    return Envia(kComando40, campo1, campo2);
}

ECFIF32_API int ECFIF32_CALL Comando41(const char* campo1, const char* campo2, const char* campo3) {
    const PlatLineHold vez;
    TRACE_CALL(campo1, campo2, campo3);
    return Envia(kComando41, campo1, campo2, campo3);
}

ECFIF32_API int ECFIF32_CALL Comando44(const char* campo1, const char* campo2) {
    const PlatLineHold vez;
    TRACE_CALL(campo1, campo2);
    return Envia(kComando44, campo1, campo2);
}

ECFIF32_API int ECFIF32_CALL Comando46(const char* campo1, const char* campo2, const char* campo3) {
    const PlatLineHold vez;
    TRACE_CALL(campo1, campo2, campo3);
    return Envia(kComando46, campo1, campo2, campo3);
}

ECFIF32_API int ECFIF32_CALL Comando48(const char* campo1) {
    const PlatLineHold vez;
    TRACE_CALL(campo1);
    // The single field is campo1's first character, or 0 when campo1 is null or empty.
    return Envia(kComando48, campo1);
}

} // extern "C"
