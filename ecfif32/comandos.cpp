// The command exports: each lays its arguments out in dll_Comando by one row
// of the table below and hands the frame to ExecutaComando.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "captura.h"
#include "dll.h"
#include "ecfif32.h"

namespace {

enum class Regra : unsigned char {
    Esquerda,  // "%-N.Ns": cut to N, spaces on the right
    Direita,   // "%N.Ns": cut to N (first characters), spaces on the left
    Caractere, // first byte of the string; 0 for an empty one
    Fixo,      // the bytes of `fixo`
    TextoNul,  // cut to N, NUL bytes on the right (sent as they are)
    Numero,    // the string read as an int, "%02.2d", first two characters
    Nulos,     // NUL bytes
};

struct Campo {
    short ini;  // offset from the ESC byte
    short larg; // width; 0 ends the list
    Regra regra;
    signed char arg; // the parameter it takes, -1 for none
    const char* fixo;
};

constexpr Campo E(int ini, int larg, int arg) {
    return {(short)ini, (short)larg, Regra::Esquerda, (signed char)arg, nullptr};
}
constexpr Campo D(int ini, int larg, int arg) {
    return {(short)ini, (short)larg, Regra::Direita, (signed char)arg, nullptr};
}
constexpr Campo C(int ini, int arg) {
    return {(short)ini, 1, Regra::Caractere, (signed char)arg, nullptr};
}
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

struct Comando {
    char codigo[3];
    short L;        // frame length, trailer included
    short resposta; // reply bytes
    short timeout;  // seconds
    unsigned char cts;
    Campo campos[9];
};

// Every row must cover offsets 4 to L-6 with its fields, in order and without
// gaps, and fit dll_Comando: checked when the library is compiled.
constexpr bool Cobre(const Comando& c) {
    int pos = 4;
    for (const Campo& f : c.campos) {
        if (f.larg == 0) break;
        if (f.ini != pos) return false;
        pos += f.larg;
    }
    return pos + 5 == c.L && c.L <= (int)sizeof dll_Comando - 1;
}

// clang-format off
//                                     code   L   reply  s  cts  fields
constexpr Comando kImprimeCabecalho   {"00",   9,  1,  15, 1, {}};
constexpr Comando kVendaItem          {"01", 109,  1,  15, 1, {E(4, 13, 0), E(17, 66, 1), D(83, 7, 2),
                                                               D(90, 9, 3), D(99, 2, 4), E(101, 2, 5),
                                                               C(103, 6)}};
constexpr Comando kCancelaItem        {"02",  34,  1,  15, 1, {E(4, 22, 0), D(26, 3, 1)}};
constexpr Comando kDescontoItem       {"03",  47,  1,  15, 1, {C(4, 0), E(5, 26, 1), D(31, 11, 2)}};
constexpr Comando kPagamento          {"04",  40,  1,  20, 1, {D(4, 2, 0), E(6, 17, 1), D(23, 11, 2),
                                                               C(34, 3)}};
constexpr Comando kFechaCupom         {"05",  18,  1,  20, 1, {K(4, "0"), E(5, 8, 0)}};
constexpr Comando kImprimeLinhaNFiscal{"06", 489,  1, 120, 1, {E(4, 480, 0)}};
constexpr Comando kCancelaVenda       {"07",  17,  1,  20, 1, {E(4, 8, 0)}};
constexpr Comando kCancelaCupom       {"08",  18,  1,  60, 1, {C(4, 0), E(5, 8, 1)}};
constexpr Comando kAcrescSubTotal     {"09",  30,  1,  15, 1, {C(4, 0), E(5, 10, 1), D(15, 10, 2)}};
constexpr Comando kDescSubTotal       {"10",  30,  1,  15, 1, {C(4, 0), E(5, 10, 1), D(15, 10, 2)}};
constexpr Comando kIniciaXZ           {"11",  10,  1, 120, 1, {C(4, 0)}};
constexpr Comando kFinalizaXZ         {"12",  17,  1,  15, 1, {E(4, 8, 0)}};
constexpr Comando kCarregaTabAliq     {"13",  15,  1,   5, 1, {D(4, 2, 0), D(6, 4, 1)}};
constexpr Comando kCarregaCliche      {"15", 194,  1,  15, 1, {C(4, 0), E(5, 48, 1), E(53, 48, 2),
                                                               E(101, 48, 3), D(149, 3, 4),
                                                               D(152, 3, 5), E(155, 18, 6),
                                                               E(173, 15, 7), C(188, 8)}};
// Fiscal memory reading by dates (modes 0, 2), by reduction numbers (1, 3).
constexpr Comando kMemFiscalDatas     {"16",  30,  1, 240, 1, {C(4, 0), D(5, 6, 1), D(11, 6, 2),
                                                               K(17, "0000"), K(21, "0000")}};
constexpr Comando kMemFiscalReducoes  {"16",  30,  1, 240, 1, {C(4, 0), K(5, "000000"),
                                                               K(11, "000000"), D(17, 4, 1),
                                                               D(21, 4, 2)}};
// An unknown mode still sends the whole frame; its range bytes go as NULs
// rather than whatever an earlier command left in the buffer.
constexpr Comando kMemFiscalOutro     {"16",  30,  1, 240, 1, {C(4, 0), Nulos(5, 20)}};
constexpr Comando kMensagemPromocional{"17", 202,  1,  15, 1, {C(4, 0), Z(5, 192, 1)}};
constexpr Comando kRelogioAcerta      {"18",  22,  1,  15, 1, {C(4, 0), D(5, 6, 1), D(11, 6, 2)}};
constexpr Comando kRelogioZeros       {"18",  22,  1,  15, 1, {C(4, 0), K(5, "000000"),
                                                               K(11, "000000")}};
constexpr Comando kRelogioOutro       {"18",  22,  1,  15, 1, {C(4, 0), Nulos(5, 12)}};
constexpr Comando kAbreGaveta         {"19",   9,  1,   5, 1, {}};
constexpr Comando kAvancoLinha        {"20",  12,  1,  15, 1, {K(4, "0"), N(5, 0)}};
constexpr Comando kStatusImpressora   {"23",   9,  1,  15, 0, {}};
constexpr Comando kLeRegistradores    {"24",  11, 22,  15, 1, {D(4, 2, 0)}};
constexpr Comando kAutenticaDocumento {"25",   9,  1,  15, 1, {}};
constexpr Comando kLeituraSensor      {"27",  10,  1,  15, 0, {C(4, 0)}};
constexpr Comando kIdentificaComprador{"34", 154,  1,  15, 1, {E(4, 42, 0), C(46, 1), E(47, 18, 2),
                                                               E(65, 42, 3), E(107, 42, 4)}};
constexpr Comando kCupomStub          {"35",  17,  1,  20, 1, {E(4, 8, 0)}};
constexpr Comando kSimboloMoeda       {"37",  13,  1,  15, 1, {E(4, 4, 0)}};
constexpr Comando kComando39          {"39",  21,  1,   5, 1, {D(4, 2, 0), E(6, 10, 1)}};
constexpr Comando kComando40          {"40",  41,  1,   5, 1, {D(4, 2, 0), E(6, 30, 1)}};
constexpr Comando kComando41          {"41",  40,  1,  20, 1, {D(4, 2, 0), E(6, 20, 1), D(26, 9, 2)}};
constexpr Comando kComando44          {"44",  17,  1,  20, 1, {D(4, 6, 0), D(10, 2, 1)}};
constexpr Comando kComando46          {"46",  22,  1,  30, 1, {D(4, 9, 0), D(13, 2, 1), D(15, 2, 2)}};
constexpr Comando kComando48          {"48",  10,  1,   5, 1, {C(4, 0)}};
// clang-format on

static_assert(Cobre(kImprimeCabecalho) && Cobre(kVendaItem) && Cobre(kCancelaItem) &&
                  Cobre(kDescontoItem) && Cobre(kPagamento) && Cobre(kFechaCupom) &&
                  Cobre(kImprimeLinhaNFiscal) && Cobre(kCancelaVenda) && Cobre(kCancelaCupom) &&
                  Cobre(kAcrescSubTotal) && Cobre(kDescSubTotal) && Cobre(kIniciaXZ) &&
                  Cobre(kFinalizaXZ) && Cobre(kCarregaTabAliq) && Cobre(kCarregaCliche) &&
                  Cobre(kMemFiscalDatas) && Cobre(kMemFiscalReducoes) && Cobre(kMemFiscalOutro) &&
                  Cobre(kMensagemPromocional) && Cobre(kRelogioAcerta) && Cobre(kRelogioZeros) &&
                  Cobre(kRelogioOutro) && Cobre(kAbreGaveta) && Cobre(kAvancoLinha) &&
                  Cobre(kStatusImpressora) && Cobre(kLeRegistradores) &&
                  Cobre(kAutenticaDocumento) && Cobre(kLeituraSensor) &&
                  Cobre(kIdentificaComprador) && Cobre(kCupomStub) && Cobre(kSimboloMoeda) &&
                  Cobre(kComando39) && Cobre(kComando40) && Cobre(kComando41) &&
                  Cobre(kComando44) && Cobre(kComando46) && Cobre(kComando48),
              "a command's fields and trailer must fill its frame exactly");

// The AvancoLinha number: read like atoi (kept within int), formatted as
// "%02.2d" (the same as "%.2d": precision overrides the 0 flag), of which the
// first two characters fit the field.
void EscreveNumero(char* destino, const char* texto) {
    long v = strtol(texto, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    char numero[16];
    snprintf(numero, sizeof numero, "%.2d", (int)v);
    memcpy(destino, numero, 2);
}

void EscreveCampo(const Campo& f, const char* texto) {
    char* destino = dll_Comando + f.ini;
    const size_t larg = (size_t)f.larg;
    const size_t n = texto ? strnlen(texto, larg) : 0;
    switch (f.regra) {
    case Regra::Esquerda:
        memcpy(destino, texto, n);
        memset(destino + n, ' ', larg - n);
        break;
    case Regra::Direita:
        memset(destino, ' ', larg - n);
        memcpy(destino + (larg - n), texto, n);
        break;
    case Regra::Caractere:
        destino[0] = texto[0];
        break;
    case Regra::Fixo:
        memcpy(destino, f.fixo, larg);
        break;
    case Regra::TextoNul:
        memcpy(destino, texto, n);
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
    char prefixo[4];
    MontaPrefixo(prefixo, c.codigo);
    memcpy(dll_Comando, prefixo, 4);
    for (const Campo& f : c.campos) {
        if (f.larg == 0) break;
        const char* texto = "";
        if (f.arg >= 0 && args[f.arg]) texto = args[f.arg];
        EscreveCampo(f, texto);
    }
    memcpy(dll_Comando + c.L - 5, "00000", 5);
    dll_Comando[c.L] = 0; // in the spare byte for the longest frame
}

int Executa(const Comando& c) {
    return ExecutaComando(c.L, c.resposta, c.timeout, c.cts);
}

template <typename... Args> int Envia(const Comando& c, Args... args) {
    const char* const lista[] = {args..., nullptr};
    MontaFrame(c, lista);
    return Executa(c);
}

char PrimeiroCaractere(const char* s) {
    return s ? s[0] : 0;
}

} // namespace

extern "C" {

ECFIF32_API int ECFIF32_CALL ImprimeCabecalho(void) {
    return Envia(kImprimeCabecalho);
}

ECFIF32_API int ECFIF32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                       const char* preco, const char* st, const char* un,
                                       const char* form) {
    return Envia(kVendaItem, codigo, descr, qtd, preco, st, un, form);
}

ECFIF32_API int ECFIF32_CALL CancelaItem(const char* descr, const char* trans) {
    return Envia(kCancelaItem, descr, trans);
}

ECFIF32_API int ECFIF32_CALL DescontoItem(const char* c, const char* descr, const char* valor) {
    return Envia(kDescontoItem, c, descr, valor);
}

ECFIF32_API int ECFIF32_CALL Pagamento(const char* codigo, const char* descr, const char* valor,
                                       const char* c) {
    return Envia(kPagamento, codigo, descr, valor, c);
}

ECFIF32_API int ECFIF32_CALL FechaCupom(const char* oper) {
    return Envia(kFechaCupom, oper);
}

ECFIF32_API int ECFIF32_CALL ImprimeLinhaNFiscal(const char* texto) {
    return Envia(kImprimeLinhaNFiscal, texto);
}

ECFIF32_API int ECFIF32_CALL CancelaVenda(const char* oper) {
    return Envia(kCancelaVenda, oper);
}

ECFIF32_API int ECFIF32_CALL CancelaCupom(const char* c, const char* oper) {
    return Envia(kCancelaCupom, c, oper);
}

ECFIF32_API int ECFIF32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor) {
    return Envia(kAcrescSubTotal, c, descr, valor);
}

ECFIF32_API int ECFIF32_CALL DescSubTotal(const char* c, const char* descr, const char* valor) {
    return Envia(kDescSubTotal, c, descr, valor);
}

ECFIF32_API int ECFIF32_CALL IniciaXZ(const char* t) {
    return Envia(kIniciaXZ, t);
}

ECFIF32_API int ECFIF32_CALL FinalizaXZ(const char* oper) {
    return Envia(kFinalizaXZ, oper);
}

ECFIF32_API int ECFIF32_CALL CarregaTabAliq(const char* aliq, const char* valor) {
    return Envia(kCarregaTabAliq, aliq, valor);
}

ECFIF32_API int ECFIF32_CALL CarregaCliche(const char* vasil, const char* linha1,
                                           const char* linha2, const char* linha3, const char* loja,
                                           const char* seq, const char* cgc, const char* ie,
                                           const char* c) {
    return Envia(kCarregaCliche, vasil, linha1, linha2, linha3, loja, seq, cgc, ie, c);
}

ECFIF32_API int ECFIF32_CALL LeituraMemFiscal(const char* tipo, const char* inicio, const char* fim,
                                              const char* nomearq) {
    const char modo = PrimeiroCaractere(tipo);
    const Comando& c = (modo == '0' || modo == '2')   ? kMemFiscalDatas
                       : (modo == '1' || modo == '3') ? kMemFiscalReducoes
                                                      : kMemFiscalOutro;
    int resultado = Envia(c, tipo, inicio, fim);
    if (modo != '2' && modo != '3') return resultado;
    return CapturaMemFiscal(nomearq);
}

ECFIF32_API int ECFIF32_CALL MensagemPromocional(const char* atrib, const char* texto) {
    return Envia(kMensagemPromocional, atrib, texto);
}

ECFIF32_API int ECFIF32_CALL ProgramaRelogio(const char* tipo, const char* data, const char* hora) {
    const char modo = PrimeiroCaractere(tipo);
    const Comando& c = modo == '0'                    ? kRelogioAcerta
                       : (modo == '1' || modo == '2') ? kRelogioZeros
                                                      : kRelogioOutro;
    return Envia(c, tipo, data, hora);
}

ECFIF32_API int ECFIF32_CALL AbreGaveta(void) {
    return Envia(kAbreGaveta);
}

ECFIF32_API int ECFIF32_CALL AvancoLinha(const char* linhas) {
    return Envia(kAvancoLinha, linhas);
}

ECFIF32_API int ECFIF32_CALL StatusImpressora(void) {
    return Envia(kStatusImpressora);
}

ECFIF32_API int ECFIF32_CALL LeRegistradores(const char* regist, char* valor) {
    int resultado = Envia(kLeRegistradores, regist);
    if (resultado == ECFIF32_SUCESSO && valor) {
        memcpy(valor, dll_Buffer + 1, 21);
        valor[21] = 0;
    }
    return resultado;
}

ECFIF32_API int ECFIF32_CALL AutenticaDocumento(void) {
    return Envia(kAutenticaDocumento);
}

ECFIF32_API int ECFIF32_CALL LeituraSensor(const char* sensor) {
    return Envia(kLeituraSensor, sensor);
}

ECFIF32_API int ECFIF32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                 const char* cpfcgc, const char* linha1,
                                                 const char* linha2) {
    return Envia(kIdentificaComprador, nome, tipo, cpfcgc, linha1, linha2);
}

ECFIF32_API int ECFIF32_CALL CupomStub(const char* oper) {
    return Envia(kCupomStub, oper);
}

ECFIF32_API int ECFIF32_CALL SimboloMoeda(const char* simbmoeda) {
    return Envia(kSimboloMoeda, simbmoeda);
}

ECFIF32_API int ECFIF32_CALL Comando39(const char* campo1, const char* campo2) {
    return Envia(kComando39, campo1, campo2);
}

ECFIF32_API int ECFIF32_CALL Comando40(const char* campo1, const char* campo2) {
    return Envia(kComando40, campo1, campo2);
}

ECFIF32_API int ECFIF32_CALL Comando41(const char* campo1, const char* campo2, const char* campo3) {
    return Envia(kComando41, campo1, campo2, campo3);
}

ECFIF32_API int ECFIF32_CALL Comando44(const char* campo1, const char* campo2) {
    return Envia(kComando44, campo1, campo2);
}

ECFIF32_API int ECFIF32_CALL Comando46(const char* campo1, const char* campo2, const char* campo3) {
    return Envia(kComando46, campo1, campo2, campo3);
}

ECFIF32_API int ECFIF32_CALL Comando48(const char* campo1) {
    return Envia(kComando48, campo1);
}

} // extern "C"
