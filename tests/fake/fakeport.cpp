// The scripted fake port: see fakeport.h.
#include "fakeport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform.h"

namespace {

// A scripted failure: `times` counts the upcoming calls still to fail, `lastError` is what
// GetLastError then returns, and `lineErrors` holds CE_ flags that are ORed into the port's
// pending line errors.
struct Fault {
    int times = 0;
    DWORD lastError = 0;
    DWORD lineErrors = 0;
};

// Bytes that become readable once virtual time `now` reaches `at` milliseconds.
struct Arrival {
    uint64_t at;
    std::string bytes;
};

// All of the fake's state, for its single port; `inq` holds bytes readable now and `arrivals`
// holds bytes still scheduled, while zero in `readChunk` or `writeLimit` means no limit.
struct State {
    std::vector<std::string> ports;
    bool open = false;
    std::string name;
    DCB dcb{};
    COMMTIMEOUTS to{};
    uint64_t now = 0;
    time_t wallBase = 1000000000;
    uint64_t wallPhase = 0;
    std::map<std::string, Fault> faults;
    bool ctsHold = false;
    DWORD lineErrors = 0;
    DWORD outQueue = 0;
    // -1 means no override; any value of 0 or more replaces cbInQue in ClearCommError.
    long long inOverride = -1;
    DWORD readChunk = 0;
    DWORD writeLimit = 0;
    bool stationVisible = true;
    std::string inq;
    std::deque<Arrival> arrivals; // sorted by time; a long trickle is many
    std::function<void(const std::string&)> peer;
    std::vector<fake::Call> calls;
    std::string lastBox;
};

// A function-local static exists before its first use, and Reset replaces the whole object with a
// fresh State.
State& S() {
    static State s;
    return s;
}

DWORD g_lastError = 0;
std::recursive_mutex g_line;
// Only this variable's address is used: PortHandle returns it, and GetProcessWindowStation returns
// the address one past it.
char g_handleToken; // the one handle the fake hands out

HANDLE PortHandle() {
    return &g_handleToken;
}

// The pointer stays the same across opens, so after CloseHandle the same value is rejected until
// the next successful CreateFileA.
bool ValidHandle(HANDLE h) {
    return h == PortHandle() && S().open;
}

void Record(const std::string& fn, std::vector<long long> args = {}, std::string data = {}) {
    S().calls.push_back(fake::Call{fn, std::move(args), std::move(data)});
}

// Consumes a scripted failure of `fn`, if any.
bool Fails(const std::string& fn) {
    auto it = S().faults.find(fn);
    // An entry whose count has dropped to zero stays in the map but is treated as absent.
    if (it == S().faults.end() || it->second.times <= 0) return false;
    it->second.times--;
    g_lastError = it->second.lastError;
    // ORed, so flags from several faults pile up until ClearCommError reads them.
    S().lineErrors |= it->second.lineErrors;
    return true;
}

// Moves due arrivals into `inq`, and stops at the first future one because `arrivals` is kept
// sorted; with arrivals at 5 and 10 ms and now at 7, only the first moves.
void Deliverable() {
    auto& s = S();
    while (!s.arrivals.empty() && s.arrivals.front().at <= s.now) {
        s.inq += s.arrivals.front().bytes;
        s.arrivals.pop_front();
    }
}

uint64_t NextArrival() {
    // UINT64_MAX stands for nothing scheduled, and ReadFile and PlatWaitInput test for it.
    return S().arrivals.empty() ? UINT64_MAX : S().arrivals.front().at;
}

// Time never goes back: MoveTo(3) with now at 7 keeps 7 but still delivers what is due.
void MoveTo(uint64_t t) {
    if (t > S().now) S().now = t;
    Deliverable();
}

// 1200 baud, 7 data bits, even parity, two stop bits, with DTR and RTS on (value 1) and every flow
// mode off.
DCB DefaultDcb() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 1200;
    d.fBinary = 1;
    d.fDtrControl = 1;
    d.fRtsControl = 1;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 7;
    d.Parity = EVENPARITY;
    d.StopBits = TWOSTOPBITS;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

} // namespace

