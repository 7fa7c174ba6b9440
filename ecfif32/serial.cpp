// SERIAL of ecfif32 (see serial.h).
#include "serial.h"

#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "trace.h"

namespace {

// ERR_INCOMPLETO has no text of its own: it reads as an unknown code.
const struct {
    int codigo;
    const char* texto;
} kTextos[] = {
    {0, ""},
    {ERR_NAO_INICIALIZADA, "Serial nao inicializada"},
    {ERR_JA_INICIALIZADA, "Serial ja inicializada"},
    {ERR_ABERTURA, "Erro na Abertura"},
    {ERR_CONFIG, "Problemas na Configuracao"},
    {ERR_FLUSH, "Erro no Flush"},
    {ERR_BUFFER, "Buffer muito pequeno para comunicacao"},
    {ERR_CTS, "Timeout de CTS"},
    {ERR_TX_PENDENTE, "Transmissao pendente"},
    {ERR_TRANSMISSAO, "Erro na Transmissao"},
    {ERR_RECEPCAO, "Erro na Recepcao"},
    {ERR_FRAMING, "Erro de framing"},
    {ERR_OVERRUN, "Erro de overrun"},
    {ERR_BREAK, "Break detectado na comunicacao"},
    {ERR_DEVICE, "Erro no device durante a comunicacao"},
    {ERR_RXOVER, "Overflow no buffer de recepcao serial"},
    {ERR_PARIDADE, "Erro de paridade"},
    {ERR_TXFULL, "Buffer de transmissao serial esta cheio"},
};

const char* TextoErro(int codigo) {
    for (const auto& t : kTextos)
        if (t.codigo == codigo) return t.texto;
    return "Erro desconhecido";
}

// Whether a box would be seen: a service runs in a window station nobody
// sees (session 0), where a modal box would never be closed and the call
// would never return. When that cannot be told, no box.
bool JanelaVisivel() {
    USEROBJECTFLAGS f = {};
    DWORD n = 0;
    HWINSTA estacao = GetProcessWindowStation();
    return estacao && GetUserObjectInformationA(estacao, UOI_FLAGS, &f, sizeof f, &n) &&
           (f.dwFlags & WSF_VISIBLE);
}

// Shows why the port could not be opened. The box is the library's only user
// interface; the text comes from the system when it has one for `codigo`.
void MostraErroAbertura(DWORD codigo) {
    if (!JanelaVisivel()) return;
    char* texto = nullptr;
    // IGNORE_INSERTS: a system text with %1 inserts and no argument list
    // would otherwise make FormatMessageA read arguments that do not exist.
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, codigo, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&texto, 0, nullptr);
    char proprio[32];
    const char* mostra = texto;
    if (n == 0 || !texto || !texto[0]) {
        snprintf(proprio, sizeof proprio, "Erro %lu", (unsigned long)codigo);
        mostra = proprio;
    }
    if (trace::ativo) {
        // What the box says, for whoever reads the trace (on Linux, where no
        // box is shown and nothing is written to the application's streams,
        // only there). The call waits until the box is closed.
        size_t k = strlen(mostra);
        while (k > 0 && (mostra[k - 1] == '\r' || mostra[k - 1] == '\n' || mostra[k - 1] == ' '))
            k--;
        trace::Evento("message-box", "\"DLL CreateFile error\": %.*s", (int)k, mostra);
    }
    MessageBoxA(nullptr, mostra, "DLL CreateFile error", MB_OK | MB_ICONINFORMATION);
    if (texto) LocalFree(texto);
    SetLastError(codigo); // the reason stays for whoever asks next (the trace)
}

} // namespace

SERIAL::SERIAL() {
    ZeraEstado();
}

SERIAL::~SERIAL() {
    Finaliza();
}

void SERIAL::ZeraEstado() {
    m_err2 = 0;
    m_err = 0;
    m_idcom = nullptr;
    m_tamrxbuffer = 0;
    m_tamtxbuffer = 0;
    m_limiteAplicado = false;
}

