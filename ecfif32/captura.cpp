// Capture of the fiscal memory report into the caller's file (see captura.h).
#include "captura.h"

#include <stdio.h>
#include <string.h>

#include "dll.h"
#include "ecfif32.h"
#include "platform.h"
#include "trace.h"

namespace {

const char ETX = 3;
const double kSilencioMax = 5.0; // seconds, by the whole-second clock
const int kTimeoutBloco = 10;    // seconds for the first byte of a chunk
const DWORD kEsperaMs = 5;       // pause between polls of an idle line
// A read ends 100 ms after its last byte (the port's interval time-out); one
// that lasts longer than this was kept busy by a printer still sending.
const DWORD kLeituraCurtaMs = 200;
// One chunk at most: the NUL stored behind it must fit dll_Buffer.
const DWORD kBlocoMax = sizeof dll_Buffer - 1;

// The file is binary: each LF becomes CR LF here, so that every platform
// writes the same bytes.
void Grava(FILE* f, const char* dados, size_t n) {
    char saida[2 * sizeof dll_Buffer];
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (dados[i] == '\n') saida[k++] = '\r';
        saida[k++] = dados[i];
    }
    fwrite(saida, 1, k, f); // a write error is not reported
}

} // namespace

namespace {

int Captura(const char* nomearq) {
    if (!nomearq) return ECFIF32_ERRO_ARQUIVO;
    FILE* f = fopen(nomearq, "w+b");
    if (!f) {
        if (trace::ativo) trace::Evento("capture", "the file cannot be created");
        return ECFIF32_ERRO_ARQUIVO;
    }
    unsigned long blocos = 0, bytes = 0;

    Grava(f, dll_Buffer, 1); // the status byte, or what the buffer holds

    time_t ultimo = PlatTime();
    time_t agora = PlatTime();
    bool fim = false;
    while (!fim && difftime(agora, ultimo) <= kSilencioMax) {
        if (dll_Serial.TemDados(1)) {
            agora = PlatTime();
            const DWORD inicio = PlatTickMs();
            DWORD n = 0;
            dll_Serial.RxDados(dll_Buffer, kBlocoMax, &n, kTimeoutBloco);
            if (n > kBlocoMax) n = kBlocoMax;
            if (n != 0) {
                ultimo = agora;
                // A slow printer can keep one read busy for longer than the
                // silence allowed: the silence then counts from the read's end.
                if (PlatTickMs() - inicio > kLeituraCurtaMs) ultimo = agora = PlatTime();
                dll_Buffer[n] = 0;
                const size_t tam = strlen(dll_Buffer);
                Grava(f, dll_Buffer, tam);
                fim = memchr(dll_Buffer, ETX, tam) != nullptr;
                blocos++;
                bytes += (unsigned long)n;
                if (trace::ativo)
                    trace::Evento("capture", "chunk %lu: %lu bytes%s", blocos, (unsigned long)n,
                                  fim ? ", ETX" : "");
            } else {
                // Bytes reported but none read (a failing device): no sign of
                // life, and reading again at once would spin.
                PlatSleepMs(kEsperaMs);
            }
        } else {
            dll_Serial.EsperaDados(kEsperaMs);
            agora = PlatTime();
        }
    }
    fclose(f);
    if (trace::ativo)
        trace::Evento("capture", "ended %s after %lu chunks, %lu bytes",
                      fim ? "by ETX" : "by more than 5 s of silence", blocos, bytes);
    return ECFIF32_SUCESSO;
}

} // namespace

int CapturaMemFiscal(const char* nomearq) {
    const int r = Captura(nomearq);
    if (trace::ativo) trace::Resultado(r, false);
    return r;
}
