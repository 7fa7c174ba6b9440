// The platform half of the line trace (trace/trace.h): where its setting is
// read and how its file is handled. Implemented in win32/posix/tracefile_posix.cpp
// and win32/windows/tracefile_win.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The trace file's path from the environment variable `variavel`
// (e.g. "FISKAL32_TRACE") or, on Windows, from the key File of the section
// [Trace] in `ini` (e.g. "fiskal32.ini") beside the library; the key
// MaxBytes there (or `variavel` with "_MAX" appended) into *maximo when set.
// False when tracing is not asked for.
bool PlatTraceSetting(const char* variavel, const char* ini, char* caminho, size_t n,
                      uint64_t* maximo);

// The lock of the trace's state within the process: the file is written,
// rotated and closed by whichever thread has it. Not recursive.
void PlatTraceLock(void);
void PlatTraceUnlock(void);

// Opens `caminho` for appending, creating it readable and writable by its
// owner only, without following a symbolic link at its last component and
// without blocking; only a regular file is accepted. The file holds sale
// data, so an existing file is held to the same rule: one that others may
// read is made owner-only when this user owns it, and refused otherwise.
// A handle (>= 0) or -1.
intptr_t PlatTraceOpen(const char* caminho);
// Appends the whole line in one write, so that lines of processes that share
// the file never interleave. False when it was not written whole; a reader
// then sees the line whole or not at all, never a part that the next line
// would join (the part written is taken back, or ended with a newline).
bool PlatTraceWrite(intptr_t h, const char* linha, size_t n);
// The file's size through the handle; -1 on failure.
int64_t PlatTraceSize(intptr_t h);
// Whether `caminho` still names the file behind the handle (another process
// may have rotated it away).
bool PlatTraceSameFile(intptr_t h, const char* caminho);
// Renames `caminho` to `caminho` + ".1", replacing an older one.
bool PlatTraceRotate(const char* caminho);
// The lock that processes sharing the file take to rotate it, on the file
// behind the handle; never waits. kTravaObtida, kTravaOcupada (another
// process has it) or kTravaSem (the file system has no such lock: rotate
// without it).
const int kTravaObtida = 1, kTravaOcupada = 0, kTravaSem = -1;
int PlatTraceFileLock(intptr_t h);
void PlatTraceFileUnlock(intptr_t h);
void PlatTraceClose(intptr_t h);
// Puts the file now at `caminho` (opened as PlatTraceOpen does) behind the
// handle *h in place of the one it held, which is closed. On POSIX the
// descriptor's number stays the same throughout, so that no moment exists
// where it is closed and could be reused by the application (a fork there
// would give the child such a descriptor). False, with *h closed and -1,
// when the new file does not open.
bool PlatTraceReopen(intptr_t* h, const char* caminho);

// "YYYY-MM-DD hh:mm:ss.mmm" in local time, and the process id.
void PlatTraceStamp(char* out, size_t n, unsigned long* pid);
// A monotonic clock in microseconds, for the time a reply took.
uint64_t PlatTraceMicros(void);
