// The serial link of ecfif32: one port, read time-outs, CTS flow control
// switched per transmission, eighteen error codes with their texts.
#pragma once

#include "win32.h"

// The link's error codes, kept in m_err until GetErro fetches them; the
// exchange maps them onto the library's result codes (MapeiaErroSerial).
enum ErroSerial : int {
    ERR_NAO_INICIALIZADA = 1,
    ERR_JA_INICIALIZADA = 2,
    ERR_ABERTURA = 3,
    ERR_CONFIG = 4,
    ERR_FLUSH = 5,
    ERR_BUFFER = 6,
    ERR_CTS = 7,
    ERR_TX_PENDENTE = 8,
    ERR_TRANSMISSAO = 9,
    ERR_INCOMPLETO = 10, // a reply shorter than asked for; no text of its own
    ERR_RECEPCAO = 11,
    ERR_FRAMING = 12,
    ERR_OVERRUN = 13,
    ERR_BREAK = 14,
    ERR_DEVICE = 15,
    ERR_RXOVER = 16,
    ERR_PARIDADE = 17,
    ERR_TXFULL = 18,
};

class SERIAL {
  public:
    SERIAL();
    ~SERIAL();

    // Clears the error words, the handle and the two limits; m_dcb and
    // m_timeouts keep what they hold.
    void ZeraEstado();

    // Opens `com` at `brate` 8N1 with CTS output flow control and read
    // time-outs; `tamrxbuffer`/`tamtxbuffer` bound one read/write.
    int Inicializa(const char* com, DWORD brate, int tamrxbuffer, int tamtxbuffer);
    int Finaliza();
    // 1 = receive queue, 2 = transmit queue, 0 = both (receive first).
    int LimpaBuffer(int buffer);
    // 1 when bytes wait: 1 = receive queue, 2 = transmit queue, 0 = in both.
    int TemDados(int fila);
    // 1 when CTS is not holding transmission.
    int VerificaCTS();
    // `cts` becomes the port's CTS output flow control setting. A frame
    // that has not left within the write bound (LimitaEscrita) fails:
    // ERR_CTS when CTS is holding it, else ERR_TRANSMISSAO.
    int TxDados(void* pbuffer, DWORD cbytes, DWORD* env, int cts);
    // Bounds the next writes by a reply time-out of `timeout` seconds plus
    // the frame's line time (PlatWriteBound), in m_timeouts and on the port;
    // the port is changed only when the bound differs. Leaves the pending
    // code alone; 0 when the port is closed or refuses.
    int LimitaEscrita(int timeout);
    // Waits `timeout` s plus 100 ms per byte asked for.
    int RxDados(void* pbuffer, DWORD cbytes, DWORD* rec, int timeout);
    // Fetches and clears the pending code; copies its text (up to 40 bytes)
    // into `erro` when not null.
    int GetErro(char* erro);

    // Blocks until the receive queue has bytes or `ms` pass; on a closed
    // port it just sleeps, so a caller's polling loop never spins.
    void EsperaDados(DWORD ms);

    DCB m_dcb;
    int m_err; // 0 none, else an ErroSerial
    DWORD m_err2;
    int m_tamrxbuffer;
    int m_tamtxbuffer;
    HANDLE m_idcom;
    COMMTIMEOUTS m_timeouts;
    bool m_limiteAplicado; // the port has the write members of m_timeouts
};
