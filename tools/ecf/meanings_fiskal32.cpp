// fiskal32's result codes, from its public header so the two cannot drift.
#include <cstdio>
#include <string>

#include "fiskal32.h"

namespace ecf {

// Any code that is not one of the named result constants is taken as a raw printer status byte and
// shown by its low eight bits in hex.
std::string MeaningFiskal32(int r) {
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
    char b[64];
    // The mask keeps only the low byte, so 65 becomes "printer status byte 0x41" and -1 becomes
    // "0xFF".
    std::snprintf(b, sizeof b, "printer status byte 0x%02X", unsigned(r) & 0xFF);
    return b;
}

} // namespace ecf
