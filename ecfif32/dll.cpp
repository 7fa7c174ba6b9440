// Globals, the exchange and the three exports that do not talk to the printer.
#include "dll.h"
#include "platform.h"

#include <string.h>

#include "ecfif32.h"
#include "trace.h"

SERIAL dll_Serial;
char dll_Comando[489 + 1];
char dll_Buffer[512];
unsigned char dll_fIni;

const trace::Biblioteca trace::kBiblioteca = {"ecfif32", SignificadoEcfif32, ECFIF32_SUCESSO};

namespace {

// The serial failure just fetched, for the trace: the codes of a failed
// system call carry the system's reason. A reply that did not come whole is
// a time-out, told as such: the serial layer's own text for it is the one
// for an unknown error.
void RastroErro(int erro, const char* texto, DWORD recebidos, int tamresp, int timeout) {
    if (erro == ERR_INCOMPLETO) {
        if (recebidos == 0)
            trace::Evento("timeout", "no reply byte within %d s (serial %d)", timeout, erro);
        else
            trace::Evento("timeout", "%lu of %d reply bytes within %d s (serial %d)",
                          (unsigned long)recebidos, tamresp, timeout, erro);
        return;
    }
    const char* nota = erro == ERR_CTS ? "CTS hold" : nullptr;
    const bool sistema = erro == ERR_ABERTURA || erro == ERR_CONFIG || erro == ERR_FLUSH ||
                         erro == ERR_TRANSMISSAO || erro == ERR_RECEPCAO;
    trace::ErroSerial(erro, texto, nota, sistema);
}

} // namespace

void MontaPrefixo(char* prefixo, const char* codigo) {
    prefixo[0] = 0x1B;
    prefixo[1] = 'f';
    prefixo[2] = codigo[0];
    prefixo[3] = codigo[1];
}

int MapeiaErroSerial(int erroserial) {
    static const struct {
        int serial;
        int resultado;
    } kMapa[] = {
        {ERR_NAO_INICIALIZADA, ECFIF32_SERIAL_FECHADA},
        {ERR_JA_INICIALIZADA, ECFIF32_JA_INICIALIZADA},
        {ERR_ABERTURA, ECFIF32_ERRO_ABERTURA},
        {ERR_CONFIG, ECFIF32_ERRO_CONFIGURACAO},
        {ERR_FLUSH, ECFIF32_ERRO_FLUSH},
        {ERR_BUFFER, ECFIF32_BUFFER_PEQUENO},
        {ERR_CTS, ECFIF32_TIMEOUT_CTS},
        {ERR_TX_PENDENTE, ECFIF32_TX_PENDENTE},
        {ERR_TRANSMISSAO, ECFIF32_ERRO_TX},
        {ERR_INCOMPLETO, ECFIF32_TIMEOUT},
        {ERR_RECEPCAO, ECFIF32_ERRO_RX},
        {ERR_FRAMING, ECFIF32_ERRO_FRAMING},
        {ERR_OVERRUN, ECFIF32_ERRO_OVERRUN},
        {ERR_BREAK, ECFIF32_ERRO_BREAK},
        {ERR_DEVICE, ECFIF32_ERRO_DEVICE},
        {ERR_RXOVER, ECFIF32_ERRO_RXOVER},
        {ERR_PARIDADE, ECFIF32_ERRO_PARIDADE},
        {ERR_TXFULL, ECFIF32_ERRO_TXFULL},
    };
    for (const auto& m : kMapa)
        if (m.serial == erroserial) return m.resultado;
    return ECFIF32_ERRO_DESCONHECIDO;
}

namespace {

int Troca(int tam, int tamresp, int timeout, int cts) {
    if (!dll_fIni) return ECFIF32_NAO_INICIALIZADA;
    memcpy(dll_Buffer, dll_Comando, (size_t)tam);
    dll_Serial.LimpaBuffer(1); // drops what is left of an earlier reply
    if (trace::ativo) trace::Purga("rx");
    dll_Serial.LimitaEscrita(timeout); // the frame must have left within the reply's time-out
    DWORD n = 0;
    if (dll_Serial.TxDados(dll_Buffer, (DWORD)tam, &n, cts)) {
        if (trace::ativo) trace::Envio(dll_Buffer, (size_t)tam);
        if (dll_Serial.RxDados(dll_Buffer, (DWORD)tamresp, &n, timeout)) {
            if (trace::ativo) trace::Resposta(dll_Buffer, n);
            return (signed char)dll_Buffer[0];
        }
        if (trace::ativo && n) trace::Resposta(dll_Buffer, n);
    }
    char texto[40];
    int erro = dll_Serial.GetErro(texto);
    if (trace::ativo) RastroErro(erro, texto, n, tamresp, timeout);
    dll_Serial.LimpaBuffer(0);
    if (trace::ativo) trace::Purga("rx, tx");
    return MapeiaErroSerial(erro);
}

} // namespace

int ExecutaComando(int tam, int tamresp, int timeout, int cts) {
    const int r = Troca(tam, tamresp, timeout, cts);
    if (trace::ativo) trace::Resultado(r, true);
    return r;
}

BOOL WINAPI DllEntryPoint(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

extern "C" {

namespace {

int Abre(const char* com) {
    if (dll_fIni == 1) return ECFIF32_JA_INICIALIZADA;
    if (!dll_Serial.Inicializa(com, 9600, 1024, 522)) {
        const DWORD sistema = GetLastError();
        char texto[40];
        const int erro = dll_Serial.GetErro(texto);
        SetLastError(sistema);
        if (trace::ativo) trace::FalhaAbertura(com ? com : "", erro, texto);
        return MapeiaErroSerial(erro);
    }
    dll_fIni = 1;
    dll_Serial.LimpaBuffer(0);
    if (trace::ativo) trace::Purga("rx, tx");
    return ECFIF32_OK;
}

} // namespace

ECFIF32_API int ECFIF32_CALL IniciaImpressora(const char* com) {
    const PlatLineHold vez;
    // The trace setting is read again at every opening, so that a technician
    // can turn it on at a running till.
    trace::Configura();
    TRACE_CALL(com);
    const int r = Abre(com);
    if (trace::ativo) trace::Resultado(r, false);
    return r;
}

ECFIF32_API int ECFIF32_CALL FinalizaImpressora(void) {
    const PlatLineHold vez;
    TRACE_CALL();
    int r = ECFIF32_NAO_INICIALIZADA;
    if (dll_fIni) {
        r = dll_Serial.Finaliza() ? ECFIF32_OK : MapeiaErroSerial(dll_Serial.GetErro(nullptr));
        if (r == ECFIF32_OK) dll_fIni = 0;
    }
    if (trace::ativo) trace::Resultado(r, false);
    return r;
}

ECFIF32_API char* ECFIF32_CALL VersaoBiblioteca(char* versao) {
    TRACE_CALL();
    static const char kVersao[45] = "Versao 1.01 - DLL 32 bits para o ECF-IF K7RW";
    if (versao) memcpy(versao, kVersao, sizeof kVersao);
    return versao;
}

} // extern "C"
