// ConfiguraCamposNF (code "48"): sends the caller's form file to the printer.
#include <stdio.h>
#include <string.h>

#include "dll.h"
#include "trace.h"
#include "platform.h"
#include "fiskal32.h"

namespace {

// The text and the frame's final CR and a NUL after it must fit dll_Buffer.
const int kMaxTexto = (int)sizeof dll_Buffer - 6;
// The piece size of the line reads: 199 characters and a terminator.
const int kMaxPedaco = 199;
// Bytes read from the file at most. Dropped CRs and cut pieces do not count
// towards the text, so without this a "file" without end (a device such as
// /dev/zero) would keep the call for ever.
const long kMaxArquivo = 1L << 20;

// Reads the next piece of the form file the way a text-mode read does on
// Windows, so that every platform sends the same frame: each CR is dropped,
// a piece ends after its LF or at kMaxPedaco characters, and byte 26 ends the
// file. Sets *fim at the end of the file (or on a read error). Returns the
// piece's length up to its first NUL: a NUL cuts the rest of its piece.
int LePedaco(FILE* f, char* linha, bool* fim, long* lidos) {
    int n = 0;
    while (n < kMaxPedaco) {
        int c = getc(f);
        if (c != EOF) ++*lidos;
        if (c == EOF || c == 26) {
            *fim = true;
            break;
        }
        if (c == '\r') continue;
        linha[n++] = (char)c;
        if (c == '\n') break;
    }
    linha[n] = 0;
    return (int)strlen(linha);
}

} // namespace

extern "C" {

FISKAL32_API int FISKAL32_CALL ConfiguraCamposNF(const char* nomearq) {
    const PlatLineHold vez;
    TRACE_CALL(nomearq);
    dll_Buffer[2] = '4';
    dll_Buffer[3] = '8';
    dll_Buffer[4] = 0;
    int p = 4;
    if (!nomearq) return FISKAL32_ERRO_ARQUIVO;
    // "r+": a form file that cannot be opened for writing is refused too.
    FILE* f = fopen(nomearq, "rb+");
    if (!f) return FISKAL32_ERRO_ARQUIVO;

    int erro = FISKAL32_OK;
    char linha[kMaxPedaco + 2];
    long lidos = 0;
    for (bool fim = false; !fim;) {
        int n = LePedaco(f, linha, &fim, &lidos);
        if (ferror(f)) {
            erro = FISKAL32_ERRO_ARQUIVO; // a half-read form is not sent
            break;
        }
        if (p - 4 + n > kMaxTexto || lidos > kMaxArquivo) {
            erro = FISKAL32_ERRO_SERIAL; // as the link refuses any frame over its queue size
            break;
        }
        for (int i = 0; i < n; i++)
            if (linha[i] == '\n') linha[i] = '\r';
        memcpy(dll_Buffer + p, linha, n + 1);
        p += n;
    }
    fclose(f);
    if (erro) return erro;

    while (p < 2052)
        dll_Buffer[p++] = ' ';
    dll_Buffer[p++] = '\r';
    dll_Buffer[p] = 0;
    return ExecutaComando(p, 1, 75);
}

} // extern "C"
