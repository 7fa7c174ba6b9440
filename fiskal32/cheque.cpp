// ImprimeCheque (code "29"): prints a cheque at the positions that the
// caller's layout file gives for the bank.
#include "cheque.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "dll.h"
#include "trace.h"
#include "fiskal32.h"
#include "platform.h"
#include "win32.h"

namespace {

// The digit-run buffer of the parsers holds 19 digits and a terminator.
const int kMaxDigitos = 19;

const char* Texto(const char* s) {
    return s ? s : "";
}

// The rule shared by sscanf2/3/4, for `n` slots.
int LeNumeros(const char* buffer, int* const slots[], int n) {
    for (int i = 0; i < n; i++)
        *slots[i] = -1;
    int virgulas = 0;
    for (const char* s = Texto(buffer); *s;) {
        if (*s == ',') {
            virgulas++;
            s++;
        } else if (*s >= '0' && *s <= '9') {
            long long v = 0;
            int digitos = 0;
            for (; *s >= '0' && *s <= '9'; s++, digitos++)
                if (v <= INT_MAX) v = v * 10 + (*s - '0');
            if (digitos > kMaxDigitos) return 0;
            if (virgulas < n) *slots[virgulas] = v > INT_MAX ? INT_MAX : (int)v;
        } else {
            s++;
        }
    }
    if (virgulas != n - 1) return 0;
    for (int i = 0; i < n; i++)
        if (*slots[i] == -1) return 0;
    return 1;
}

// The five keys of a bank's section, in the order they are read (the first
// failing key decides the result), with the frame offsets of their numbers.
struct Chave {
    const char* nome;
    int numeros;
    int offsets[4];
    int erro;
};
// "Valor" shares its code with the serial failures.
const Chave kChaves[] = {
    {"Favorecido", 2, {16, 18}, FISKAL32_ERRO_FAVORECIDO},
    {"Extenso", 4, {8, 10, 12, 14}, FISKAL32_ERRO_EXTENSO},
    {"Valor", 2, {4, 6}, FISKAL32_ERRO_SERIAL},
    {"Data", 3, {24, 26, 28}, FISKAL32_ERRO_DATA},
    {"Cidade", 2, {20, 22}, FISKAL32_ERRO_CIDADE},
};

int Analisa(const char* valor, const Chave& chave, int* v) {
    switch (chave.numeros) {
    case 2:
        return sscanf2(valor, &v[0], &v[1]);
    case 3:
        return sscanf3(valor, &v[0], &v[1], &v[2]);
    default:
        return sscanf4(valor, &v[0], &v[1], &v[2], &v[3]);
    }
}

// A bank layout is a few hundred bytes; a "file" without end (a device
// such as /dev/zero) must not keep the call, or fill the disk, for ever.
const long kMaxLayout = 1L << 20;

// Copies the layout into the temporary file by the bracket rule, in pieces of
// at most 119 characters ending at a line end (what fgets reads into 120
// bytes). False when either file fails or the layout is too big, so that a
// short copy is not read as a missing section.
bool CopiaLayout(FILE* layout, FILE* copia) {
    char linha[120];
    long lidos = 0;
    for (int c = 0; c != EOF;) {
        int n = 0;
        while (n < (int)sizeof linha - 1 && (c = getc(layout)) != EOF) {
            linha[n++] = (char)c;
            if (c == '\n') break;
        }
        if (n == 0) break;
        linha[n] = 0;
        if ((lidos += n) > kMaxLayout) return false;
        fputs(FiltraColchete(linha), copia);
    }
    return !ferror(layout) && !ferror(copia);
}

} // namespace

int sscanf2(const char* buffer, int* a, int* b) {
    int* const slots[] = {a, b};
    return LeNumeros(buffer, slots, 2);
}

int sscanf3(const char* buffer, int* a, int* b, int* c) {
    int* const slots[] = {a, b, c};
    return LeNumeros(buffer, slots, 3);
}

int sscanf4(const char* buffer, int* a, int* b, int* c, int* d) {
    int* const slots[] = {a, b, c, d};
    return LeNumeros(buffer, slots, 4);
}

const char* FiltraColchete(const char* pedaco) {
    const char* abre = strchr(pedaco, '[');
    if (!abre) return pedaco;
    const char* fecha = strchr(pedaco, ']');
    return fecha && fecha > abre ? abre : pedaco;
}

extern "C" {

FISKAL32_API int FISKAL32_CALL ImprimeCheque(const char* nomearq, const char* valor,
                                             const char* favorecido, const char* cidade,
                                             const char* datacheque, const char* banco,
                                             int espacamento) {
    const PlatLineHold vez;
    TRACE_CALL(nomearq, valor, favorecido, cidade, datacheque, banco, espacamento);
    FILE* layout = fopen(Texto(nomearq), "r+");
    if (!layout) return FISKAL32_ERRO_ARQUIVO;
    char temp[4096];
    FILE* copia = PlatTempLayoutPath(temp, sizeof temp) ? PlatCreateTempFile(temp) : nullptr;
    if (!copia) {
        fclose(layout);
        return FISKAL32_ERRO_ARQUIVO;
    }
    bool copiou = CopiaLayout(layout, copia);
    copiou = fclose(copia) == 0 && copiou;
    fclose(layout);
    if (!copiou) {
        remove(temp);
        return FISKAL32_ERRO_ARQUIVO;
    }

    // A null section name would list the file's sections instead.
    const char* secao = Texto(banco);
    char valorIni[80];
    if (GetPrivateProfileStringA(secao, nullptr, "", valorIni, sizeof valorIni, temp) == 0)
        return FISKAL32_SEM_BANCO;

    char posicoes[26]; // frame offsets 4 to 29
    for (const Chave& chave : kChaves) {
        GetPrivateProfileStringA(secao, chave.nome, "XX", valorIni, sizeof valorIni, temp);
        if (strcmp(valorIni, "XX") == 0) return FISKAL32_FALTA_CHAVE;
        int v[4];
        if (!Analisa(valorIni, chave, v)) return chave.erro;
        for (int i = 0; i < chave.numeros; i++) {
            // A position must fit its two characters, or it prints elsewhere.
            if (v[i] > 99) return chave.erro;
            posicoes[chave.offsets[i] - 4] = (char)('0' + v[i] / 10);
            posicoes[chave.offsets[i] - 3] = (char)('0' + v[i] % 10);
        }
    }

    char esp[16]; // "%03d" of any int; its first three characters are sent
    snprintf(esp, sizeof esp, "%03d", espacamento);
    char montante[15];
    snprintf(montante, sizeof montante, "%14s", Texto(valor));
    remove(temp);

    dll_Buffer[2] = '2';
    dll_Buffer[3] = '9';
    memcpy(dll_Buffer + 4, posicoes, sizeof posicoes);
    memcpy(dll_Buffer + 30, montante, 14);
    CampoTexto(44, favorecido, 30);
    CampoTexto(74, cidade, 20);
    CampoTexto(94, datacheque, 6);
    memcpy(dll_Buffer + 100, esp, 3);
    return ExecutaComando(108, 1, 15);
}

} // extern "C"
