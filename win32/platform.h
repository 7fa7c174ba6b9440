// What the libraries need from the host beyond the Win32 subset: clocks and
// a way to wait for input without spinning. Implemented per platform
// (win32/posix, win32/windows) and by the fake port of the unit tests, which
// drives both clocks itself so that time-out logic runs without real waiting.
#pragma once

#include <stdio.h>
#include <time.h>

#include "win32.h"

// Puts over `d` the settings a port has on a clean system, where another
// program may have left others (Windows keeps a port's DCB across opens): no
// XON/XOFF, which would swallow the bytes 0x11 and 0x13; no DSR flow control
// or sensitivity, which stall or drop data; no abort on error, which fails
// every call after a line error; no NUL stripping; binary mode; DTR and RTS
// on. Every other member stays.
inline void PlatCleanDcb(DCB* d) {
    d->fBinary = 1;
    d->fOutX = 0;
    d->fInX = 0;
    d->fOutxDsrFlow = 0;
    d->fDsrSensitivity = 0;
    d->fAbortOnError = 0;
    d->fNull = 0;
    d->fDtrControl = DTR_CONTROL_ENABLE;
    d->fRtsControl = RTS_CONTROL_ENABLE;
}

// The write time-outs for a command whose reply may take `seconds`: a frame
// with CTS flow control waits while the printer holds CTS low, and without a
// write time-out it would wait for ever, holding the line. The write ends at
// the latest after `seconds` plus the frame's line time, counted here in
// whole milliseconds per byte (2 ms at 9600 bit/s, 8N1); what has not left
// by then is dropped and the write reports the bytes that did. The read
// members stay.
inline void PlatWriteBound(COMMTIMEOUTS* to, const DCB& d, int seconds) {
    const DWORD bits = 1 + (d.ByteSize ? d.ByteSize : 8) + (d.Parity != NOPARITY ? 1 : 0) +
                       (d.StopBits == ONESTOPBIT ? 1 : 2);
    const DWORD baud = d.BaudRate ? d.BaudRate : 9600;
    to->WriteTotalTimeoutMultiplier = (bits * 1000 + baud - 1) / baud;
    to->WriteTotalTimeoutConstant = (DWORD)(seconds > 0 ? seconds : 0) * 1000;
}

// The reply time-out of most commands: the port's set-up gives its write
// bound, so that most exchanges need not change it.
const int kPlatWriteBoundSeconds = 15;

// Makes the next ClearCommError on `h` report CTS as the line is at that
// moment. Where reading the modem lines is costly (a USB adapter) a port may
// serve them from an earlier reading while a wait polls its queues; the look
// that decides whether to send a frame must not. Nothing to do where the
// driver's hold state is always current (Windows).
void PlatLinesNow(HANDLE h);

// The library's one line: a frame buffer and a port that only one call may
// use at a time. Every export that touches them holds the lock from its
// start to its return, so a second thread waits until the first call has
// its reply (a capture holds it for its whole length). Recursive.
void PlatLineLock(void);
void PlatLineUnlock(void);

struct PlatLineHold {
    PlatLineHold() { PlatLineLock(); }
    ~PlatLineHold() { PlatLineUnlock(); }
    PlatLineHold(const PlatLineHold&) = delete;
    PlatLineHold& operator=(const PlatLineHold&) = delete;
};

// Wall clock in whole seconds, as the standard time() gives it.
time_t PlatTime(void);

// Monotonic clock in milliseconds; wraps like GetTickCount.
DWORD PlatTickMs(void);

// Blocks until the port has at least one byte to read or `ms` milliseconds
// have passed, whichever comes first. Never spins for longer than a few tens
// of microseconds. Returns at once on a null or invalid handle; sleeps the
// wait out on a port that has failed (hung up, adapter removed), so that a
// caller polling in a loop never spins.
void PlatWaitInput(HANDLE h, DWORD ms);

// Sleeps for about `ms` milliseconds.
void PlatSleepMs(DWORD ms);

// The name that CreateFileA gets for the port name `com` a caller gives:
// `com` itself, or the name rewritten into `out` (of `n` bytes); null for a
// null `com`. Windows applies WindowsPortName; the POSIX stand-in resolves
// "COMn" itself and takes every name unchanged.
const char* PlatPortName(const char* com, char* out, size_t n);

// The Windows rule, on any host: "COMn" or "COMn:" with n of 10 or more (any
// case, any leading zeros) opens only as "\\.\COMn", written into `out`; any other
// name, and one that does not fit `out`, is returned unchanged.
const char* WindowsPortName(const char* com, char* out, size_t n);

#ifdef _WIN32
// Releases what the platform layer holds for the calling thread (its wait
// timer). The DLL entry calls it when a thread ends, and for the thread that
// unloads the DLL.
void PlatThreadEnd(void);
#endif

// Full path of the cheque layout's temporary copy: one fixed file per user,
// in a directory that other users cannot write. Returns 0 when no such
// directory can be had (or the path does not fit `size`), else 1.
int PlatTempLayoutPath(char* out, size_t size);

// Creates or truncates `path` for reading and writing ("w+"), without
// following a symbolic link planted at that name. Null on failure.
FILE* PlatCreateTempFile(const char* path);
