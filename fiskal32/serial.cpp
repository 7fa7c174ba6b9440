// SERIAL of fiskal32 (see serial.h).
#include "serial.h"

#include <string.h>

#include "platform.h"

namespace {

const struct {
    DWORD codigo;
    const char* texto;
} kTextos[] = {
    {0, ""},
    {ERR_TIMEOUT, "Erro de Timeout"},
    {ERR_CONFIG, "Problemas na Configuracao"},
    {ERR_ABERTURA, "Erro na Abertura"},
    {ERR_NAO_INICIALIZADA, "Serial nao inicializada"},
    {ERR_JA_INICIALIZADA, "Serial ja inicializada"},
    {ERR_FECHAMENTO, "Erro no Fechamento"},
    {ERR_RECEPCAO, "Erro na Recepcao"},
    {ERR_TRANSMISSAO, "Erro na Transmissao"},
    {ERR_PARAMETROS, "Parametros invalidos na Cofiguracao"},
    {ERR_FLUSH, "Erro no Flush"},
    {ERR_BUFFER, "Buffer muito pequeno para comunicacao"},
    {ERR_CTS, "Timeout de CTS"},
    {ERR_FRAMING, "Erro de framing"},
    {ERR_OVERRUN, "Erro de overrun"},
};

const char* TextoErro(DWORD codigo) {
    for (const auto& t : kTextos)
        if (t.codigo == codigo) return t.texto;
    return "Erro desconhecido";
}

// The queue waits are bounded by time, not by a number of polls: a count of
// polls lasts a few ms on a fast machine, far less than the line needs.
// Margin over the line time of a block, for gaps the printer leaves between
// bytes.
const DWORD kMargemMs = 1000;
// Pause between two looks at a queue: the waits block instead of spinning,
// and still notice the awaited bytes within a couple of ms.
const DWORD kPausaMs = 2;

// Time the line needs for `bytes` bytes at `baud` bits/s, 10 bits a byte.
DWORD TempoLinhaMs(int bytes, DWORD baud) {
    if (bytes < 0) bytes = 0;
    if (baud == 0) baud = 9600;
    return (DWORD)(((unsigned long long)bytes * 10 * 1000 + baud - 1) / baud);
}

} // namespace

SERIAL::SERIAL() {
    m_err2 = 0;
    m_err = 0;
    m_idcom = NULL;
    m_tamrxbuffer = 0;
    m_tamtxbuffer = 0;
    m_limiteEscrita = -1;
}

SERIAL::~SERIAL() {
    Finaliza();
}

int SERIAL::VerificaCTS() {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    // A ClearCommError that fails (a removed device) fills nothing in: every
    // look at the queues starts from empty queues and no hold.
    DWORD erros;
    COMSTAT cs = {};
    ClearCommError(m_idcom, &erros, &cs);
    return cs.fCtsHold ? 0 : 1;
}

int SERIAL::LimitaEscrita(int segundos) {
    if (!m_idcom) return 0;
    if (segundos < 0) segundos = 0;
    if (segundos == m_limiteEscrita) return 1;
    // The read time-outs stay as the port has them: every read here is of
    // bytes already queued.
    COMMTIMEOUTS to = {};
    GetCommTimeouts(m_idcom, &to);
    PlatWriteBound(&to, m_dcb, segundos);
    if (!SetCommTimeouts(m_idcom, &to)) {
        m_limiteEscrita = -1;
        return 0;
    }
    m_limiteEscrita = segundos;
    return 1;
}

