// The Windows entry point, called by the C runtime's startup code after it
// has constructed the globals (and before it destroys them at detach).
#include "dll.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instancia, DWORD motivo, LPVOID reservado) {
    return DllEntryPoint(instancia, motivo, reservado);
}