namespace fake {

// Assigning a fresh State also drops the peer, the faults, the timeouts and the call log;
// g_lastError lives outside State, so it is cleared separately.
void Reset() {
    S() = State{};
    S().ports = {"COM1", "COM2", "/dev/fake"};
    S().dcb = DefaultDcb();
    g_lastError = 0;
}

void AddPort(const std::string& name) {
    S().ports.push_back(name);
}

uint64_t NowMs() {
    return S().now;
}
// Even Advance(0) delivers arrivals already due, through MoveTo.
void Advance(uint64_t ms) {
    MoveTo(S().now + ms);
}
void SetWallBase(time_t secs) {
    S().wallBase = secs;
}
void SetWallPhaseMs(uint64_t ms) {
    // Only the phase within one second is kept: 2500 becomes 500.
    S().wallPhase = ms % 1000;
}

void FailNext(const std::string& fn, int times, DWORD lastError, DWORD lineErrors) {
    // Replaces any earlier fault for `fn` rather than adding to it; a count of 0 disarms it.
    S().faults[fn] = Fault{times, lastError, lineErrors};
}
void SetCtsHold(bool hold) {
    S().ctsHold = hold;
}
void AddLineErrors(DWORD ceFlags) {
    S().lineErrors |= ceFlags;
}
void SetOutQueue(DWORD n) {
    S().outQueue = n;
}
void SetInQueueOverride(long long n) {
    S().inOverride = n;
}
void SetReadChunkLimit(DWORD n) {
    S().readChunk = n;
}
void SetWriteLimit(DWORD n) {
    S().writeLimit = n;
}
void SetPortDcb(const DCB& dcb) {
    S().dcb = dcb; // kept across opens, as Windows keeps it
}
DCB LeftOverDcb() {
    // Starts from the default and turns on each mode the check expects cleared, giving distinct
    // values to the members it expects kept.
    DCB d = DefaultDcb();
    d.fBinary = 0;
    d.fOutX = d.fInX = 1;
    d.fOutxDsrFlow = d.fDsrSensitivity = 1;
    d.fAbortOnError = 1;
    d.fNull = 1;
    d.fDtrControl = DTR_CONTROL_HANDSHAKE;
    d.fRtsControl = RTS_CONTROL_TOGGLE;
    d.fTXContinueOnXoff = 0;
    d.fErrorChar = 1;
    d.XonLim = 77;
    d.XoffLim = 99;
    d.XonChar = 0x55;
    d.XoffChar = 0x56;
    d.ErrorChar = '?';
    d.EvtChar = 0x7e;
    return d;
}

// Builds one "name got (want x) " entry per mismatch, so the result is empty only when all match;
// for example, a leftover fNull gives "fNull 1 (want 0) ".
std::string NotCleanedUp(const DCB& left, const DCB& now) {
    std::string wrong;
    auto want = [&wrong](const char* what, long long got, long long expected) {
        if (got != expected)
            wrong += std::string(what) + " " + std::to_string(got) + " (want " +
                     std::to_string(expected) + ") ";
    };
    // These nine members must hold fixed values, whatever `left` had.
    want("fBinary", now.fBinary, 1);
    want("fOutX", now.fOutX, 0);
    want("fInX", now.fInX, 0);
    want("fOutxDsrFlow", now.fOutxDsrFlow, 0);
    want("fDsrSensitivity", now.fDsrSensitivity, 0);
    want("fAbortOnError", now.fAbortOnError, 0);
    want("fNull", now.fNull, 0);
    want("fDtrControl", now.fDtrControl, DTR_CONTROL_ENABLE);
    want("fRtsControl", now.fRtsControl, RTS_CONTROL_ENABLE);
    // The rest is the port's own.
    want("fTXContinueOnXoff", now.fTXContinueOnXoff, left.fTXContinueOnXoff);
    want("fErrorChar", now.fErrorChar, left.fErrorChar);
    want("XonLim", now.XonLim, left.XonLim);
    want("XoffLim", now.XoffLim, left.XoffLim);
    want("XonChar", now.XonChar, left.XonChar);
    want("XoffChar", now.XoffChar, left.XoffChar);
    want("ErrorChar", now.ErrorChar, left.ErrorChar);
    want("EvtChar", now.EvtChar, left.EvtChar);
    return wrong;
}

void SetWindowStationVisible(bool visible) {
    S().stationVisible = visible;
}

void Deliver(const std::string& bytes) {
    DeliverAt(bytes, S().now);
}
void DeliverAt(const std::string& bytes, uint64_t atMs) {
    auto& a = S().arrivals;
    // upper_bound places the new arrival after any with the same time, so bytes scheduled for the
    // same millisecond stay in call order.
    auto pos = std::upper_bound(a.begin(), a.end(), atMs,
                                [](uint64_t t, const Arrival& x) { return t < x.at; });
    a.insert(pos, Arrival{atMs, bytes});
    // A time at or before now makes the bytes readable at once.
    Deliverable();
}
void OnWrite(std::function<void(const std::string&)> peer) {
    S().peer = std::move(peer);
}
void ReplyWith(const std::string& reply, uint64_t delayMs) {
    // The reply is scheduled from the time of each write; because OnWrite replaces the peer, only
    // one responder is active at a time.
    OnWrite([reply, delayMs](const std::string&) { DeliverAt(reply, NowMs() + delayMs); });
}
size_t InQueue() {
    return S().inq.size();
}
size_t Pending() {
    // Counts only the scheduled arrivals; bytes already in `inq` are counted by InQueue.
    size_t n = 0;
    for (auto& a : S().arrivals)
        n += a.bytes.size();
    return n;
}

const std::vector<Call>& Calls() {
    return S().calls;
}
void ClearCalls() {
    S().calls.clear();
}
int CountCalls(const std::string& fn) {
    return (int)std::count_if(S().calls.begin(), S().calls.end(),
                              [&](const Call& c) { return c.fn == fn; });
}
std::vector<std::string> Writes() {
    std::vector<std::string> w;
    for (auto& c : S().calls)
        if (c.fn == "WriteFile" && !c.args.empty() && c.args.back() == 1) w.push_back(c.data);
    return w;
}
std::string Written() {
    std::string all;
    for (auto& w : Writes())
        all += w;
    return all;
}
bool IsOpen() {
    return S().open;
}
std::string OpenedName() {
    return S().name;
}
DCB Dcb() {
    return S().dcb;
}
COMMTIMEOUTS Timeouts() {
    return S().to;
}
std::string LastMessageBox() {
    return S().lastBox;
}

std::string Hex(const void* p, size_t n) {
    std::string out;
    // Two hex digits and the terminating NUL fit in four bytes.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", ((const unsigned char*)p)[i]);
        if (i) out += ' ';
        out += b;
    }
    return out;
}
std::string Hex(const std::string& bytes) {
    return Hex(bytes.data(), bytes.size());
}

} // namespace fake

