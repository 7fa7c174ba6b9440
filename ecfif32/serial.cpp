// SERIAL of ecfif32 (see serial.h).
#include "serial.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"

namespace {

const char* TextoErro(int codigo) {
    static const char* const kTextos[] = {
        "",
        "Serial nao inicializada",
        "Serial ja inicializada",
        "Erro na Abertura",
        "Problemas na Configuracao",
        "Erro no Flush",
        "Buffer muito pequeno para comunicacao",
        "Timeout de CTS",
        "Transmissao pendente",
        "Erro na Transmissao",
        nullptr, // 10 shares the text of unknown codes
        "Erro na Recepcao",
        "Erro de framing",
        "Erro de overrun",
        "Break detectado na comunicacao",
        "Erro no device durante a comunicacao",
        "Overflow no buffer de recepcao serial",
        "Erro de paridade",
        "Buffer de transmissao serial esta cheio",
    };
    const int n = (int)(sizeof kTextos / sizeof kTextos[0]);
    if (codigo >= 0 && codigo < n && kTextos[codigo]) return kTextos[codigo];
    return "Erro desconhecido";
}

// Shows why the port could not be opened. The box is the library's only user
// interface; the text comes from the system when it has one for `codigo`.
void MostraErroAbertura(DWORD codigo) {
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
    MessageBoxA(nullptr, mostra, "DLL CreateFile error", MB_OK | MB_ICONINFORMATION);
    if (texto) LocalFree(texto);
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
}

int SERIAL::Inicializa(const char* com, DWORD brate, int tamrxbuffer, int tamtxbuffer) {
    if (m_idcom) {
        m_err = 2;
        return 0;
    }
    char nome[64];
    const char* dispositivo = NomeDispositivo(com, nome, sizeof nome);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (dispositivo)
        h = CreateFileA(dispositivo, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    else
        SetLastError(ERROR_INVALID_NAME); // no name: fail as a bad name would
    if (h == INVALID_HANDLE_VALUE) {
        MostraErroAbertura(GetLastError());
        m_err = 3;
        m_idcom = nullptr;
        return 0;
    }
    m_idcom = h;

    if (!GetCommState(m_idcom, &m_dcb)) {
        CloseHandle(m_idcom);
        m_err = 4;
        m_idcom = nullptr;
        return 0;
    }
    m_dcb.BaudRate = brate;
    m_dcb.ByteSize = 8;
    m_dcb.Parity = NOPARITY;
    m_dcb.StopBits = ONESTOPBIT;
    m_dcb.fParity = 0;
    m_dcb.fOutxCtsFlow = 1;
    if (!SetCommState(m_idcom, &m_dcb)) {
        CloseHandle(m_idcom);
        m_err = 4;
        m_idcom = nullptr;
        return 0;
    }

    m_timeouts.ReadIntervalTimeout = 100;
    m_timeouts.ReadTotalTimeoutMultiplier = 100;
    m_timeouts.ReadTotalTimeoutConstant = 10000;
    m_timeouts.WriteTotalTimeoutMultiplier = 0;
    m_timeouts.WriteTotalTimeoutConstant = 0;
    SetCommTimeouts(m_idcom, &m_timeouts);

    m_tamrxbuffer = tamrxbuffer;
    m_tamtxbuffer = tamtxbuffer;
    return 1;
}

int SERIAL::Finaliza() {
    if (!m_idcom) {
        m_err = 1;
        return 0;
    }
    CloseHandle(m_idcom);
    ZeraEstado();
    return 1;
}

int SERIAL::LimpaBuffer(int buffer) {
    if (!m_idcom) {
        m_err = 1;
        return 0;
    }
    if ((buffer == 0 || buffer == 1) && !PurgeComm(m_idcom, PURGE_RXCLEAR)) {
        m_err = 5;
        return 0;
    }
    if ((buffer == 0 || buffer == 2) && !PurgeComm(m_idcom, PURGE_TXCLEAR)) {
        m_err = 5;
        return 0;
    }
    return 1;
}

int SERIAL::TemDados(int fila) {
    if (!m_idcom) {
        m_err = 1;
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
        m_err = 1;
        return 0;
    }
    DWORD erros = 0;
    COMSTAT st;
    memset(&st, 0, sizeof st);
    ClearCommError(m_idcom, &erros, &st);
    return st.fCtsHold ? 0 : 1;
}

int SERIAL::TxDados(void* pbuffer, DWORD cbytes, DWORD* env, int cts) {
    if (!m_idcom) {
        m_err = 1;
        return 0;
    }
    if (TemDados(2)) {
        m_err = 8;
        return 0;
    }
    if (cbytes > (DWORD)m_tamtxbuffer) {
        m_err = 6;
        return 0;
    }
    const DWORD fluxo = cts ? 1 : 0;
    if (m_dcb.fOutxCtsFlow != fluxo) {
        m_dcb.fOutxCtsFlow = fluxo;
        if (!SetCommState(m_idcom, &m_dcb)) {
            m_err = 4;
            return 0;
        }
    }
    if (cts && !VerificaCTS()) {
        m_err = 7;
        return 0;
    }
    DWORD enviados = 0;
    if (!env) env = &enviados;
    if (!WriteFile(m_idcom, pbuffer, cbytes, env, nullptr)) {
        ClearCommError(m_idcom, &m_err2, nullptr);
        m_err = 9;
        return 0;
    }
    return 1;
}

int SERIAL::RxDados(void* pbuffer, DWORD cbytes, DWORD* rec, int timeout) {
    if (!m_idcom) {
        m_err = 1;
        return 0;
    }
    if (cbytes > (DWORD)m_tamrxbuffer) {
        m_err = 6;
        return 0;
    }
    m_timeouts.ReadTotalTimeoutConstant = (DWORD)timeout * 1000;
    SetCommTimeouts(m_idcom, &m_timeouts);

    DWORD n = 0;
    if (!ReadFile(m_idcom, pbuffer, cbytes, &n, nullptr)) {
        ClearCommError(m_idcom, &m_err2, nullptr);
        if (rec) *rec = n;
        m_err = 11;
        return 0;
    }
    if (rec) *rec = n;
    if (!VerificaCTS() && n == 0) {
        m_err = 7;
        return 0;
    }
    if (n != cbytes) {
        m_err = 10;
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
        } kOrdem[] = {{CE_BREAK, 14},  {CE_IOE, 15},      {CE_FRAME, 12}, {CE_OVERRUN, 13},
                      {CE_RXOVER, 16}, {CE_RXPARITY, 17}, {CE_TXFULL, 18}};
        for (const auto& o : kOrdem)
            if (m_err2 & o.bit) m_err = o.codigo;
        m_err2 = 0;
    }
    if (erro) strcpy(erro, TextoErro(m_err));
    int codigo = m_err;
    m_err = 0;
    return codigo;
}

void SERIAL::AguardaDados(DWORD ms) {
    if (m_idcom)
        PlatWaitInput(m_idcom, ms);
    else
        PlatSleepMs(ms);
}

const char* NomePortaWin32(const char* com, char* buf, size_t tam) {
    if (!com) return nullptr;
    if (toupper((unsigned char)com[0]) != 'C' || toupper((unsigned char)com[1]) != 'O' ||
        toupper((unsigned char)com[2]) != 'M')
        return com;
    const char* d = com + 3;
    if (!*d) return com;
    unsigned long n = 0;
    for (const char* p = d; *p; p++) {
        if (!isdigit((unsigned char)*p)) return com;
        if (n < 10) n = n * 10 + (unsigned long)(*p - '0');
    }
    if (n < 10) return com;
    int k = snprintf(buf, tam, "\\\\.\\%s", com);
    if (k < 0 || (size_t)k >= tam) return com;
    return buf;
}
