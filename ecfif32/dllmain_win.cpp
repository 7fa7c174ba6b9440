// The Windows entry point; the work is in DllEntryPoint (dll.cpp).
#include "dll.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instancia, DWORD motivo, LPVOID reservado) {
    return DllEntryPoint(instancia, motivo, reservado);
}
