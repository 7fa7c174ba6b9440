// The line trace (see trace.h). A trace that cannot be written turns itself
// off: it never changes a result, never blocks and never stops a sale.
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "tracefile.h"
#include "win32.h"

namespace trace {

std::atomic<bool> ativo{false};
std::atomic<bool> preparado{false};

namespace {

// Every member has an initializer, so that the state is set before any
// export can run (constant initialization). Guarded by the trace lock
// (PlatTraceLock): any thread may write a line (VersaoBiblioteca takes no
// line lock) while another rotates, reopens or closes the file.
struct Estado {
    char caminho[1024] = {};
    intptr_t arquivo = -1;
    uint64_t maximo = kMaximoPadrao;
};
Estado g;

const size_t kTextoMax = 600;  // characters of a caller's string shown
const size_t kBytesMax = 3072; // bytes of a frame or reply shown: the longest frame

struct Trava {
    Trava() { PlatTraceLock(); }
    ~Trava() { PlatTraceUnlock(); }
    Trava(const Trava&) = delete;
    Trava& operator=(const Trava&) = delete;
};

// Under the trace lock.
void Desliga() {
    ativo = false;
    // The handle is forgotten before it is closed: never a closed one in
    // the state (a fork in between would hand it to the child).
    const intptr_t h = g.arquivo;
    g.arquivo = -1;
    if (h >= 0) PlatTraceClose(h);
}

// The file is full: renames it to "<file>.1" and begins a new one. Processes
// sharing the file rotate it one at a time under a lock on the file itself,
// and only while the name still leads to the file they hold, so a fresh file
// that another process has just begun is never renamed over the full
// generation. False when the trace cannot go on. Under the trace lock.
bool Gira() {
    const int trava = PlatTraceFileLock(g.arquivo);
    // Another process is rotating: this line goes where the handle points
    // (the file it is renaming) and the next one looks again.
    if (trava == kTravaOcupada) return true;
    bool ok = true;
    if (PlatTraceSameFile(g.arquivo, g.caminho)) ok = PlatTraceRotate(g.caminho);
    if (trava == kTravaObtida) PlatTraceFileUnlock(g.arquivo);
    // A rename that fails would leave the file growing past its limit and
    // reopened for every line: the trace stops instead.
    if (!ok) return false;
    return PlatTraceReopen(&g.arquivo, g.caminho);
}

// Under the trace lock.
void Grava(const char* linha, size_t n) {
    if (g.arquivo < 0) return;
    const int64_t tam = PlatTraceSize(g.arquivo);
    if (tam < 0) return Desliga();
    if ((uint64_t)tam + n > g.maximo && tam > 0 && !Gira()) return Desliga();
    if (!PlatTraceWrite(g.arquivo, linha, n)) Desliga();
}

// A line about the trace itself, written while the lock is held.
void GravaEvento(const char* evento, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

void LeConfiguracao() {
    const char* lib = kBiblioteca.nome;
    char variavel[32], ini[32], caminho[sizeof g.caminho];
    size_t k = 0;
    for (; lib[k] && k + 1 < sizeof variavel; k++)
        variavel[k] = (char)(lib[k] >= 'a' && lib[k] <= 'z' ? lib[k] - 'a' + 'A' : lib[k]);
    variavel[k] = '\0';
    snprintf(variavel + k, sizeof variavel - k, "_TRACE");
    snprintf(ini, sizeof ini, "%s.ini", lib);
    uint64_t maximo = kMaximoPadrao;
    if (!PlatTraceSetting(variavel, ini, caminho, sizeof caminho, &maximo)) return Desliga();
    if (g.arquivo >= 0 && strcmp(caminho, g.caminho) == 0) {
        g.maximo = maximo;
        return;
    }
    Desliga();
    memcpy(g.caminho, caminho, sizeof caminho);
    g.maximo = maximo;
    g.arquivo = PlatTraceOpen(g.caminho);
    ativo = g.arquivo >= 0;
    if (ativo)
        GravaEvento("trace", "on, file %s, rotated at %llu bytes", g.caminho,
                    (unsigned long long)g.maximo);
}

} // namespace

void Configura() {
    const Trava t;
    LeConfiguracao();
    preparado.store(true, std::memory_order_release);
}

void ConfiguraUmaVez() {
    const Trava t;
    if (preparado.load(std::memory_order_relaxed)) return;
    LeConfiguracao();
    preparado.store(true, std::memory_order_release);
}

Linha::Linha(const char* evento) {
    char hora[32];
    unsigned long pid = 0;
    PlatTraceStamp(hora, sizeof hora, &pid);
    Fmt("%s pid %lu %s %s ", hora, pid, kBiblioteca.nome, evento);
}

Linha& Linha::Txt(const char* s) {
    size_t k = strlen(s);
    if (k > sizeof buf_ - 2 - n_) k = sizeof buf_ - 2 - n_;
    memcpy(buf_ + n_, s, k);
    n_ += k;
    return *this;
}

Linha& Linha::Fmt(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(buf_ + n_, sizeof buf_ - 1 - n_, fmt, ap);
    va_end(ap);
    if (k > 0) n_ += (size_t)k < sizeof buf_ - 2 - n_ ? (size_t)k : sizeof buf_ - 2 - n_;
    return *this;
}

Linha& Linha::Texto(const char* s) {
    if (!s) return Txt("NULL");
    Txt("\"");
    size_t i = 0;
    for (; s[i] && i < kTextoMax; i++) {
        const unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\')
            Fmt("\\%c", c);
        else if (c >= 0x20 && c < 0x7F)
            Fmt("%c", c);
        else
            Fmt("\\x%02X", c);
    }
    Txt("\"");
    if (s[i]) Txt("...");
    return *this;
}

Linha& Linha::Arg(char c) {
    const char s[2] = {c, 0};
    return c ? Fmt("'%s'", c >= 0x20 && c < 0x7F ? s : "?").Fmt(" (%d)", (unsigned char)c)
             : Txt("'\\0'");
}

Linha& Linha::Bytes(const void* p, size_t n) {
    const unsigned char* b = (const unsigned char*)p;
    const size_t m = n < kBytesMax ? n : kBytesMax;
    Fmt("%lu byte%s:", (unsigned long)n, n == 1 ? "" : "s");
    for (size_t i = 0; i < m; i++)
        Fmt(" %02X", b[i]);
    Txt(" |");
    for (size_t i = 0; i < m; i++) {
        const char c[2] = {(char)(b[i] >= 0x20 && b[i] < 0x7F ? b[i] : '.'), 0};
        Txt(c);
    }
    Txt("|");
    if (m < n) Fmt(" (%lu more not shown)", (unsigned long)(n - m));
    return *this;
}

void Linha::Escreve() {
    const Trava t;
    EscreveTravado();
}

void Linha::EscreveTravado() {
    buf_[n_++] = '\n';
    Grava(buf_, n_);
}

namespace {

void GravaEvento(const char* evento, const char* fmt, ...) {
    Linha l(evento);
    char texto[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(texto, sizeof texto, fmt, ap);
    va_end(ap);
    l.Txt(texto).EscreveTravado();
}

// When the last frame went out: written and read by the thread that holds the
// line lock.
std::atomic<uint64_t> g_envio{0};

} // namespace

void Envio(const void* p, size_t n) {
    g_envio.store(PlatTraceMicros(), std::memory_order_relaxed);
    Linha("tx").Bytes(p, n).Escreve();
}

void Resposta(const void* p, size_t n) {
    const uint64_t us = PlatTraceMicros() - g_envio.load(std::memory_order_relaxed);
    Linha l("rx");
    l.Bytes(p, n).Fmt(" in %.1f ms", (double)us / 1000.0).Escreve();
}

void Resultado(int r, bool comando) {
    const char* texto = kBiblioteca.significado ? kBiblioteca.significado(r) : nullptr;
    Linha l("result");
    l.Fmt("%d: ", r);
    if (!texto)
        l.Fmt("printer status byte 0x%02X", (unsigned)r & 0xFF);
    else if (comando && r != kBiblioteca.sucesso && r >= -128 && r <= 127)
        l.Fmt("%s, or status byte %d", texto, r);
    else
        l.Txt(texto);
    l.Escreve();
}

void Purga(const char* filas) {
    Linha("purge").Txt(filas).Escreve();
}

namespace {

// GetLastError and its text (errno's, through the stand-in, on POSIX).
void Sistema(Linha& l) {
    const DWORD erro = GetLastError();
    char* texto = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, erro, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&texto, 0, nullptr);
    l.Fmt("; system error %lu", (unsigned long)erro);
    if (n && texto) {
        while (n > 0 && (texto[n - 1] == '\r' || texto[n - 1] == '\n' || texto[n - 1] == ' '))
            texto[--n] = '\0';
        l.Txt(": ").Txt(texto);
    }
    if (texto) LocalFree(texto);
    SetLastError(erro);
}

} // namespace

void ErroSerial(int codigo, const char* texto, const char* nota, bool sistema) {
    Linha l("serial-error");
    l.Fmt("%d \"%s\"", codigo, texto ? texto : "");
    if (nota && nota[0]) l.Txt(" (").Txt(nota).Txt(")");
    if (sistema) Sistema(l);
    l.Escreve();
}

void FalhaAbertura(const char* porta, int codigo, const char* texto) {
    Linha l("open-failed");
    l.Texto(porta);
    if (codigo != kSemCodigo) l.Fmt(": serial %d \"%s\"", codigo, texto ? texto : "");
    Sistema(l);
    l.Escreve();
}

void Evento(const char* evento, const char* fmt, ...) {
    Linha l(evento);
    char texto[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(texto, sizeof texto, fmt, ap);
    va_end(ap);
    l.Txt(texto).Escreve();
}

} // namespace trace
