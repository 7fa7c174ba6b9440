// The trace file on Windows (see tracefile.h).
#include "tracefile.h"

#include <windows.h>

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

} // namespace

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
    // Owner only: the trace holds sale and customer data.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                             &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    // Appending only: every write goes to the end in one piece. A reparse
    // point (a symbolic link) is opened as itself and then refused.
    HANDLE h = CreateFileA(caminho, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (sd) LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        return -1;
    }
    return (intptr_t)h;
}

bool PlatTraceWrite(intptr_t h, const char* linha, size_t n) {
    DWORD escritos = 0;
    return WriteFile((HANDLE)h, linha, (DWORD)n, &escritos, nullptr) && escritos == n;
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

void PlatTraceClose(intptr_t h) {
    CloseHandle((HANDLE)h);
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
