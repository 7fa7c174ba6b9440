// The library's globals, the exchange of one frame and its reply, and the
// lifecycle exports.
#include "dll.h"

#include <string.h>
#include <time.h>

#include "fiskal32.h"
#include "platform.h"

int dll_fIni;
SERIAL dll_Serial;
char dll_Buffer[5000];

namespace {

// How long the reply wait blocks between two readings of the clock: a
// byte's arrival ends the block at once, so this bounds only how late the
// time-out is noticed.
const DWORD kPassoMs = 5;

void LimpaFilas() {
    dll_Serial.LimpaBuffer(0);
    dll_Serial.LimpaBuffer(1);
}

} // namespace

char EnviaComando(int tam) {
    dll_Buffer[0] = 27;
    dll_Buffer[1] = 'f';
    if (!dll_fIni) return FISKAL32_NAO_ABERTA;
    dll_Serial.LimpaBuffer(1);
    if (dll_Serial.TxDados(dll_Buffer, tam)) return FISKAL32_OK;
    LimpaFilas();
    return dll_Serial.GetErro(NULL) == ERR_CTS ? FISKAL32_CTS : FISKAL32_ERRO_SERIAL;
}

char RecebeResposta(int tam, int delay) {
    // The time-out counts whole seconds of the wall clock, so it ends after
    // between delay-1 and delay seconds.
    const time_t inicio = PlatTime();
    time_t fim = inicio;
    while (delay > difftime(fim, inicio)) {
        fim = PlatTime();
        if (dll_Serial.TemDados(1)) break;
        dll_Serial.EsperaDados(kPassoMs);
    }
    // A byte seen in the pass that read the last second is late as well.
    if (!(delay > difftime(fim, inicio))) {
        LimpaFilas();
        return FISKAL32_TIMEOUT;
    }
    if (dll_Serial.RxDados(dll_Buffer, tam, NULL)) return FISKAL32_OK;
    const int codigo = dll_Serial.GetErro(NULL);
    LimpaFilas();
    return codigo == ERR_CTS ? FISKAL32_CTS : FISKAL32_ERRO_SERIAL;
}

int ExecutaComando(int tam, int tamresp, int delay) {
    char r = EnviaComando(tam);
    if (r) return r;
    r = RecebeResposta(tamresp, delay);
    if (r) return r;
    return (signed char)dll_Buffer[0];
}

void CampoTexto(int offset, const char* s, int width) {
    strncpy(dll_Buffer + offset, s ? s : "", (size_t)width);
}

// dll_Serial's destructor closes a port left open when the library is
// unloaded; nothing else needs the entry notifications.
BOOL WINAPI DllEntryPoint(HINSTANCE instancia, DWORD motivo, LPVOID reservado) {
    return TRUE;
}

extern "C" {

FISKAL32_API int FISKAL32_CALL IniciaImpressora(const char* com) {
    const PlatLineHold vez;
    if (dll_fIni) return FISKAL32_JA_ABERTA;
    if (!dll_Serial.Inicializa(com, 9600, 1024, 3072)) return FISKAL32_ERRO_ABERTURA;
    dll_fIni = 1;
    LimpaFilas();
    return FISKAL32_OK;
}

FISKAL32_API int FISKAL32_CALL FinalizaImpressora(void) {
    const PlatLineHold vez;
    if (!dll_fIni) return FISKAL32_NAO_ABERTA;
    if (!dll_Serial.Finaliza()) return dll_Serial.GetErro(NULL);
    dll_fIni = 0;
    return FISKAL32_OK;
}

FISKAL32_API int FISKAL32_CALL VersaoBiblioteca(char* versao) {
    // A crash here would take the sales application down with it.
    if (versao) memcpy(versao, "3.00 - 32 bits", 15);
    return FISKAL32_OK;
}

} // extern "C"
