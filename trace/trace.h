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

namespace trace {

// True while a trace file is open. The library's hooks test this and nothing
// else, so a trace that is off costs one branch.
extern bool ativo;

// Size at which the file is renamed to "<file>.1" and a new one begun.
const uint64_t kMaximoPadrao = 10u * 1024u * 1024u;

// Reads the library's setting and opens (or closes) the trace to match:
// the environment variable "<LIB>_TRACE" holding the file's path (and
// "<LIB>_TRACE_MAX" a size in bytes) or, on Windows, the keys File and
// MaxBytes of the section [Trace] in "<lib>.ini" beside the library.
// `significado` gives the text of a library code (null for none); `sucesso`
// is the library's success result of a command.
void Configura(const char* lib, const char* (*significado)(int), int sucesso);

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
        if (trace::ativo) trace::Chamada(__func__, ##__VA_ARGS__);                                 \
    } while (0)
