// Child processes on Windows: the worker's standard input is an anonymous
// pipe, its standard output a named pipe read with overlapped I/O so that a
// read can wait with a time-out. Every child is put in one job object that
// ends it when the service ends, however the service ends.
#include "child.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <aclapi.h>
#include <sddl.h>

namespace ecfd {

std::string LastError() {
    DWORD e = GetLastError();
    char b[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e,
                             0, b, sizeof b, nullptr);
    while (n > 0 && (b[n - 1] == '\r' || b[n - 1] == '\n' || b[n - 1] == '.'))
        --n;
    return (n ? std::string(b, n) : "error") + " (" + std::to_string(e) + ")";
}

// Quoted as the C run-time's command-line parser reads it back.
std::string QuoteArg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
}

namespace {

// Makes `dir` with an access list of its own; with `existingToo`, gives
// one that is already there that list instead of failing. GetLastError
// says why not.
bool ProtectedDir(const std::string& dir, bool usersRead, bool existingToo) {
    // Protected: nothing inherited from the parent (C:\ProgramData lets
    // every user make files in new folders).
    const char* sddl = usersRead ? "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                                 : "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    bool ok = CreateDirectoryA(dir.c_str(), &sa) != 0;
    DWORD e = ok ? 0 : GetLastError();
    if (!ok && existingToo && e == ERROR_ALREADY_EXISTS) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        e = SetNamedSecurityInfoA(const_cast<char*>(dir.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
        ok = e == ERROR_SUCCESS;
    }
    LocalFree(sd);
    SetLastError(e);
    return ok;
}

// The job that every child joins: closing its last handle (the service's
// own, when the service ends) ends them all.
HANDLE Job() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(nullptr, nullptr);
        if (j) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
            li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &li, sizeof li);
        }
        return j;
    }();
    return job;
}

} // namespace

Child::~Child() {
    Kill();
}

bool Child::Start(const std::vector<std::string>& argv, std::string* err) {
    Kill();
    // Children inherit every inheritable handle there is when they are made:
    // one start at a time, so that no worker holds another's pipe ends
    // (which would keep a dead worker's pipe from breaking).
    static SRWLOCK starting = SRWLOCK_INIT;
    struct One {
        One() { AcquireSRWLockExclusive(&starting); }
        ~One() { ReleaseSRWLockExclusive(&starting); }
    } one;
    static std::atomic<unsigned> serial{0};
    const std::string name = "\\\\.\\pipe\\ecfd-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(serial++);
    // Our end of the child's output: overlapped, so ReadLine can time out.
    HANDLE outRead = CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    if (outRead == INVALID_HANDLE_VALUE) {
        *err = LastError();
        return false;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outWrite = CreateFileA(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE inRead = nullptr, inWrite = nullptr;
    if (outWrite == INVALID_HANDLE_VALUE || !CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        *err = LastError();
        CloseHandle(outRead);
        if (outWrite != INVALID_HANDLE_VALUE) CloseHandle(outWrite);
        return false;
    }
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

    std::string cmd;
    for (const auto& a : argv)
        cmd += (cmd.empty() ? "" : " ") + QuoteArg(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessA(argv[0].c_str(), &cmd[0], nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
    if (!ok) *err = "cannot run " + argv[0] + ": " + LastError();
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(inWrite);
        return false;
    }
    // In the job before its first instruction: a worker lives no longer than
    // the service that owns it.
    if (Job()) AssignProcessToJobObject(Job(), pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = long(pi.dwProcessId);
    in_ = inWrite;
    out_ = outRead;
    buf_.clear();
    return true;
}

bool Child::WriteLine(const std::string& line) {
    if (!in_) return false;
    std::string s = line + "\n";
    size_t off = 0;
    while (off < s.size()) {
        DWORD n = 0;
        if (!WriteFile(in_, s.data() + off, DWORD(s.size() - off), &n, nullptr) || n == 0)
            return false;
        off += n;
    }
    return true;
}

bool Child::ReadLine(std::string* line, int timeoutMs, bool* timedOut) {
    if (timedOut) *timedOut = false;
    if (!out_) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            *line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        char b[4096];
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!ov.hEvent) return false;
        DWORD n = 0;
        bool got = ReadFile(out_, b, sizeof b, &n, &ov) != 0;
        if (!got && GetLastError() == ERROR_IO_PENDING) {
            DWORD wait = INFINITE;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                wait = left <= 0 ? 0 : DWORD(left);
            }
            if (WaitForSingleObject(ov.hEvent, wait) != WAIT_OBJECT_0) {
                CancelIo(out_);
                // The read may still have completed while it was cancelled.
                got = GetOverlappedResult(out_, &ov, &n, TRUE) != 0;
                CloseHandle(ov.hEvent);
                if (got && n > 0) {
                    buf_.append(b, n);
                    continue;
                }
                if (timedOut) *timedOut = true;
                return false;
            }
            got = GetOverlappedResult(out_, &ov, &n, FALSE) != 0;
        }
        CloseHandle(ov.hEvent);
        if (!got || n == 0) return false; // the child closed its output or ended
        buf_.append(b, n);
    }
}

bool Child::Running() const {
    if (pid_ <= 0 || !process_) return false;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return true;
    // Ended by itself: its handles are closed.
    if (in_) CloseHandle(in_);
    if (out_) CloseHandle(out_);
    CloseHandle(process_);
    in_ = out_ = process_ = nullptr;
    pid_ = -1;
    return false;
}

void Child::Kill() {
    if (in_) CloseHandle(in_);
    if (out_) CloseHandle(out_);
    in_ = out_ = nullptr;
    if (process_) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
    }
    process_ = nullptr;
    pid_ = -1;
}

bool MakePrivateDir(std::string* dir) {
    // In the temporary directory (for a service, the system's, where users
    // may make files), with an access list of its own.
    char tmp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    if (n == 0 || n > MAX_PATH) return false;
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string d = std::string(tmp) + "ecfd-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(serial++) + "-" + std::to_string(GetTickCount() % 100000);
        // Only a directory made here: one that somebody else made first
        // under this name is not taken over.
        if (ProtectedDir(d, false, false)) {
            *dir = d;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

void RemovePrivateDir(const std::string& dir, const std::string& file) {
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
}

std::string SelfPath() {
    char b[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(nullptr, b, sizeof b);
    if (n == 0 || n >= sizeof b) return "ecfd.exe";
    return std::string(b, n);
}

std::string DirOf(const std::string& path) {
    size_t s = path.find_last_of("/\\");
    return s == std::string::npos ? "." : path.substr(0, s);
}

bool Exists(const std::string& path) {
    return _access(path.c_str(), 0) == 0;
}

bool Readable(const std::string& path) {
    return _access(path.c_str(), 4) == 0;
}

bool Executable(const std::string& path) {
    return Exists(path); // no execute bit on Windows
}

long ThisProcessId() {
    return long(GetCurrentProcessId());
}

bool MakeProtectedDir(const std::string& dir, bool usersRead, std::string* err) {
    if (ProtectedDir(dir, usersRead, true)) return true;
    *err = LastError();
    return false;
}

} // namespace ecfd
