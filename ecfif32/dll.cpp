// Globals, the exchange and the three exports that do not talk to the printer.
#include "dll.h"
#include "platform.h"

#include <string.h>

#include "ecfif32.h"

SERIAL dll_Serial;
char dll_Comando[489 + 1];
char dll_Buffer[512];
unsigned char dll_fIni;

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

int ExecutaComando(int tam, int tamresp, int timeout, int cts) {
    if (!dll_fIni) return ECFIF32_NAO_INICIALIZADA;
    memcpy(dll_Buffer, dll_Comando, (size_t)tam);
    dll_Serial.LimpaBuffer(1); // drops what is left of an earlier reply
    DWORD n = 0;
    if (dll_Serial.TxDados(dll_Buffer, (DWORD)tam, &n, cts) &&
        dll_Serial.RxDados(dll_Buffer, (DWORD)tamresp, &n, timeout))
        return (signed char)dll_Buffer[0];
    int erro = dll_Serial.GetErro(nullptr);
    dll_Serial.LimpaBuffer(0);
    return MapeiaErroSerial(erro);
}

BOOL WINAPI DllEntryPoint(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

extern "C" {

ECFIF32_API int ECFIF32_CALL IniciaImpressora(const char* com) {
    const PlatLineHold vez;
    if (dll_fIni == 1) return ECFIF32_JA_INICIALIZADA;
    if (!dll_Serial.Inicializa(com, 9600, 1024, 522))
        return MapeiaErroSerial(dll_Serial.GetErro(nullptr));
    dll_fIni = 1;
    dll_Serial.LimpaBuffer(0);
    return ECFIF32_OK;
}

ECFIF32_API int ECFIF32_CALL FinalizaImpressora(void) {
    const PlatLineHold vez;
    if (!dll_fIni) return ECFIF32_NAO_INICIALIZADA;
    if (!dll_Serial.Finaliza()) return MapeiaErroSerial(dll_Serial.GetErro(nullptr));
    dll_fIni = 0;
    return ECFIF32_OK;
}

ECFIF32_API char* ECFIF32_CALL VersaoBiblioteca(char* versao) {
    static const char kVersao[45] = "Versao 1.01 - DLL 32 bits para o ECF-IF K7RW";
    if (versao) memcpy(versao, kVersao, sizeof kVersao);
    return versao;
}

} // extern "C"
