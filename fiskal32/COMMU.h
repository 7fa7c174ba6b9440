// SERIAL: the library's one serial port. Opens and configures the port,
// purges its queues, sends and receives whole blocks with bounded waits, and
// keeps the last failure as a code that GetErro fetches and clears.
#pragma once

#include "win32.h"

class SERIAL {
  protected:
    DCB m_dcb;         // the port's settings as last read and applied
    DWORD m_err;       // last failure: 0 none, else 200..213
    DWORD m_err2;      // CE_ flags saved after a failed WriteFile/ReadFile
    int m_tamrxbuffer; // receive queue size; 0 while closed
    int m_tamtxbuffer; // transmit queue size; 0 while closed
    HANDLE m_idcom;    // port handle; null while closed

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
    int TxDados(const void* pbuffer, int cbytes);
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
