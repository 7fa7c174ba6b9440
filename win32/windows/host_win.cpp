// Host clocks and waits on Windows (see platform.h).
#include "platform.h"

#include <mmsystem.h>
#include <time.h>

time_t PlatTime(void) {
    return time(nullptr);
}

DWORD PlatTickMs(void) {
    return GetTickCount();
}

namespace {

// A high-resolution waitable timer sleeps ~1 ms where plain Sleep(1) sleeps a
// whole scheduler tick (often 15.6 ms). CreateWaitableTimerExW came with
// Vista and the flag with Windows 10 1803: the function is looked up when the
// DLL is loaded, so that the DLL still loads on XP, and where there is no such
// timer the waits raise the system timer's resolution instead (FineTimer).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

typedef HANDLE(WINAPI* CreateTimerExFn)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);

// Each thread's timer, made at its first wait and closed when the thread ends
// (PlatThreadEnd). INVALID_HANDLE_VALUE in the slot: the thread has none.
struct Timers {
    DWORD slot;
    CreateTimerExFn create;
    Timers() : slot(TlsAlloc()), create(nullptr) {
        HMODULE k = GetModuleHandleA("kernel32.dll");
        if (k)
            create = (CreateTimerExFn)(void (*)(void))GetProcAddress(k, "CreateWaitableTimerExW");
    }
    ~Timers() {
        if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    }
} g_timers;

HANDLE ThreadTimer() {
    if (g_timers.slot == TLS_OUT_OF_INDEXES || !g_timers.create) return nullptr;
    HANDLE t = (HANDLE)TlsGetValue(g_timers.slot);
    if (!t) {
        t = g_timers.create(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                            TIMER_ALL_ACCESS);
        if (!t) t = INVALID_HANDLE_VALUE; // the flag is unknown before Windows 10 1803
        TlsSetValue(g_timers.slot, t);
    }
    return t == INVALID_HANDLE_VALUE ? nullptr : t;
}

// For the length of one wait, where the thread has no high-resolution timer:
// a 1 ms system timer, so that Sleep(1) lasts 1-2 ms.
struct FineTimer {
    bool raised;
    FineTimer() : raised(!ThreadTimer() && timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~FineTimer() {
        if (raised) timeEndPeriod(1);
    }
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;
};

void ShortSleep(DWORD ms) {
    HANDLE timer = ThreadTimer();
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
    const FineTimer fine;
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

// The serial driver keeps its hold state current: ClearCommError always
// reports CTS as it is.
void PlatLinesNow(HANDLE) {}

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
    const FineTimer fine;
    ShortSleep(ms);
}

void PlatThreadEnd(void) {
    if (g_timers.slot == TLS_OUT_OF_INDEXES) return;
    HANDLE t = (HANDLE)TlsGetValue(g_timers.slot);
    if (t && t != INVALID_HANDLE_VALUE) CloseHandle(t);
    TlsSetValue(g_timers.slot, nullptr);
}
