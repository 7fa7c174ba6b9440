// Internals shared by the units of the POSIX stand-in (not part of the seam).
#pragma once

#include <stddef.h>
#include <termios.h>

#include "win32.h"

namespace standin {

// The descriptor behind a live port handle, or -1 for a null, invalid or
// closed handle. Leaves the last error alone.
int PortFd(HANDLE h);

// The Win32 code that stands for an errno value.
DWORD Win32Error(int err);

// The device path for a port name: "COMn", "COMn:" and "\\.\COMn" (any case,
// n >= 1) name /dev/ttyS(n-1), as under Wine; any other name is a path and
// passes unchanged. False when the result does not fit `size`.
bool DevicePath(const char* name, char* out, size_t size);

// Puts the DCB's line settings (rate, byte size, parity, stop bits, CTS
// output flow control) into `t` and makes the line raw; the rest of `t`
// stays. False for a combination the line cannot carry (Windows refuses
// those with ERROR_INVALID_PARAMETER too).
bool TermiosFromDcb(const DCB& d, struct termios* t);

} // namespace standin
