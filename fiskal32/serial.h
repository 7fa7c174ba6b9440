// SERIAL: the library's one serial port. Opens and configures the port,
// purges its queues, sends and receives whole blocks with bounded waits, and
// keeps the last failure as a code that GetErro fetches and clears.
#pragma once

#include "win32.h"

// The link's error codes, kept in m_err until GetErro fetches them.
enum ErroSerial : DWORD {
    ERR_TIMEOUT = 200,
    ERR_CONFIG = 201,
    ERR_ABERTURA = 202,
    ERR_NAO_INICIALIZADA = 203,
    ERR_JA_INICIALIZADA = 204,
    ERR_FECHAMENTO = 205,
    ERR_RECEPCAO = 206,
    ERR_TRANSMISSAO = 207,
    ERR_PARAMETROS = 208,
    ERR_FLUSH = 209,
    ERR_BUFFER = 210,
    ERR_CTS = 211,
    ERR_FRAMING = 212,
    ERR_OVERRUN = 213,
};

class SERIAL {
  protected:
    DCB m_dcb;         // the port's settings as last read and applied
    DWORD m_err;       // last failure: 0 none, else an ErroSerial
    DWORD m_err2;      // CE_ flags saved after a failed WriteFile/ReadFile
    int m_tamrxbuffer; // receive queue size; 0 while closed
    int m_tamtxbuffer; // transmit queue size; 0 while closed
    HANDLE m_idcom;    // port handle; null while closed
    // The reply time-out, in seconds, whose write bound the port has; -1
    // while none is known to be set.
    int m_limiteEscrita;

    // 1 when transmission is not held waiting for CTS.
    int VerificaCTS();

  public:
    SERIAL();
    ~SERIAL();
    SERIAL(const SERIAL&) = delete;
    SERIAL& operator=(const SERIAL&) = delete;

    // Opens `com` at `brate` 8N1 with CTS output flow control.
    int Inicializa(const char* com, unsigned int brate, int tamrxbuffer, int tamtxbuffer);
    int Finaliza();
    // A frame that has not left within the write bound (LimitaEscrita)
    // fails: ERR_CTS when CTS is holding it, else ERR_TRANSMISSAO.
    int TxDados(const void* pbuffer, int cbytes);
    // Bounds the next writes by a reply time-out of `segundos` plus the
    // frame's line time (PlatWriteBound). Changes the port only when the
    // bound differs from the one it has; leaves the pending code alone.
    // 0 when the port is closed or refuses.
    int LimitaEscrita(int segundos);
    // Waits until the whole block is queued, then reads it.
    int RxDados(void* pbuffer, int cbytes, int* rec);
    // fila: 1 receive queue, 0 transmit queue.
    int TemDados(int fila);
    // buffer: 1 receive queue, 0 transmit queue; other values purge nothing.
    int LimpaBuffer(int buffer);
    int SetDCB(DCB* dcb);
    // Returns the pending code and clears it; copies its text into `erro`
    // (38 bytes suffice) unless null.
    int GetErro(char* erro);

    // Blocks until input is queued or `ms` pass, so that callers polling
    // TemDados do not spin. Sleeps when the port is closed.
    void EsperaDados(DWORD ms);
};
