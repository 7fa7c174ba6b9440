// What each of the library's result codes means, in words: for the trace,
// and for ecf, which builds this file too. Null for a value that is no code
// of the library (a status byte of the printer).
#include "fiskal32.h"

const char* SignificadoFiskal32(int r) {
    switch (r) {
    case FISKAL32_OK:
        return "done (status byte 0)";
    case FISKAL32_CTS:
        return "transmission held waiting for CTS";
    case FISKAL32_TIMEOUT:
        return "no reply within the command's time-out";
    case FISKAL32_JA_ABERTA:
        return "the port is already open";
    case FISKAL32_NAO_ABERTA:
        return "the port is not open";
    case FISKAL32_ERRO_ABERTURA:
        return "the port cannot be opened or configured";
    case FISKAL32_SEM_BANCO:
        return "the cheque layout has no section for the bank";
    case FISKAL32_ERRO_SERIAL:
        return "serial failure (ImprimeCheque: bad \"Valor\" entry)";
    case FISKAL32_ERRO_EXTENSO:
        return "bad \"Extenso\" entry in the cheque layout";
    case FISKAL32_ERRO_FAVORECIDO:
        return "bad \"Favorecido\" entry in the cheque layout";
    case FISKAL32_ERRO_CIDADE:
        return "bad \"Cidade\" entry in the cheque layout";
    case FISKAL32_ERRO_DATA:
        return "bad \"Data\" entry in the cheque layout";
    case FISKAL32_FALTA_CHAVE:
        return "a key of the cheque layout is missing";
    case FISKAL32_ERRO_ARQUIVO:
        return "a file cannot be opened";
    }
    return nullptr;
}
