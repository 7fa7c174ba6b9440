// The fiscal command exports. Each one is a row of the command table: its
// code, its fields (offset, source, width), its frame length and its
// time-out in seconds; the reply is the one status byte unless it says
// otherwise. The trailer after the last field is never written.
#include <initializer_list>
#include <stdio.h>
#include <string.h>

#include "dll.h"
#include "fiskal32.h"

namespace {

// One field of a frame: a text by the strncpy rule, or a single byte.
struct Campo {
    int offset;
    int largura; // width of a text field; 0 for a one-byte field
    const char* texto;
    char byte;
};

Campo Texto(int offset, const char* s, int largura) {
    return Campo{offset, largura, s, 0};
}
Campo Caractere(int offset, char c) {
    return Campo{offset, 0, nullptr, c};
}
// The low byte of `v` plus the character 0, modulo 256: 0..9 give "0".."9".
Campo Digito(int offset, int v) {
    return Caractere(offset, (char)(unsigned char)((v & 0xFF) + '0'));
}

void Monta(const char* codigo, std::initializer_list<Campo> campos) {
    dll_Buffer[2] = codigo[0];
    dll_Buffer[3] = codigo[1];
    for (const Campo& c : campos) {
        if (c.largura)
            CampoTexto(c.offset, c.texto, c.largura);
        else
            dll_Buffer[c.offset] = c.byte;
    }
}

int Comando(const char* codigo, std::initializer_list<Campo> campos, int tam, int delay) {
    Monta(codigo, campos);
    return Troca(tam, delay);
}

} // namespace

int FISKAL32_CALL ImprimeCabecalho(void) {
    return Comando("00", {}, 9, 15);
}

int FISKAL32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                            const char* preco, const char* st, const char* un, const char* form) {
    // The description's length picks the form: code and description width.
    const size_t len = descr ? strlen(descr) : 0;
    const char* cod = len <= 17 ? "01" : len <= 24 ? "36" : "49";
    const int w = len <= 17 ? 17 : len <= 24 ? 34 : 90;
    Monta(cod, {Texto(4, codigo, 13), Texto(17, descr, w), Texto(17 + w, qtd, 7),
                Texto(24 + w, preco, 9), Texto(33 + w, st, 2), Texto(35 + w, un, 2),
                Texto(37 + w, form, 1)});
    return Troca(w + 40, 15); // two-byte trailer
}

int FISKAL32_CALL CancelaItem(const char* descr, const char* trans) {
    return Comando("02", {Texto(4, descr, 22), Texto(26, trans, 3)}, 34, 15);
}

int FISKAL32_CALL DescontoItem(const char* c, const char* descr, const char* valor) {
    return Comando("03", {Texto(4, c, 1), Texto(5, descr, 26), Texto(31, valor, 11)}, 47, 15);
}

int FISKAL32_CALL Pagamento(const char* descr, const char* valor) {
    return Comando("04", {Texto(4, descr, 25), Texto(29, valor, 16)}, 50, 15);
}

int FISKAL32_CALL FinalizaVenda(const char* byte, const char* oper) {
    return Comando("05", {Texto(4, byte, 1), Texto(5, oper, 8)}, 18, 15);
}

int FISKAL32_CALL ImprimeLinhaNFiscal(const char* texto) {
    return Comando("06", {Texto(4, texto, 480)}, 489, 60);
}

int FISKAL32_CALL CancelaVenda(const char* oper) {
    return Comando("07", {Texto(4, oper, 8)}, 17, 15);
}

int FISKAL32_CALL CancelaCupom(const char* oper) {
    return Comando("08", {Texto(4, oper, 8)}, 17, 15);
}

int FISKAL32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor) {
    return Comando("09", {Texto(4, c, 1), Texto(5, descr, 20), Texto(25, valor, 10)}, 40, 15);
}

int FISKAL32_CALL DescSubTotal(const char* c, const char* descr, const char* valor) {
    return Comando("10", {Texto(4, c, 1), Texto(5, descr, 20), Texto(25, valor, 10)}, 40, 15);
}

int FISKAL32_CALL IniciaXZ(const char* t) {
    return Comando("11", {Texto(4, t, 1)}, 10, 60);
}

int FISKAL32_CALL FinalizaXZ(const char* oper) {
    return Comando("12", {Texto(4, oper, 8)}, 17, 15);
}

int FISKAL32_CALL CarregaTabAliq(const char* aliq, const char* valor) {
    return Comando("13", {Texto(4, aliq, 2), Texto(6, valor, 4)}, 15, 15);
}

int FISKAL32_CALL NomeMoeda(const char* singular, const char* plural) {
    return Comando("14", {Texto(4, singular, 15), Texto(19, plural, 17)}, 41, 15);
}

