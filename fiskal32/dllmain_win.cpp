// The Windows entry point, called by the C runtime's startup code after it
// has constructed the globals (and before it destroys them at detach).
#include "dll.h"
#include "platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instancia, DWORD motivo, LPVOID reservado) {
    // The platform's per-thread wait timer goes with its thread.
    if (motivo == DLL_THREAD_DETACH || motivo == DLL_PROCESS_DETACH) PlatThreadEnd();
    return DllEntryPoint(instancia, motivo, reservado);
}