int SERIAL::Inicializa(const char* com, DWORD brate, int tamrxbuffer, int tamtxbuffer) {
    if (m_idcom) {
        m_err = ERR_JA_INICIALIZADA;
        return 0;
    }
    char nome[64];
    const char* dispositivo = PlatPortName(com, nome, sizeof nome);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (dispositivo)
        h = CreateFileA(dispositivo, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    else
        SetLastError(ERROR_INVALID_NAME); // no name: fail as a bad name would
    if (h == INVALID_HANDLE_VALUE) {
        MostraErroAbertura(GetLastError());
        m_err = ERR_ABERTURA;
        m_idcom = nullptr;
        return 0;
    }
    m_idcom = h;

    if (!GetCommState(m_idcom, &m_dcb)) {
        CloseHandle(m_idcom);
        m_err = ERR_CONFIG;
        m_idcom = nullptr;
        return 0;
    }
    m_dcb.BaudRate = brate;
    m_dcb.ByteSize = 8;
    m_dcb.Parity = NOPARITY;
    m_dcb.StopBits = ONESTOPBIT;
    m_dcb.fParity = 0;
    m_dcb.fOutxCtsFlow = 1;
    PlatCleanDcb(&m_dcb);
    if (!SetCommState(m_idcom, &m_dcb)) {
        CloseHandle(m_idcom);
        m_err = ERR_CONFIG;
        m_idcom = nullptr;
        return 0;
    }

    m_timeouts.ReadIntervalTimeout = 100;
    m_timeouts.ReadTotalTimeoutMultiplier = 100;
    m_timeouts.ReadTotalTimeoutConstant = 10000;
    // A write bound as well: with CTS flow control and no write time-out a
    // printer that holds CTS low would keep a write, and the line, for ever.
    PlatWriteBound(&m_timeouts, m_dcb, kPlatWriteBoundSeconds);
    m_limiteAplicado = SetCommTimeouts(m_idcom, &m_timeouts) != 0;

    m_tamrxbuffer = tamrxbuffer;
    m_tamtxbuffer = tamtxbuffer;
    return 1;
}

int SERIAL::Finaliza() {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    CloseHandle(m_idcom);
    ZeraEstado();
    return 1;
}

int SERIAL::LimpaBuffer(int buffer) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    if ((buffer == 0 || buffer == 1) && !PurgeComm(m_idcom, PURGE_RXCLEAR)) {
        m_err = ERR_FLUSH;
        return 0;
    }
    if ((buffer == 0 || buffer == 2) && !PurgeComm(m_idcom, PURGE_TXCLEAR)) {
        m_err = ERR_FLUSH;
        return 0;
    }
    return 1;
}

int SERIAL::TemDados(int fila) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    DWORD erros = 0;
    COMSTAT st;
    memset(&st, 0, sizeof st);
    ClearCommError(m_idcom, &erros, &st); // the line errors are dropped here
    if ((fila == 0 || fila == 1) && st.cbInQue == 0) return 0;
    if ((fila == 0 || fila == 2) && st.cbOutQue == 0) return 0;
    return 1;
}

int SERIAL::VerificaCTS() {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    DWORD erros = 0;
    COMSTAT st;
    memset(&st, 0, sizeof st);
    ClearCommError(m_idcom, &erros, &st);
    return st.fCtsHold ? 0 : 1;
}

int SERIAL::LimitaEscrita(int timeout) {
    if (!m_idcom) return 0;
    COMMTIMEOUTS to = m_timeouts;
    PlatWriteBound(&to, m_dcb, timeout);
    if (m_limiteAplicado &&
        to.WriteTotalTimeoutMultiplier == m_timeouts.WriteTotalTimeoutMultiplier &&
        to.WriteTotalTimeoutConstant == m_timeouts.WriteTotalTimeoutConstant)
        return 1;
    m_timeouts = to;
    m_limiteAplicado = SetCommTimeouts(m_idcom, &m_timeouts) != 0;
    return m_limiteAplicado ? 1 : 0;
}

