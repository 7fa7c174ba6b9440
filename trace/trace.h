// The line trace: one line per event of a library's work on the line, for a
// support technician. Off unless asked for (see Configura); each library
// builds its own copy of this module and names its own setting.
//
// Every line: local date and time with milliseconds, "pid N", the library,
// the event and its details, e.g.
//   2026-01-31 14:03:07.512 pid 4711 fiskal32 call VendaItem("789", "ARROZ", ...)
//   2026-01-31 14:03:07.513 pid 4711 fiskal32 tx 49 bytes: 1B 66 30 31 ... |.f01789...|
//   2026-01-31 14:03:07.561 pid 4711 fiskal32 rx 1 byte in 47.9 ms: 00 |.|
//   2026-01-31 14:03:07.561 pid 4711 fiskal32 result 0: done (status byte 0)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace trace {

// True while a trace file is open. The library's hooks test this and nothing
// else, so a trace that is off costs one branch. Atomic because any thread
// may read it while another turns the trace off.
extern std::atomic<bool> ativo;
// True once the setting has been read (see Prepara).
extern std::atomic<bool> preparado;

// Size at which the file is renamed to "<file>.1" and a new one begun.
const uint64_t kMaximoPadrao = 10u * 1024u * 1024u;

// What the library that builds this module tells it about itself: its name
// ("fiskal32"), the text of a library code (null for none) and its success
// result of a command. Each library defines it, constant-initialized.
struct Biblioteca {
    const char* nome;
    const char* (*significado)(int);
    int sucesso;
};
extern const Biblioteca kBiblioteca;

// Reads the library's setting and opens (or closes) the trace to match:
// the environment variable "<LIB>_TRACE" holding the file's path (and
// "<LIB>_TRACE_MAX" a size in bytes) or, on Windows, the keys File and
// MaxBytes of the section [Trace] in "<lib>.ini" beside the library.
void Configura();
void ConfiguraUmaVez();
// The setting is read at the first export call, not when the library is
// loaded: on Windows a static constructor runs under the loader lock, where
// reading a profile, opening a file on a possibly slow share or loading
// advapi32's security calls may stall or deadlock the loading process.
inline void Prepara() {
    if (!preparado.load(std::memory_order_acquire)) ConfiguraUmaVez();
}

// One line under construction; written whole by Escreve.
class Linha {
  public:
    explicit Linha(const char* evento);
    Linha& Txt(const char* s);
    Linha& Fmt(const char* fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // A caller's string, quoted, with what is not printable escaped.
    Linha& Texto(const char* s);
    Linha& Arg(const char* s) {
        return Texto(s);
    }
    Linha& Arg(char* s) {
        return Texto(s);
    }
    Linha& Arg(char c);
    Linha& Arg(int i) {
        return Fmt("%d", i);
    }
    // "N bytes: hex |printable|"
    Linha& Bytes(const void* p, size_t n);
    void Escreve();
    // Escreve for the trace's own lines, written while its lock is held.
    void EscreveTravado();

  private:
    char buf_[16 * 1024];
    size_t n_ = 0;
};

// An export called with its arguments.
template <typename... A> void Chamada(const char* nome, A... args) {
    Linha l("call");
    l.Txt(nome).Txt("(");
    int i = 0;
    (void)i;
    ((l.Txt(i++ ? ", " : ""), l.Arg(args)), ...);
    l.Txt(")").Escreve();
}

// A frame sent; its time starts the clock of the reply.
void Envio(const void* p, size_t n);
// A reply read, with the time since the frame was sent.
void Resposta(const void* p, size_t n);
// A call's result with its meaning; `comando`: the call talked to the printer,
// so a library code may as well be the printer's status byte.
void Resultado(int r, bool comando);
// The queues purged: "rx", "tx" or "rx+tx".
void Purga(const char* filas);
// A serial failure: the library's serial code and text, what it means
// ("time-out", "CTS hold"...) and, when a system call failed, the system's
// reason (GetLastError and its text, errno's on POSIX).
void ErroSerial(int codigo, const char* texto, const char* nota, bool sistema);
// A port that did not open, with the system's reason and, when known, the
// serial code and its text.
void FalhaAbertura(const char* porta, int codigo, const char* texto);
const int kSemCodigo = -1;
// Anything else, as printf.
void Evento(const char* evento, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

} // namespace trace

// The hook at the top of an export: its name and arguments when tracing.
#define TRACE_CALL(...)                                                                            \
    do {                                                                                           \
        trace::Prepara();                                                                          \
        if (trace::ativo) trace::Chamada(__func__, ##__VA_ARGS__);                                 \
    } while (0)
