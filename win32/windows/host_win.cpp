// Host clocks and waits on Windows (see platform.h).
#include "platform.h"

#include <time.h>

time_t PlatTime(void) {
    return time(nullptr);
}

DWORD PlatTickMs(void) {
    return GetTickCount();
}

namespace {

// A high-resolution waitable timer sleeps ~1 ms where plain Sleep(1) sleeps a
// whole scheduler tick (often 15.6 ms). Older systems lack the flag; fall
// back to Sleep then.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

void ShortSleep(DWORD ms) {
    static thread_local HANDLE timer = CreateWaitableTimerExW(
        nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer) {
        LARGE_INTEGER due;
        due.QuadPart = -(LONGLONG)ms * 10000; // relative, in 100 ns units
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(timer, INFINITE);
            return;
        }
    }
    Sleep(ms);
}

// 1 when bytes are queued, 0 when not, -1 when the port cannot be asked
// (a USB adapter pulled out, a closed handle).
int HasInput(HANDLE h) {
    DWORD errors = 0;
    COMSTAT st{};
    // ClearCommError also clears the port's line-error flags; the callers
    // wait only where their own queue polls drop those flags the same way.
    if (!ClearCommError(h, &errors, &st)) return -1;
    return st.cbInQue > 0 ? 1 : 0;
}

} // namespace

void PlatWaitInput(HANDLE h, DWORD ms) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE || ms == 0) return;
    DWORD start = GetTickCount();
    for (;;) {
        int has = HasInput(h);
        if (has == 1) return;
        DWORD spent = GetTickCount() - start;
        if (spent >= ms) return;
        // A port that cannot be asked never gets input: sleep the wait out,
        // so that a caller polling in a loop does not spin.
        ShortSleep(has < 0 ? ms - spent : 1);
    }
}

namespace {

// Initialized when the DLL is attached, before any export can run, and never
// deleted: a static destructor may still call an export while detaching.
struct LineLock {
    CRITICAL_SECTION cs;
    LineLock() { InitializeCriticalSection(&cs); }
} g_line;

} // namespace

void PlatLineLock(void) {
    EnterCriticalSection(&g_line.cs);
}

void PlatLineUnlock(void) {
    LeaveCriticalSection(&g_line.cs);
}

void PlatSleepMs(DWORD ms) {
    ShortSleep(ms);
}