int SERIAL::TxDados(void* pbuffer, DWORD cbytes, DWORD* env, int cts) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    if (TemDados(2)) {
        m_err = ERR_TX_PENDENTE;
        return 0;
    }
    if (cbytes > (DWORD)m_tamtxbuffer) {
        m_err = ERR_BUFFER;
        return 0;
    }
    const DWORD fluxo = cts ? 1 : 0;
    if (m_dcb.fOutxCtsFlow != fluxo) {
        m_dcb.fOutxCtsFlow = fluxo;
        if (!SetCommState(m_idcom, &m_dcb)) {
            m_err = ERR_CONFIG;
            return 0;
        }
    }
    // Whether to send is decided on CTS as it is now, not as a wait's
    // polling last saw it.
    if (cts) PlatLinesNow(m_idcom);
    if (cts && !VerificaCTS()) {
        m_err = ERR_CTS;
        return 0;
    }
    DWORD enviados = 0;
    if (!env) env = &enviados;
    if (!WriteFile(m_idcom, pbuffer, cbytes, env, nullptr)) {
        ClearCommError(m_idcom, &m_err2, nullptr);
        m_err = ERR_TRANSMISSAO;
        return 0;
    }
    // Cut short by the write bound: the port has dropped what did not leave.
    if (*env != cbytes) {
        if (cts) PlatLinesNow(m_idcom);
        m_err = cts && !VerificaCTS() ? ERR_CTS : ERR_TRANSMISSAO;
        return 0;
    }
    return 1;
}

int SERIAL::RxDados(void* pbuffer, DWORD cbytes, DWORD* rec, int timeout) {
    if (!m_idcom) {
        m_err = ERR_NAO_INICIALIZADA;
        return 0;
    }
    if (cbytes > (DWORD)m_tamrxbuffer) {
        m_err = ERR_BUFFER;
        return 0;
    }
    m_timeouts.ReadTotalTimeoutConstant = (DWORD)timeout * 1000;
    SetCommTimeouts(m_idcom, &m_timeouts);

    DWORD n = 0;
    if (!ReadFile(m_idcom, pbuffer, cbytes, &n, nullptr)) {
        ClearCommError(m_idcom, &m_err2, nullptr);
        if (rec) *rec = n;
        m_err = ERR_RECEPCAO;
        return 0;
    }
    if (rec) *rec = n;
    if (!VerificaCTS() && n == 0) {
        m_err = ERR_CTS;
        return 0;
    }
    if (n != cbytes) {
        m_err = ERR_INCOMPLETO;
        return 0;
    }
    return 1;
}

int SERIAL::GetErro(char* erro) {
    if (m_err2) {
        // Later tests win: CE_TXFULL outranks every other flag.
        static const struct {
            DWORD bit;
            int codigo;
        } kOrdem[] = {{CE_BREAK, ERR_BREAK},   {CE_IOE, ERR_DEVICE},
                      {CE_FRAME, ERR_FRAMING}, {CE_OVERRUN, ERR_OVERRUN},
                      {CE_RXOVER, ERR_RXOVER}, {CE_RXPARITY, ERR_PARIDADE},
                      {CE_TXFULL, ERR_TXFULL}};
        for (const auto& o : kOrdem)
            if (m_err2 & o.bit) m_err = o.codigo;
        m_err2 = 0;
    }
    if (erro) strcpy(erro, TextoErro(m_err));
    int codigo = m_err;
    m_err = 0;
    return codigo;
}

void SERIAL::EsperaDados(DWORD ms) {
    if (m_idcom)
        PlatWaitInput(m_idcom, ms);
    else
        PlatSleepMs(ms);
}
