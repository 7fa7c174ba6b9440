// The library's globals and the command exchange that every export uses.
#pragma once

#include "serial.h"

// 1 from a successful IniciaImpressora to a successful FinalizaImpressora.
extern int dll_fIni;
// The printer's port.
extern SERIAL dll_Serial;
// The frame being built and, after the exchange, the reply. Never cleared:
// bytes that no command writes (the trailers) keep what was last there.
extern char dll_Buffer[5000];

// Sends bytes 0..tam-1 of dll_Buffer (writing ESC 'f' into bytes 0-1 first).
// 0 sent, 2 CTS hold, 9 port not open, 12 other serial failure.
char EnviaComando(int tam);
// Awaits the first reply byte for `delay` whole seconds, then reads `tam`
// bytes into dll_Buffer. 0 received, 2 CTS hold, 6 late, 12 other failure.
char RecebeResposta(int tam, int delay);

// Steps shared by the command exports once their frame is in dll_Buffer:
// send `tam` bytes, await a reply of `tamresp` bytes for `delay` seconds, and
// return its status byte as a signed char widened to int, or the exchange's
// code.
int ExecutaComando(int tam, int tamresp, int delay);

// Writes a text field by the strncpy rule: the first `width` characters of
// `s`, NUL-padded to `width`, no terminator inside the field. A null `s`
// reads as an empty string.
void CampoTexto(int offset, const char* s, int width);

// The text of a library result code, null for a status byte (significado.cpp).
const char* SignificadoFiskal32(int r);

// The library's entry notification (DllMain forwards to it): always TRUE.
BOOL WINAPI DllEntryPoint(HINSTANCE instancia, DWORD motivo, LPVOID reservado);