int FISKAL32_CALL CarregaCliche(char vasil, const char* linha1, const char* linha2,
                                const char* linha3, const char* loja, const char* seq,
                                const char* cgc, const char* ie) {
    Monta("15",
          {Caractere(4, vasil), Texto(5, linha1, 48), Texto(53, linha2, 48), Texto(101, linha3, 48),
           Texto(149, loja, 4), Texto(153, seq, 4), Texto(157, cgc, 18), Texto(175, ie, 15)});
    // This command's fields go out space-padded; the trailer (190..194) keeps
    // its bytes.
    for (int i = 0; i < 190; i++)
        if (dll_Buffer[i] == 0) dll_Buffer[i] = ' ';
    return Troca(195, 15);
}

int FISKAL32_CALL LeituraMemFiscal(const char* tipo, const char* datain, const char* dataf,
                                   const char* redin, const char* redfin) {
    return Comando("16",
                   {Texto(4, tipo, 1), Texto(5, datain, 6), Texto(11, dataf, 6),
                    Texto(17, redin, 4), Texto(21, redfin, 4)},
                   30, 120);
}

int FISKAL32_CALL MensagemPromocional(const char* atrib, const char* texto) {
    return Comando("17", {Texto(4, atrib, 1), Texto(5, texto, 192)}, 202, 60);
}

int FISKAL32_CALL ProgramaRelogio(char tipo, const char* data, const char* hora) {
    return Comando("18", {Caractere(4, tipo), Texto(5, data, 6), Texto(11, hora, 6)}, 22, 15);
}

int FISKAL32_CALL AbreGaveta(void) {
    return Comando("19", {}, 9, 15);
}

int FISKAL32_CALL AvancoLinha(int estacao, int linhas) {
    // "%02d", first two characters: 5 -> "05", 123 -> "12", -3 -> "-3". A
    // value of five or more characters (10000 and up, -1000 and down) keeps
    // its first two characters by the same rule; the work string holds any
    // int, so nothing is cut short or overflows.
    char linha[16];
    snprintf(linha, sizeof linha, "%02d", linhas);
    return Comando("20", {Caractere(4, '0'), Texto(5, linha, 2)}, 12, 15);
}

int FISKAL32_CALL IniciaCupomNFiscal(void) {
    return Comando("21", {}, 9, 15);
}

int FISKAL32_CALL FimCupomNFiscal(void) {
    return Comando("22", {}, 9, 15);
}

int FISKAL32_CALL LeRegistradores(const char* regist, char* valor) {
    Monta("24", {Texto(4, regist, 2)});
    char r = EnviaComando(11);
    if (r) return r;
    r = RecebeResposta(22, 15);
    if (r) return r;
    const signed char status = (signed char)dll_Buffer[0];
    if (status != 0) return status;
    // The register: reply bytes 1..21 up to their first zero byte.
    if (valor) {
        strncpy(valor, dll_Buffer + 1, 21);
        valor[21] = 0;
    }
    return 0;
}

int FISKAL32_CALL AutenticaDocumento(const char* linha) {
    return Comando("25", {Texto(4, linha, 48)}, 57, 15);
}

int FISKAL32_CALL LeituraSensor(char sensor) {
    return Comando("27", {Caractere(4, sensor)}, 10, 15);
}

int FISKAL32_CALL EspacamentoLinhas(int tipoespac) {
    return Comando("28", {Digito(4, tipoespac)}, 10, 15);
}

int FISKAL32_CALL IdentificaComprador(const char* nome, const char* tipo, const char* cpfcgc,
                                      const char* linha1, const char* linha2) {
    return Comando("34",
                   {Texto(4, nome, 42), Texto(46, tipo, 1), Texto(47, cpfcgc, 18),
                    Texto(65, linha1, 42), Texto(107, linha2, 42)},
                   154, 15);
}

int FISKAL32_CALL CupomStub(const char* oper) {
    return Comando("35", {Texto(4, oper, 8)}, 17, 15);
}

int FISKAL32_CALL SimboloMoeda(const char* simbmoeda) {
    return Comando("37", {Texto(4, simbmoeda, 4)}, 13, 15);
}

int FISKAL32_CALL ConfiguraCabRodape(char flag) {
    return Comando("38", {Caractere(4, flag)}, 10, 15);
}

int FISKAL32_CALL NaturezaOperacao(const char* descricao) {
    return Comando("42", {Texto(4, descricao, 15)}, 24, 15);
}

int FISKAL32_CALL IdentificaCompradorNF(const char* texto) {
    return Comando("43", {Texto(4, texto, 200)}, 209, 15);
}

int FISKAL32_CALL ConfiguraDocFiscal(int tipo) {
    return Comando("47", {Digito(4, tipo)}, 10, 15);
}
