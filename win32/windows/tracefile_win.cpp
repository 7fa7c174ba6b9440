// The trace file on Windows (see tracefile.h).
#include "tracefile.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool Numero(const char* s, uint64_t* x) {
    char* fim = nullptr;
    unsigned long long v = strtoull(s, &fim, 10);
    if (fim == s || *fim != '\0' || v == 0) return false;
    *x = v;
    return true;
}

// "<directory of this library>\<ini>"; false when it does not fit.
bool CaminhoIni(const char* ini, char* out, size_t n) {
    HMODULE mod = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)&CaminhoIni, &mod))
        return false;
    char dll[MAX_PATH];
    DWORD k = GetModuleFileNameA(mod, dll, sizeof dll);
    if (k == 0 || k >= sizeof dll) return false;
    char* barra = strrchr(dll, '\\');
    if (!barra) return false;
    barra[1] = '\0';
    int r = snprintf(out, n, "%s%s", dll, ini);
    return r > 0 && (size_t)r < n;
}

// Initialized when the DLL is attached (InitializeCriticalSection only, which
// is safe under the loader lock) and never deleted: a static destructor may
// still call an export while detaching.
struct TravaRastro {
    CRITICAL_SECTION cs;
    TravaRastro() { InitializeCriticalSection(&cs); }
} g_trava;

