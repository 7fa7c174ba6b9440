// Scripted fake of the Win32 serial subset (win32/win32.h) and of the host
// clocks (win32/platform.h), linked into the unit tests in place of the
// termios stand-in. One fake port; virtual time that only moves when the
// library waits (PlatWaitInput, PlatSleepMs, a ReadFile under time-outs) or
// when a test calls Advance; every call recorded with its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32.h"

namespace fake {

struct Call {
    std::string fn;              // "CreateFileA", "SetCommState", ...
    std::vector<long long> args; // numeric arguments, see each function below
    std::string data;            // bytes written, the port name, a message text
};

// Back to a closed port, no scripted bytes, no faults, an empty call log,
// virtual time 0, wall clock base 1'000'000'000 s. Known ports: "COM1",
// "COM2", "/dev/fake".
void Reset();
void AddPort(const std::string& name);

// ---- clocks ----
uint64_t NowMs();              // virtual monotonic time
void Advance(uint64_t ms);     // moves virtual time, delivering scheduled bytes
void SetWallBase(time_t secs); // PlatTime() = base + NowMs() / 1000
// PlatTime() then steps to the next whole second this many ms after a
// multiple of 1000 (default 0): lets a test place the second boundary.
void SetWallPhaseMs(uint64_t ms);

// ---- faults ----
// The next `times` calls of `fn` fail: they return FALSE (CreateFileA returns
// INVALID_HANDLE_VALUE), set GetLastError to `lastError`, and add
// `lineErrors` (CE_ flags) to the port's pending line errors, which the next
// ClearCommError returns and clears. Works for CreateFileA, SetupComm,
// GetCommState, SetCommState, SetCommTimeouts, PurgeComm, WriteFile, ReadFile,
// ClearCommError (leaves its outputs untouched) and FormatMessageA (returns 0
// and no text).
void FailNext(const std::string& fn, int times = 1, DWORD lastError = ERROR_GEN_FAILURE,
              DWORD lineErrors = 0);
void SetCtsHold(bool hold);        // COMSTAT.fCtsHold, whatever the DCB says
void AddLineErrors(DWORD ceFlags); // pending until the next ClearCommError
void SetOutQueue(DWORD n);         // cbOutQue reported until changed or TX purge
// While set (>= 0), cbInQue reports this number instead of the real count.
void SetInQueueOverride(long long n);
// ReadFile returns at most this many bytes per call (default: unlimited).
void SetReadChunkLimit(DWORD n);
// WriteFile takes at most this many bytes per call and succeeds with that
// count, as a write time-out left on the port does (default: unlimited).
void SetWriteLimit(DWORD n);
// The settings the port has when opened, as another program left them
// (default: 1200 7E2, DTR and RTS on, nothing else).
void SetPortDcb(const DCB& dcb);
// A port as a till's other software may leave it: XON/XOFF both ways, DSR
// flow and sensitivity, abort on error, NUL stripping, no binary mode, DTR
// handshake, RTS toggle, and odd limits and characters.
DCB LeftOverDcb();
// What is wrong with `now`, the DCB a library configured over `left`
// (LeftOverDcb): "" when the left-over modes are cleared, DTR and RTS are
// on, and the members no library sets kept their values.
std::string NotCleanedUp(const DCB& left, const DCB& now);
// Whether the process's window station is visible (default: yes); false as
// for a service in session 0. GetUserObjectInformationA can also be made to
// fail with FailNext.
void SetWindowStationVisible(bool visible);

// ---- the peer ----
void Deliver(const std::string& bytes);                  // readable now
void DeliverAt(const std::string& bytes, uint64_t atMs); // readable from virtual time atMs
// Called after every successful WriteFile with the bytes written; a test
// answers from it with Deliver/DeliverAt. Cleared by Reset.
void OnWrite(std::function<void(const std::string& frame)> peer);
// Shorthand: answer every write with `reply`, `delayMs` later.
void ReplyWith(const std::string& reply, uint64_t delayMs = 0);
size_t InQueue(); // bytes readable now
size_t Pending(); // bytes scheduled but not yet readable

// ---- inspection ----
const std::vector<Call>& Calls();
void ClearCalls();
int CountCalls(const std::string& fn);
std::vector<std::string> Writes(); // the data of every successful WriteFile, in order
std::string Written();             // all of it concatenated
bool IsOpen();
std::string OpenedName();
DCB Dcb(); // what the port has now
COMMTIMEOUTS Timeouts();
std::string LastMessageBox(); // "caption|text" of the last MessageBoxA, or ""

// Formats bytes as "1B 66 32 33" for assertion messages.
std::string Hex(const std::string& bytes);
std::string Hex(const void* p, size_t n);

} // namespace fake