int SERIAL::Inicializa(const char* com, unsigned int brate, int tamrxbuffer, int tamtxbuffer) {
    if (m_idcom) {
        m_err = ERR_JA_INICIALIZADA;
        return 0;
    }
    // A null name opens as an empty one, and fails.
    char nome[64];
    m_idcom = CreateFileA(PlatPortName(com ? com : "", nome, sizeof nome),
                          GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (m_idcom == INVALID_HANDLE_VALUE) {
        m_err = ERR_ABERTURA;
        m_idcom = NULL;
        return 0;
    }
    if (!SetupComm(m_idcom, (DWORD)tamrxbuffer, (DWORD)tamtxbuffer)) {
        CloseHandle(m_idcom);
        m_err = ERR_ABERTURA;
        m_idcom = NULL;
        return 0;
    }
    // On failure m_dcb keeps what it held; the settings below still apply.
    GetCommState(m_idcom, &m_dcb);
    m_dcb.BaudRate = brate;
    m_dcb.ByteSize = 8;
    m_dcb.Parity = NOPARITY;
    m_dcb.StopBits = ONESTOPBIT;
    m_dcb.fParity = FALSE;
    m_dcb.fOutxCtsFlow = TRUE;
    PlatCleanDcb(&m_dcb);
    if (!SetCommState(m_idcom, &m_dcb)) {
        CloseHandle(m_idcom);
        m_err = ERR_CONFIG;
        m_idcom = NULL;
        return 0;
    }
    m_tamrxbuffer = tamrxbuffer;
    m_tamtxbuffer = tamtxbuffer;
    // Whatever write time-outs another program left (none, or ones that cut
    // every frame short) give way to the library's bound. A port that
    // refuses keeps its own, as before; the next command tries again.
    m_limiteEscrita = -1;
    LimitaEscrita(kPlatWriteBoundSeconds);
    return 1;
}

int SERIAL::Finaliza() {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    CloseHandle(m_idcom);
    m_err2 = 0;
    m_err = 0;
    m_idcom = NULL;
    m_tamrxbuffer = 0;
    m_tamtxbuffer = 0;
    m_limiteEscrita = -1;
    return 1;
}

int SERIAL::TxDados(const void* pbuffer, int cbytes) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    if (cbytes > m_tamtxbuffer) {
        m_err = ERR_BUFFER;
        return 0;
    }
    // Whether to send is decided on CTS as it is now, not as a wait's
    // polling last saw it.
    PlatLinesNow(m_idcom);
    if (!VerificaCTS()) {
        m_err = ERR_CTS;
        return 0;
    }
    // Room in the transmit queue: a full queue drains at the line's rate.
    const DWORD inicio = PlatTickMs();
    const DWORD limite = TempoLinhaMs(m_tamtxbuffer, m_dcb.BaudRate) + kMargemMs;
    for (;;) {
        const bool esgotado = (DWORD)(PlatTickMs() - inicio) >= limite;
        DWORD erros;
        COMSTAT cs = {};
        ClearCommError(m_idcom, &erros, &cs);
        if ((DWORD)m_tamtxbuffer - (DWORD)cbytes >= cs.cbOutQue) break;
        if (esgotado) {
            m_err = ERR_TIMEOUT;
            return 0;
        }
        PlatSleepMs(kPausaMs);
    }
    // A frame cut short by the write bound is a failed send too: CTS held
    // past it (the port has dropped what did not leave) is reported as such.
    DWORD cbWritten = 0;
    if (!WriteFile(m_idcom, pbuffer, (DWORD)cbytes, &cbWritten, NULL)) {
        ClearCommError(m_idcom, &m_err2, NULL);
        m_err = ERR_TRANSMISSAO;
        return 0;
    }
    if (cbWritten != (DWORD)cbytes) {
        PlatLinesNow(m_idcom);
        m_err = VerificaCTS() ? ERR_TRANSMISSAO : ERR_CTS;
        return 0;
    }
    return 1;
}

int SERIAL::RxDados(void* pbuffer, int cbytes, int* rec) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    if (cbytes > m_tamrxbuffer) {
        m_err = ERR_BUFFER;
        return 0;
    }
    if (!VerificaCTS()) {
        m_err = ERR_CTS;
        return 0;
    }
    // The whole block must be queued before the read.
    const DWORD inicio = PlatTickMs();
    const DWORD limite = TempoLinhaMs(cbytes, m_dcb.BaudRate) + kMargemMs;
    for (;;) {
        const bool esgotado = (DWORD)(PlatTickMs() - inicio) >= limite;
        DWORD erros;
        COMSTAT cs = {};
        ClearCommError(m_idcom, &erros, &cs);
        if (cs.cbInQue >= (DWORD)cbytes) break;
        if (esgotado) {
            m_err = ERR_TIMEOUT;
            return 0;
        }
        // With part of the block queued, waiting for input would return at
        // once: sleep instead.
        if (cs.cbInQue > 0)
            PlatSleepMs(kPausaMs);
        else
            PlatWaitInput(m_idcom, kPausaMs);
    }
    DWORD cbReceived = 0;
    if (!ReadFile(m_idcom, pbuffer, (DWORD)cbytes, &cbReceived, NULL)) {
        ClearCommError(m_idcom, &m_err2, NULL);
        if (rec) *rec = (int)cbReceived;
        m_err = ERR_RECEPCAO;
        return 0;
    }
    if (rec) *rec = (int)cbReceived;
    return 1;
}

int SERIAL::TemDados(int fila) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    DWORD erros;
    COMSTAT cs = {};
    ClearCommError(m_idcom, &erros, &cs);
    if (fila == 1) return cs.cbInQue > 0 ? 1 : 0;
    if (fila == 0) return cs.cbOutQue > 0 ? 1 : 0;
    return 0;
}

int SERIAL::LimpaBuffer(int buffer) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    DWORD flags = buffer == 1 ? PURGE_RXCLEAR : buffer == 0 ? PURGE_TXCLEAR : 0;
    if (flags && !PurgeComm(m_idcom, flags)) {
        m_err = ERR_FLUSH;
        return 0;
    }
    return 1;
}

int SERIAL::SetDCB(DCB* dcb) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    if (!SetCommState(m_idcom, dcb)) {
        m_err = ERR_PARAMETROS;
        return 0;
    }
    memcpy(&m_dcb, dcb, sizeof m_dcb);
    m_limiteEscrita = -1; // the line time per byte may have changed with the rate
    return 1;
}

int SERIAL::GetErro(char* erro) {
    if (m_err2) {
        if (m_err2 & CE_FRAME) m_err = ERR_FRAMING;
        if (m_err2 & CE_OVERRUN) m_err = ERR_OVERRUN;
        m_err2 = 0;
    }
    if (erro) strcpy(erro, TextoErro(m_err));
    int codigo = (int)m_err;
    m_err = 0;
    return codigo;
}

void SERIAL::EsperaDados(DWORD ms) {
    if (m_idcom)
        PlatWaitInput(m_idcom, ms);
    else
        PlatSleepMs(ms);
}