// The owner-only access list: full access for OWNER RIGHTS where the system
// knows that SID (Vista on), else for the current user by SID: XP has no
// Owner Rights, and a file made without a descriptor would take the
// folder's permissions. Null when neither can be made. Free with LocalFree.
PSECURITY_DESCRIPTOR DescritorDoDono() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Owner Rights came with Vista (6.0); XP's descriptor parser may not
    // refuse the name, so the version decides.
    const bool donoConhecido = LOBYTE(LOWORD(GetVersion())) >= 6;
    if (donoConhecido && ConvertStringSecurityDescriptorToSecurityDescriptorA(
                             "D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr))
        return sd;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    union {
        TOKEN_USER usuario;
        char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD n = 0;
    const BOOL ok = GetTokenInformation(token, TokenUser, &info, sizeof info, &n);
    CloseHandle(token);
    char* sid = nullptr;
    if (!ok || !ConvertSidToStringSidA(info.usuario.User.Sid, &sid)) return nullptr;
    char sddl[256];
    const int k = snprintf(sddl, sizeof sddl, "D:P(A;;FA;;;%s)", sid);
    LocalFree(sid);
    if (k <= 0 || (size_t)k >= sizeof sddl ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return nullptr;
    return sd;
}

// Puts the owner-only access list on a file that existed before: the list
// given to CreateFileA applies only to a file it creates.
bool SoDono(HANDLE h, PSECURITY_DESCRIPTOR sd) {
    BOOL presente = FALSE, padrao = FALSE;
    PACL dacl = nullptr;
    return GetSecurityDescriptorDacl(sd, &presente, &dacl, &padrao) && presente && dacl &&
           SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

} // namespace

void PlatTraceLock(void) {
    EnterCriticalSection(&g_trava.cs);
}

void PlatTraceUnlock(void) {
    LeaveCriticalSection(&g_trava.cs);
}

bool PlatTraceSetting(const char* variavel, const char* ini, char* caminho, size_t n,
                      uint64_t* maximo) {
    char nome[64];
    snprintf(nome, sizeof nome, "%s_MAX", variavel);
    char valor[64];
    DWORD k = GetEnvironmentVariableA(variavel, caminho, (DWORD)n);
    if (k > 0 && k < n) {
        k = GetEnvironmentVariableA(nome, valor, sizeof valor);
        if (k > 0 && k < sizeof valor) Numero(valor, maximo);
        return true;
    }
    char arquivo[MAX_PATH + 64];
    if (!CaminhoIni(ini, arquivo, sizeof arquivo)) return false;
    k = GetPrivateProfileStringA("Trace", "File", "", caminho, (DWORD)n, arquivo);
    if (k == 0 || k + 1 >= n) return false;
    if (GetPrivateProfileStringA("Trace", "MaxBytes", "", valor, sizeof valor, arquivo) > 0)
        Numero(valor, maximo);
    return true;
}

intptr_t PlatTraceOpen(const char* caminho) {
    // Owner only: the trace holds sale and customer data. Without the
    // descriptor the file is not made at all.
    PSECURITY_DESCRIPTOR sd = DescritorDoDono();
    if (!sd) return -1;
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    // Appending only: every write goes to the end in one piece. Reading the
    // data is asked for only because a lock on the file (rotation) needs it;
    // changing the access list, for a file that existed before. A reparse
    // point (a symbolic link) is opened as itself and then refused.
    HANDLE h = CreateFileA(caminho,
                           FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL |
                               WRITE_DAC | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const bool existia = h != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS;
    if (h == INVALID_HANDLE_VALUE) {
        LocalFree(sd);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok =
        GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        (!existia || SoDono(h, sd));
    LocalFree(sd);
    if (!ok) {
        CloseHandle(h);
        return -1;
    }
    return (intptr_t)h;
}

bool PlatTraceWrite(intptr_t h, const char* linha, size_t n) {
    DWORD escritos = 0;
    const BOOL ok = WriteFile((HANDLE)h, linha, (DWORD)n, &escritos, nullptr);
    if (ok && escritos == n) return true;
    // A part written (a full disk) is ended, so that the next line does not
    // join it.
    if (escritos > 0 && escritos < n) {
        DWORD k = 0;
        WriteFile((HANDLE)h, "\n", 1, &k, nullptr);
    }
    return false;
}

int64_t PlatTraceSize(intptr_t h) {
    LARGE_INTEGER t;
    return GetFileSizeEx((HANDLE)h, &t) ? (int64_t)t.QuadPart : -1;
}

bool PlatTraceSameFile(intptr_t h, const char* caminho) {
    HANDLE outro = CreateFileA(caminho, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (outro == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a, b;
    bool igual = GetFileInformationByHandle((HANDLE)h, &a) &&
                 GetFileInformationByHandle(outro, &b) &&
                 a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                 a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(outro);
    return igual;
}

bool PlatTraceRotate(const char* caminho) {
    char antigo[MAX_PATH + 8];
    int k = snprintf(antigo, sizeof antigo, "%s.1", caminho);
    if (k < 0 || (size_t)k >= sizeof antigo) return false;
    return MoveFileExA(caminho, antigo, MOVEFILE_REPLACE_EXISTING) != 0;
}

namespace {

// A byte far past any trace's end: the lock marks a rotation under way and
// never covers the lines being written.
OVERLAPPED LugarDaTrava() {
    OVERLAPPED o = {};
    o.Offset = 0;
    o.OffsetHigh = 0x40000000;
    return o;
}

} // namespace

int PlatTraceFileLock(intptr_t h) {
    OVERLAPPED o = LugarDaTrava();
    if (LockFileEx((HANDLE)h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o))
        return kTravaObtida;
    return GetLastError() == ERROR_LOCK_VIOLATION ? kTravaOcupada : kTravaSem;
}

void PlatTraceFileUnlock(intptr_t h) {
    OVERLAPPED o = LugarDaTrava();
    UnlockFileEx((HANDLE)h, 0, 1, 0, &o);
}

void PlatTraceClose(intptr_t h) {
    CloseHandle((HANDLE)h);
}

bool PlatTraceReopen(intptr_t* h, const char* caminho) {
    const intptr_t novo = PlatTraceOpen(caminho);
    CloseHandle((HANDLE)*h);
    *h = novo;
    return novo >= 0;
}

void PlatTraceStamp(char* out, size_t n, unsigned long* pid) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    snprintf(out, n, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
    *pid = (unsigned long)GetCurrentProcessId();
}

uint64_t PlatTraceMicros(void) {
    static LARGE_INTEGER freq;
    if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return (uint64_t)(c.QuadPart / freq.QuadPart) * 1000000u +
           (uint64_t)(c.QuadPart % freq.QuadPart) * 1000000u / (uint64_t)freq.QuadPart;
}
