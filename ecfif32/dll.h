// The library's globals and the exchange that every command export uses.
#pragma once

#include "serial.h"

extern SERIAL dll_Serial;
// The frame under construction: the longest frame (489 bytes) plus the byte
// that formatting leaves behind its last field.
extern char dll_Comando[489 + 1];
// The exchange buffer: the frame is sent from here, the reply read into it.
extern char dll_Buffer[512];
// 1 while IniciaImpressora has the port open.
extern unsigned char dll_fIni;

// ESC, 'f' and the first two characters of `codigo` into prefixo[0..3]; no NUL.
void MontaPrefixo(char* prefixo, const char* codigo);
// A serial error code (an ErroSerial) to the library's result code;
// ECFIF32_ERRO_DESCONHECIDO for any other.
int MapeiaErroSerial(int erroserial);
// Sends dll_Comando[0..tam-1] with CTS flow control `cts`, reads `tamresp`
// reply bytes waiting `timeout` s (+100 ms a byte); returns the status byte
// as a signed char widened to int, or a result code.
int ExecutaComando(int tam, int tamresp, int timeout, int cts);

// The text of a library result code, null for a status byte (significado.cpp).
const char* SignificadoEcfif32(int r);

// The library's entry function: 1 for every notification, nothing else. The
// globals are constructed before it runs and destroyed after the last call.
BOOL WINAPI DllEntryPoint(HINSTANCE instancia, DWORD motivo, LPVOID reservado);
