// The library's globals, the exchange of one frame and its reply, and the
// lifecycle exports.
#include "dll.h"

#include <string.h>
#include <time.h>

#include "fiskal32.h"
#include "platform.h"
#include "trace.h"

int dll_fIni;
SERIAL dll_Serial;
char dll_Buffer[5000];

const trace::Biblioteca trace::kBiblioteca = {"fiskal32", SignificadoFiskal32, FISKAL32_OK};

namespace {

// How long the reply wait blocks between two readings of the clock: a
// byte's arrival ends the block at once, so this bounds only how late the
// time-out is noticed.
const DWORD kPassoMs = 5;

void LimpaFilas() {
    dll_Serial.LimpaBuffer(0);
    dll_Serial.LimpaBuffer(1);
    if (trace::ativo) trace::Purga("tx, rx");
}

// The serial failure just fetched, for the trace: the serial codes of a
// failed system call carry the system's reason.
void RastroErro(int codigo, const char* texto) {
    const bool sistema = codigo == ERR_CONFIG || codigo == ERR_ABERTURA || codigo == ERR_RECEPCAO ||
                         codigo == ERR_TRANSMISSAO || codigo == ERR_PARAMETROS ||
                         codigo == ERR_FLUSH;
    trace::ErroSerial(codigo, texto, codigo == ERR_CTS ? "CTS hold" : nullptr, sistema);
}

} // namespace

char EnviaComando(int tam) {
    dll_Buffer[0] = 27;
    dll_Buffer[1] = 'f';
    if (!dll_fIni) return FISKAL32_NAO_ABERTA;
    dll_Serial.LimpaBuffer(1);
    if (trace::ativo) trace::Purga("rx");
    if (dll_Serial.TxDados(dll_Buffer, tam)) {
        if (trace::ativo) trace::Envio(dll_Buffer, (size_t)tam);
        return FISKAL32_OK;
    }
    LimpaFilas();
    char texto[40];
    const int codigo = dll_Serial.GetErro(texto);
    if (trace::ativo) RastroErro(codigo, texto);
    return codigo == ERR_CTS ? FISKAL32_CTS : FISKAL32_ERRO_SERIAL;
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
        if (trace::ativo) trace::Evento("timeout", "no reply byte within %d s", delay);
        LimpaFilas();
        return FISKAL32_TIMEOUT;
    }
    if (dll_Serial.RxDados(dll_Buffer, tam, NULL)) {
        if (trace::ativo) trace::Resposta(dll_Buffer, (size_t)tam);
        return FISKAL32_OK;
    }
    char texto[40];
    const int codigo = dll_Serial.GetErro(texto);
    if (trace::ativo) RastroErro(codigo, texto);
    LimpaFilas();
    return codigo == ERR_CTS ? FISKAL32_CTS : FISKAL32_ERRO_SERIAL;
}

int ExecutaComando(int tam, int tamresp, int delay) {
    // The frame must have left within the reply's own time-out.
    if (dll_fIni) dll_Serial.LimitaEscrita(delay);
    int r = EnviaComando(tam);
    if (!r) r = RecebeResposta(tamresp, delay);
    if (!r) r = (signed char)dll_Buffer[0];
    if (trace::ativo) trace::Resultado(r, true);
    return r;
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

namespace {

int Abre(const char* com) {
    if (dll_fIni) return FISKAL32_JA_ABERTA;
    if (!dll_Serial.Inicializa(com, 9600, 1024, 3072)) {
        if (trace::ativo) {
            // The code stays pending in dll_Serial, as without the trace.
            const DWORD sistema = GetLastError();
            trace::FalhaAbertura(com ? com : "", trace::kSemCodigo, nullptr);
            SetLastError(sistema);
        }
        return FISKAL32_ERRO_ABERTURA;
    }
    dll_fIni = 1;
    LimpaFilas();
    return FISKAL32_OK;
}

} // namespace

FISKAL32_API int FISKAL32_CALL IniciaImpressora(const char* com) {
    const PlatLineHold vez;
    // The trace setting is read again at every opening, so that a technician
    // can turn it on at a running till.
    trace::Configura();
    TRACE_CALL(com);
    const int r = Abre(com);
    if (trace::ativo) trace::Resultado(r, false);
    return r;
}

FISKAL32_API int FISKAL32_CALL FinalizaImpressora(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    int r = FISKAL32_NAO_ABERTA;
    if (dll_fIni) {
        r = dll_Serial.Finaliza() ? FISKAL32_OK : dll_Serial.GetErro(NULL);
        if (r == FISKAL32_OK) dll_fIni = 0;
    }
    if (trace::ativo) trace::Resultado(r, false);
    return r;
}

FISKAL32_API int FISKAL32_CALL VersaoBiblioteca(char* versao) {
    TRACE_CALL();
    // A crash here would take the sales application down with it.
    if (versao) memcpy(versao, "3.00 - 32 bits", 15);
    return FISKAL32_OK;
}

} // extern "C"
