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
// A printer that keeps sending without ever ending its report would hold
// the line, and every other caller, for ever. A whole fiscal memory is far
// smaller: a reduction takes about a kilobyte of report, so 8 MiB is some
// twenty years of daily readings, and 3 hours is longer than 8 MiB take at
// 9600 bit/s (about 2 h 26 min). Past either bound the capture ends; the
// file keeps what came, and the call reports the report as not arrived
// whole. The last read may add up to a minute (10 s plus 100 ms a byte).
const unsigned long kBytesMax = 8ul * 1024 * 1024;
const DWORD kDuracaoMaxMs = 3u * 60 * 60 * 1000;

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

    const DWORD inicioCaptura = PlatTickMs();
    time_t ultimo = PlatTime();
    time_t agora = PlatTime();
    bool fim = false, cortada = false;
    while (!fim && difftime(agora, ultimo) <= kSilencioMax) {
        if (bytes >= kBytesMax || PlatTickMs() - inicioCaptura >= kDuracaoMaxMs) {
            cortada = true;
            break;
        }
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
                      fim       ? "by ETX"
                      : cortada ? (bytes >= kBytesMax ? "at the size bound, without ETX"
                                                      : "at the time bound, without ETX")
                                : "by more than 5 s of silence",
                      blocos, bytes);
    return cortada ? ECFIF32_TIMEOUT : ECFIF32_SUCESSO;
}

} // namespace

int CapturaMemFiscal(const char* nomearq) {
    const int r = Captura(nomearq);
    if (trace::ativo) trace::Resultado(r, false);
    return r;
}
