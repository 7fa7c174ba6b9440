// Internals shared by the units of the POSIX stand-in (not part of the seam).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <termios.h>

#include "win32.h"

namespace standin {

// The kernel calls whose real-device behaviour a pseudo-terminal cannot show
// (an output queue that drains at line speed, modem lines and their
// transition counters), and the clock that the port's waits sleep by. They
// are the system's own unless a test puts an imitation of a UART in their
// place (SetKernel, before opening a port).
struct Kernel {
    int (*ioctl)(int fd, unsigned long req, void* arg);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*tcflush)(int fd, int which);
    int (*close)(int fd);
    uint64_t (*nowUs)(void); // monotonic
    void (*sleepUs)(uint64_t us);
};
const Kernel& SystemKernel();

// The monotonic clock in µs, and a sleep until a time of it.
uint64_t MonotonicUs();
void SleepUntilUs(uint64_t deadline);
// Installs `k` (null: the system's) and returns what was there.
const Kernel* SetKernel(const Kernel* k);

// The descriptor behind a live port handle, or -1 for a null, invalid or
// closed handle, or one a forked child has from its parent (`inherited`,
// when not null, tells those apart). Leaves the last error alone.
int PortFd(HANDLE h, bool* inherited = nullptr);

// Makes the next ClearCommError on `h` read the modem lines again rather
// than serve them from the last reading (nothing for a bad handle).
void ExpireLines(HANDLE h);

// The Win32 code that stands for an errno value.
DWORD Win32Error(int err);

// The device path for a port name: "COMn", "COMn:" and "\\.\COMn" (any case,
// n >= 1) name /dev/ttyS(n-1), as under Wine; any other name is a path and
// passes unchanged. False when the result does not fit `size`.
bool DevicePath(const char* name, char* out, size_t size);

// Puts the DCB's line settings (rate, byte size, parity, stop bits, CTS
// output flow control) into `t`, makes the line raw and sets HUPCL (DTR and
// RTS drop at close, as on Windows); the rest of `t` stays. False for a combination the line cannot
// carry (Windows refuses those with ERROR_INVALID_PARAMETER too).
bool TermiosFromDcb(const DCB& d, struct termios* t);

// False when the DCB asks for flow control or error handling that the layer
// cannot carry out (XON/XOFF, DSR flow or sensitivity, DTR handshake, RTS
// toggle or RTS handshake without CTS flow, abort on error, NUL stripping,
// error replacement): refused rather than pretended.
bool DcbSupported(const DCB& d);

} // namespace standin