// ---- the Win32 subset ----

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
    // A null name becomes an empty string, which matches no known port unless a test has added
    // one.
    std::string n = name ? name : "";
    Record("CreateFileA",
           {(long long)access, (long long)share, (long long)disposition, (long long)flags}, n);
    // The call is recorded before the fault check, so failed attempts also appear in the log.
    if (Fails("CreateFileA")) return INVALID_HANDLE_VALUE;
    auto& s = S();
    // Checked before the exclusivity test, so an unknown name gives ERROR_FILE_NOT_FOUND even
    // while the port is open.
    if (std::find(s.ports.begin(), s.ports.end(), n) == s.ports.end()) {
        g_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    if (s.open) { // exclusive, as share mode 0 asks
        g_lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    s.open = true;
    s.name = n;
    return PortHandle();
}

BOOL CloseHandle(HANDLE h) {
    Record("CloseHandle");
    // A second CloseHandle fails here, because ValidHandle requires the port to be open.
    if (!ValidHandle(h)) {
        g_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    S().open = false;
    return TRUE;
}

BOOL SetupComm(HANDLE h, DWORD in, DWORD out) {
    Record("SetupComm", {(long long)in, (long long)out});
    // On an invalid handle this returns FALSE without setting GetLastError.
    if (!ValidHandle(h) || Fails("SetupComm")) return FALSE;
    return TRUE;
}

BOOL GetCommState(HANDLE h, LPDCB dcb) {
    Record("GetCommState");
    // Hands out the stored DCB, which Reset or SetPortDcb sets and which survives a close and a
    // reopen.
    if (!ValidHandle(h) || Fails("GetCommState")) return FALSE;
    *dcb = S().dcb;
    return TRUE;
}

BOOL SetCommState(HANDLE h, LPDCB dcb) {
    // `dcb` is read for the log before the handle is checked.
    Record("SetCommState", {(long long)dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits,
                            (long long)dcb->fParity, (long long)dcb->fOutxCtsFlow});
    if (!ValidHandle(h) || Fails("SetCommState")) return FALSE;
    S().dcb = *dcb;
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) {
    Record("GetCommTimeouts");
    // FailNext has no effect here: only an invalid handle makes it fail.
    if (!ValidHandle(h)) return FALSE;
    *to = S().to;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) {
    Record("SetCommTimeouts",
           {(long long)to->ReadIntervalTimeout, (long long)to->ReadTotalTimeoutMultiplier,
            (long long)to->ReadTotalTimeoutConstant, (long long)to->WriteTotalTimeoutMultiplier,
            (long long)to->WriteTotalTimeoutConstant});
    if (!ValidHandle(h) || Fails("SetCommTimeouts")) return FALSE;
    S().to = *to;
    return TRUE;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    Record("PurgeComm", {(long long)flags});
    if (!ValidHandle(h) || Fails("PurgeComm")) return FALSE;
    // Delivers first, so bytes due by now are in `inq` and get purged; arrivals still in the
    // future survive the purge.
    Deliverable();
    if (flags & PURGE_RXCLEAR) S().inq.clear();
    if (flags & PURGE_TXCLEAR) S().outQueue = 0;
    return TRUE;
}

BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
    // Records only whether each output pointer was given, as 1 or 0.
    Record("ClearCommError", {errors != nullptr, stat != nullptr});
    if (!ValidHandle(h)) {
        g_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (Fails("ClearCommError")) return FALSE; // as a removed device: outputs untouched
    Deliverable();
    auto& s = S();
    if (errors) *errors = s.lineErrors;
    // Reading clears the pending errors even when `errors` is null.
    s.lineErrors = 0;
    if (stat) {
        std::memset(stat, 0, sizeof *stat);
        stat->cbInQue = s.inOverride >= 0 ? (DWORD)s.inOverride : (DWORD)s.inq.size();
        stat->cbOutQue = s.outQueue;
        stat->fCtsHold = s.ctsHold ? 1 : 0;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, LPOVERLAPPED) {
    // Truncation happens before logging and before the fault check, so the log shows the shortened
    // count and data.
    if (S().writeLimit && n > S().writeLimit) n = S().writeLimit;
    std::string data((const char*)buf, n);
    if (!ValidHandle(h) || Fails("WriteFile")) {
        if (written) *written = 0;
        Record("WriteFile", {(long long)n, 0}, data);
        return FALSE;
    }
    Record("WriteFile", {(long long)n, 1}, data);
    if (written) *written = n;
    if (S().peer) {
        // A copy is taken because the peer may call OnWrite, which would otherwise destroy the
        // running function object.
        auto peer = S().peer; // the peer may replace itself
        peer(data);
    }
    return TRUE;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD readCount, LPOVERLAPPED) {
    auto& s = S();
    DWORD got = 0;
    // Every return path goes through here, which logs the requested count, the bytes got, the
    // result and the bytes themselves.
    auto finish = [&](BOOL ok) {
        if (readCount) *readCount = got;
        Record("ReadFile", {(long long)n, (long long)got, ok}, std::string((char*)buf, got));
        return ok;
    };
    if (!ValidHandle(h)) return finish(FALSE);
    if (Fails("ReadFile")) return finish(FALSE);
    DWORD want = n;
    // The chunk limit caps `want`, but the total deadline below is still computed from `n`.
    if (s.readChunk && want > s.readChunk) want = s.readChunk;
    const COMMTIMEOUTS& to = s.to;
    // Takes whatever is due, up to `want`, from the front of `inq`.
    auto take = [&]() {
        Deliverable();
        DWORD k = std::min<DWORD>(want - got, (DWORD)s.inq.size());
        std::memcpy((char*)buf + got, s.inq.data(), k);
        s.inq.erase(0, k);
        got += k;
        return k;
    };
    // Windows' rules: interval MAXDWORD with zero totals returns at once.
    if (to.ReadIntervalTimeout == MAXDWORD && to.ReadTotalTimeoutMultiplier == 0 &&
        to.ReadTotalTimeoutConstant == 0) {
        take();
        return finish(TRUE);
    }
    // Example: a multiplier of 10, a constant of 100, n of 5 and now at 0 give a deadline of 150
    // ms; with both totals zero there is no deadline.
    bool hasTotal = to.ReadTotalTimeoutMultiplier || to.ReadTotalTimeoutConstant;
    uint64_t deadline =
        hasTotal ? s.now + (uint64_t)to.ReadTotalTimeoutMultiplier * n + to.ReadTotalTimeoutConstant
                 : UINT64_MAX;
    uint64_t lastByte = 0;
    if (take() > 0) lastByte = s.now;
    while (got < want) {
        uint64_t next = NextArrival();
        uint64_t limit = deadline;
        // The interval timeout applies only after the first byte and counts from the last byte
        // received; with an interval of 20, the last byte at 40 and the next arrival at 70, the
        // limit is 60.
        if (got > 0 && to.ReadIntervalTimeout && to.ReadIntervalTimeout != MAXDWORD)
            limit = std::min<uint64_t>(limit, lastByte + to.ReadIntervalTimeout);
        // With no limit and nothing scheduled, the loop breaks without moving time.
        if (next == UINT64_MAX || next > limit) {
            // Nothing more in time. Without any time-out a real port would
            // block for ever; the fake returns what it has.
            if (limit != UINT64_MAX) MoveTo(limit);
            break;
        }
        MoveTo(next);
        if (take() > 0) lastByte = s.now;
    }
    return finish(TRUE);
}

DWORD GetLastError(void) {
    return g_lastError;
}
void SetLastError(DWORD code) {
    g_lastError = code;
}

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD id, DWORD lang, LPSTR buffer, DWORD size, void*) {
    Record("FormatMessageA", {(long long)flags, (long long)id, (long long)lang});
    if (Fails("FormatMessageA")) return 0; // no text for this code
    char text[64];
    snprintf(text, sizeof text, "fake system error %u\r\n", (unsigned)id);
    size_t len = strlen(text);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is taken as a char** and receives a malloc'd
    // copy, which LocalFree releases with free.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* p = (char*)malloc(len + 1);
        memcpy(p, text, len + 1);
        *(char**)buffer = p;
        return (DWORD)len;
    }
    // The length check leaves room for the NUL: a 20-character text needs a size of at least 21.
    if (!buffer || size <= len) return 0;
    memcpy(buffer, text, len + 1);
    return (DWORD)len;
}

HLOCAL LocalFree(HLOCAL mem) {
    free(mem);
    return nullptr;
}

HWINSTA GetProcessWindowStation(void) {
    Record("GetProcessWindowStation");
    // A pointer distinct from the port handle, which GetUserObjectInformationA requires as its
    // object.
    return &g_handleToken + 1;
}

BOOL GetUserObjectInformationA(HANDLE obj, int index, LPVOID info, DWORD size, LPDWORD needed) {
    Record("GetUserObjectInformationA", {index});
    // `needed` is set even when the call then fails.
    if (needed) *needed = sizeof(USEROBJECTFLAGS);
    if (obj != &g_handleToken + 1 || index != UOI_FLAGS || size < sizeof(USEROBJECTFLAGS) ||
        Fails("GetUserObjectInformationA"))
        return FALSE;
    USEROBJECTFLAGS f = {FALSE, FALSE, S().stationVisible ? (DWORD)WSF_VISIBLE : 0};
    memcpy(info, &f, sizeof f);
    return TRUE;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    std::string box = std::string(caption ? caption : "") + "|" + (text ? text : "");
    Record("MessageBoxA", {(long long)type}, box);
    S().lastBox = box;
    // Always returns 1, after logging "caption|text" with the box type.
    return 1;
}

// ---- host clocks ----

time_t PlatTime(void) {
    // Shifts the second boundary to wallPhase: with a phase of 300, now at 299 gives t=999, so
    // base+0, while now at 300 gives t=1000, so base+1; with a phase of 0 the shift is 0.
    uint64_t t = S().now + (1000 - S().wallPhase) % 1000;
    return S().wallBase + (time_t)(t / 1000);
}

DWORD PlatTickMs(void) {
    return (DWORD)S().now;
}

void PlatWaitInput(HANDLE h, DWORD ms) {
    Record("PlatWaitInput", {(long long)ms});
    Deliverable();
    // Returns without waiting if data is readable or the handle is invalid.
    if (!ValidHandle(h) || !S().inq.empty()) return;
    // Waits only until the next arrival, or the full `ms` when nothing is scheduled, since
    // NextArrival then gives UINT64_MAX.
    MoveTo(std::min<uint64_t>(S().now + ms, NextArrival()));
}

// The fake's CTS is always as scripted at the moment it is asked.
void PlatLinesNow(HANDLE) {}

// Held by every export: the fake itself is for one thread at a time.
void PlatLineLock(void) {
    // Recursive, so a thread that already holds the lock can take it again without deadlocking.
    g_line.lock();
}

void PlatLineUnlock(void) {
    g_line.unlock();
}

void PlatSleepMs(DWORD ms) {
    Record("PlatSleepMs", {(long long)ms});
    // Sleeping moves virtual time and delivers any bytes that fall due.
    fake::Advance(ms);
}
