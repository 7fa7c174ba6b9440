// Globals, the exchange and the three exports that do not talk to the printer.
#include "dll.h"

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
    // Indexed by the serial code 1..18.
    static const int kResultado[19] = {29, 5,  1,  3,  4,  12, 7,  8,  6, 9,
                                       10, 11, 13, 14, 15, 16, 17, 18, 19};
    if (erroserial < 1 || erroserial > 18) return 29;
    return kResultado[erroserial];
}

int ExecutaComando(int tam, int tamresp, int timeout, int cts) {
    if (!dll_fIni) return 2;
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
    return 1;
}

extern "C" {

ECFIF32_API int ECFIF32_CALL IniciaImpressora(const char* com) {
    if (dll_fIni == 1) return 1;
    if (!dll_Serial.Inicializa(com, 9600, 1024, 522))
        return MapeiaErroSerial(dll_Serial.GetErro(nullptr));
    dll_fIni = 1;
    dll_Serial.LimpaBuffer(0);
    return 0;
}

ECFIF32_API int ECFIF32_CALL FinalizaImpressora(void) {
    if (!dll_fIni) return 2;
    if (!dll_Serial.Finaliza()) return MapeiaErroSerial(dll_Serial.GetErro(nullptr));
    dll_fIni = 0;
    return 0;
}

ECFIF32_API char* ECFIF32_CALL VersaoBiblioteca(char* versao) {
    static const char kVersao[45] = "Versao 1.01 - DLL 32 bits para o ECF-IF K7RW";
    if (versao) memcpy(versao, kVersao, sizeof kVersao);
    return versao;
}

} // extern "C"
