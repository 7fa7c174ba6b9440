// What each of the library's result codes means, in words: for the trace,
// and for ecf, which builds this file too. Null for a value that is no code
// of the library (a status byte of the printer).
#include "ecfif32.h"

const char* SignificadoEcfif32(int r) {
    switch (r) {
    case ECFIF32_OK:
        return "done";
    case ECFIF32_JA_INICIALIZADA:
        return "already initialised (or the port is already open)";
    case ECFIF32_NAO_INICIALIZADA:
        return "the library is not initialised, nothing was sent";
    case ECFIF32_ERRO_ABERTURA:
        return "opening the port failed";
    case ECFIF32_ERRO_CONFIGURACAO:
        return "configuring the port failed";
    case ECFIF32_SERIAL_FECHADA:
        return "the serial link is not open";
    case ECFIF32_TX_PENDENTE:
        return "a transmission is still pending";
    case ECFIF32_BUFFER_PEQUENO:
        return "frame or reply larger than the link accepts";
    case ECFIF32_TIMEOUT_CTS:
        return "CTS time-out";
    case ECFIF32_ERRO_TX:
        return "transmission error";
    case ECFIF32_TIMEOUT:
        return "the reply did not arrive whole within the time-out";
    case ECFIF32_ERRO_RX:
        return "reception error";
    case ECFIF32_ERRO_FLUSH:
        return "purging the queues failed";
    case ECFIF32_ERRO_FRAMING:
        return "framing error";
    case ECFIF32_ERRO_OVERRUN:
        return "overrun";
    case ECFIF32_ERRO_BREAK:
        return "break on the line";
    case ECFIF32_ERRO_DEVICE:
        return "device error";
    case ECFIF32_ERRO_RXOVER:
        return "receive queue overflow";
    case ECFIF32_ERRO_PARIDADE:
        return "parity error";
    case ECFIF32_ERRO_TXFULL:
        return "transmit queue full";
    case ECFIF32_ERRO_ARQUIVO:
        return "the capture file cannot be created";
    case ECFIF32_ERRO_DESCONHECIDO:
        return "unknown serial error";
    case ECFIF32_SUCESSO:
        return "success (printer status '!')";
    }
    return nullptr;
}
