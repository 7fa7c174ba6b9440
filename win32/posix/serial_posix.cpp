// The Win32 serial subset over termios (see win32.h).
//
// A HANDLE is a pointer to a Port. Live ports are kept in a list, so a null,
// invalid or closed handle is told apart without touching freed memory; the
// list is plain data so that a library's static destructor may still close
// its port during exit. The descriptor is always non-blocking: every wait is
// a poll() against a monotonic deadline.
#include "port_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <new>

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

const uint32_t kPortMagic = 0x504f5254; // "PORT"
const uint64_t kNever = UINT64_MAX;

// Between the first sleep of a write's drain (the line time of what is
// queued) and its end, the queue is looked at again after the line time of
// what is left, within these bounds: a byte at 9600 bit/s takes about 1 ms,
// and a queue held by CTS is not asked more than 50 times a second.
const uint64_t kLookMinUs = 1000;
const uint64_t kLookMaxUs = 20000;
// Without a CTS transition seen in the device's counter, the modem lines are
// read again at most this often: some drivers do not count transitions, and
// a read can be a slow USB transfer.
const uint64_t kLinesMaxAgeUs = 500000;

int SysIoctl(int fd, unsigned long req, void* arg) {
    return ioctl(fd, req, arg);
}
ssize_t SysWrite(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
int SysClose(int fd) {
    return ::close(fd);
}
void SysSleepUs(uint64_t us) {
    standin::SleepUntilUs(standin::MonotonicUs() + us);
}

const standin::Kernel kSystem = {SysIoctl,  SysWrite, tcflush, SysClose, standin::MonotonicUs,
                                 SysSleepUs};
const standin::Kernel* g_kernel = &kSystem;

const standin::Kernel& K() {
    return *g_kernel;
}

struct Port {
    uint32_t magic;
    int fd;
    Port* next;
    // False for a name that opened but is no terminal (a plain file,
    // /dev/null): as on Windows it opens, and every serial call on it fails.
    bool serial;
    DCB dcb;               // as last set, every member kept
    COMMTIMEOUTS timeouts; // all zero after opening, as Windows leaves a fresh port
    DWORD inQueue, outQueue;
    bool haveLines; // the device reports modem lines (a pseudo-terminal does not)
    // The modem lines as last read, and when: they are read again only when
    // the CTS transition count moved, or when they are older than
    // kLinesMaxAgeUs on a device not seen counting.
    bool linesKnown;
    int lines;
    uint64_t linesAtUs;
    // Set by ExpireLines: the next look reads the lines whatever their age,
    // for a decision to send that must see CTS as it is now.
    bool linesFresh;
    // Opened by the parent of this (forked) process. A handle from
    // CreateFileA is not inheritable: here it is as good as closed, but for
    // CloseHandle, which frees it without touching the parent's line.
    bool inherited;
    // DTR and RTS as last set (TIOCM_ bits), or -1 before they are known:
    // only a change is sent, since on a USB adapter each is a bus transfer
    // and ecfif32 sets the DCB again whenever it switches CTS flow.
    int outLines;
#ifdef TIOCGICOUNT
    bool haveCounts; // the device keeps line-error counters
    bool ctsCounted; // a CTS transition has shown in the counters
    int linesCts;    // the CTS transition count when the lines were read
    struct serial_icounter_struct counts;
#endif
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Port* g_ports = nullptr;
pthread_once_t g_forkOnce = PTHREAD_ONCE_INIT;

// fork(): the list's lock is held only for a lookup, so it is taken across
// the fork and the child gets the list whole and the lock free. Every port
// in the child is the parent's.
void BeforeFork() {
    pthread_mutex_lock(&g_lock);
}
void AfterForkParent() {
    pthread_mutex_unlock(&g_lock);
}
void AfterForkChild() {
    for (Port* p = g_ports; p; p = p->next)
        p->inherited = true;
    pthread_mutex_unlock(&g_lock);
}
void WatchForks() {
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
}

Port* Lookup(HANDLE h, bool unlink) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    pthread_mutex_lock(&g_lock);
    Port* found = nullptr;
    for (Port** pp = &g_ports; *pp; pp = &(*pp)->next) {
        if (*pp == h) {
            found = *pp;
            if (unlink) *pp = found->next;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return found && found->magic == kPortMagic ? found : nullptr;
}

Port* Check(HANDLE h) {
    Port* p = Lookup(h, false);
    if (!p || p->inherited) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p;
}

// A live handle of a serial line: Windows fails the serial calls on any other
// handle with ERROR_INVALID_FUNCTION. Reads and writes fail the same way here,
// so that no frame can reach a file that was never a printer.
Port* CheckSerial(HANDLE h) {
    Port* p = Check(h);
    if (p && !p->serial) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return p;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

uint64_t NowUs() {
    return K().nowUs();
}

// poll() time-out for a deadline: rounded up so that we never wake early and
// go round again without having waited. A deadline that passed since the
// caller looked at the clock is no wait at all, not an unsigned wrap-around
// into the longest wait there is.
int PollMs(uint64_t deadline, uint64_t now) {
    if (deadline == kNever) return -1;
    if (now >= deadline) return 0;
    uint64_t ms = (deadline - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Waits for `events` on fd until the deadline. False when poll() itself fails
// (errno set); a hang-up or error condition is left for the next read or
// write to report, and noted in `hup`.
bool WaitFd(int fd, short events, uint64_t deadline, bool* hup) {
    struct pollfd pfd = {fd, events, 0};
    int r = poll(&pfd, 1, PollMs(deadline, NowUs()));
    if (r < 0) return errno == EINTR;
    if (r > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) *hup = true;
    return true;
}

struct Rate {
    DWORD baud;
    speed_t code;
};

const Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},   {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

bool SpeedFor(DWORD baud, speed_t* code) {
    for (const Rate& r : kRates)
        if (r.baud == baud) {
            *code = r.code;
            return true;
        }
    return false;
}

DWORD BaudFor(speed_t code) {
    for (const Rate& r : kRates)
        if (r.code == code) return r.baud;
    return 0;
}

// Raw and 8-bit clean: no echo, no line editing, no signal or flow-control
// characters, no CR/LF translation, receiver on and modem lines ignored.
// VMIN 1 makes a read of an empty queue fail with EAGAIN rather than return
// 0, so that 0 can only mean a hang-up.
void MakeRaw(struct termios* t) {
    t->c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                              ICRNL | IXON | IXOFF | IXANY);
#ifdef IUCLC
    t->c_iflag &= ~(tcflag_t)IUCLC;
#endif
#ifdef IMAXBEL
    t->c_iflag &= ~(tcflag_t)IMAXBEL;
#endif
    t->c_oflag &= ~(tcflag_t)OPOST;
    t->c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag |= CLOCAL | CREAD;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

// The DCB a freshly opened port reports: its current line settings.
DCB DcbFromTermios(const struct termios& t) {
    DCB d;
    memset(&d, 0, sizeof d);
    d.DCBlength = sizeof(DCB);
    d.BaudRate = BaudFor(cfgetospeed(&t));
    d.fBinary = 1;
    d.fParity = (t.c_cflag & PARENB) ? 1 : 0;
#ifdef CRTSCTS
    d.fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
#endif
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fTXContinueOnXoff = 1;
    d.XonLim = 2048;
    d.XoffLim = 512;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        d.ByteSize = 5;
        break;
    case CS6:
        d.ByteSize = 6;
        break;
    case CS7:
        d.ByteSize = 7;
        break;
    default:
        d.ByteSize = 8;
        break;
    }
    d.Parity = NOPARITY;
    if (t.c_cflag & PARENB) {
#ifdef CMSPAR
        if (t.c_cflag & CMSPAR)
            d.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
        else
#endif
            d.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    d.StopBits = (t.c_cflag & CSTOPB) ? (d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS) : ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

int IntCtl(int fd, unsigned long req, int* value) {
    *value = 0;
    int r;
    do
        r = K().ioctl(fd, req, value);
    while (r < 0 && errno == EINTR);
    return r;
}

int LineCtl(int fd, unsigned long req, int value) {
    int r;
    do
        r = K().ioctl(fd, req, &value);
    while (r < 0 && errno == EINTR);
    return r;
}

// Whether CTS is low, from the modem lines as last read. They are read again
// when asked for (ExpireLines), when the CTS transition count (`cts`, the
// counters' current value, or -1 where there are none) moved since, and, on
// a device not yet seen counting CTS, when the last reading is older than
// kLinesMaxAgeUs; on a USB adapter each reading is a transfer on the bus.
bool CtsLow(Port* p, long cts) {
    const uint64_t now = NowUs();
    bool read = !p->linesKnown || p->linesFresh;
    p->linesFresh = false;
#ifdef TIOCGICOUNT
    if (cts >= 0 && cts != p->linesCts) {
        read = true;
        p->ctsCounted = true;
    }
    if (!p->ctsCounted && now - p->linesAtUs >= kLinesMaxAgeUs) read = true;
#else
    if (now - p->linesAtUs >= kLinesMaxAgeUs) read = true;
#endif
    if (read) {
        p->linesKnown = IntCtl(p->fd, TIOCMGET, &p->lines) == 0;
        p->linesAtUs = now;
#ifdef TIOCGICOUNT
        if (cts >= 0) p->linesCts = (int)cts;
#endif
    }
    return p->linesKnown && !(p->lines & TIOCM_CTS);
}

// Line time of `bytes` at the DCB's rate, start, data, parity and stop bits.
uint64_t LineUs(const DCB& d, uint64_t bytes) {
    uint64_t bits = 1 + (d.ByteSize ? d.ByteSize : 8) + (d.Parity != NOPARITY) +
                    (d.StopBits == ONESTOPBIT ? 1 : 2);
    uint64_t baud = d.BaudRate ? d.BaudRate : 9600;
    return (bytes * bits * 1000000u + baud - 1) / baud;
}

// After write() has taken every byte: waits until the output queue is empty,
// as a synchronous WriteFile on Windows returns only once the bytes are sent,
// or until the deadline. Sleeps the line time of what is queued, then looks
// again after the line time of what is left, every 20 ms at most (a queue
// held by CTS). Returns the bytes still queued
// (0: all sent), or -1 with errno set when the device cannot be asked.
long DrainOut(Port* p, uint64_t deadline) {
    int queued;
    if (IntCtl(p->fd, TIOCOUTQ, &queued) != 0) return errno == ENOTTY || errno == EINVAL ? 0 : -1;
    for (bool first = true; queued > 0; first = false) {
        uint64_t now = NowUs();
        if (deadline != kNever && now >= deadline) return queued;
        uint64_t nap = LineUs(p->dcb, (uint64_t)queued);
        if (!first && nap > kLookMaxUs) nap = kLookMaxUs;
        if (nap < kLookMinUs) nap = kLookMinUs;
        if (deadline != kNever && nap > deadline - now) nap = deadline - now;
        K().sleepUs(nap);
        if (IntCtl(p->fd, TIOCOUTQ, &queued) != 0) return -1;
    }
    return 0;
}

} // namespace

namespace standin {

bool TermiosFromDcb(const DCB& d, struct termios* t) {
    speed_t speed;
    if (!SpeedFor(d.BaudRate, &speed)) return false;
    tcflag_t size;
    switch (d.ByteSize) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return false;
    }
    tcflag_t parity;
    switch (d.Parity) {
    case NOPARITY:
        parity = 0;
        break;
    case ODDPARITY:
        parity = PARENB | PARODD;
        break;
    case EVENPARITY:
        parity = PARENB;
        break;
#ifdef CMSPAR
    case MARKPARITY:
        parity = PARENB | CMSPAR | PARODD;
        break;
    case SPACEPARITY:
        parity = PARENB | CMSPAR;
        break;
#endif
    default:
        return false;
    }
    // CSTOPB means 1.5 stop bits with 5 data bits and 2 with more.
    tcflag_t stop;
    switch (d.StopBits) {
    case ONESTOPBIT:
        stop = 0;
        break;
    case ONE5STOPBITS:
        if (d.ByteSize != 5) return false;
        stop = CSTOPB;
        break;
    case TWOSTOPBITS:
        if (d.ByteSize == 5) return false;
        stop = CSTOPB;
        break;
    default:
        return false;
    }
    MakeRaw(t);
    tcflag_t keep = ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    keep &= ~(tcflag_t)CMSPAR;
#endif
#ifdef CRTSCTS
    keep &= ~(tcflag_t)CRTSCTS;
#endif
    t->c_cflag = (t->c_cflag & keep) | size | parity | stop | HUPCL;
#ifdef CRTSCTS
    if (d.fOutxCtsFlow) t->c_cflag |= CRTSCTS;
#endif
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
    return true;
}

bool DcbSupported(const DCB& d) {
    if (d.fOutX || d.fInX || d.fOutxDsrFlow || d.fDsrSensitivity || d.fAbortOnError || d.fNull ||
        d.fErrorChar)
        return false;
    if (d.fDtrControl == DTR_CONTROL_HANDSHAKE) return false;
    // CRTSCTS drives RTS from the input queue together with CTS output flow;
    // neither goes alone.
    if (d.fRtsControl == RTS_CONTROL_TOGGLE) return false;
    if (d.fRtsControl == RTS_CONTROL_HANDSHAKE && !d.fOutxCtsFlow) return false;
    return true;
}

const Kernel& SystemKernel() {
    return kSystem;
}

const Kernel* SetKernel(const Kernel* k) {
    const Kernel* old = g_kernel;
    g_kernel = k ? k : &kSystem;
    return old;
}

void ExpireLines(HANDLE h) {
    Port* p = Lookup(h, false);
    if (p && !p->inherited) p->linesFresh = true;
}

int PortFd(HANDLE h, bool* inherited) {
    Port* p = Lookup(h, false);
    if (inherited) *inherited = p && p->inherited;
    return p && p->serial && !p->inherited ? p->fd : -1;
}

bool DevicePath(const char* name, char* out, size_t size) {
    const char* s = name;
    if (strncmp(s, "\\\\.\\", 4) == 0) s += 4;
    if (strncasecmp(s, "COM", 3) == 0 && s[3] >= '1' && s[3] <= '9') {
        char* end;
        unsigned long n = strtoul(s + 3, &end, 10);
        if ((*end == '\0' || (*end == ':' && end[1] == '\0')) && n <= 256) {
            int len = snprintf(out, size, "/dev/ttyS%lu", n - 1);
            return len >= 0 && (size_t)len < size;
        }
    }
    size_t len = strlen(name);
    if (len >= size) return false;
    memcpy(out, name, len + 1);
    return true;
}

} // namespace standin

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE tmpl) {
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    char path[PATH_MAX];
    if (!standin::DevicePath(name, path, sizeof path)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    int mode = O_RDWR;
    if ((access & GENERIC_READ) && !(access & GENERIC_WRITE)) mode = O_RDONLY;
    if ((access & GENERIC_WRITE) && !(access & GENERIC_READ)) mode = O_WRONLY;

    // Non-blocking from the start: opening must not wait for carrier.
    int fd;
    do
        fd = open(path, mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(standin::Win32Error(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto refuse = [fd](DWORD code) {
        close(fd);
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    };
    // A name that is no terminal opens as CreateFileA opens it on Windows;
    // the serial calls then refuse it (CheckSerial).
    const bool serial = isatty(fd);
    struct termios t;
    if (serial) {
        // A serial port is never shared, whatever the share mode, as on
        // Windows. The lock keeps out every other opener that uses this
        // stand-in, root included; TIOCEXCL also keeps out other programs,
        // but not root.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            return refuse(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION
                                               : standin::Win32Error(errno));
        K().ioctl(fd, TIOCEXCL, nullptr);
        if (tcgetattr(fd, &t) != 0) return refuse(standin::Win32Error(errno));
        MakeRaw(&t);
        if (tcsetattr(fd, TCSANOW, &t) != 0) return refuse(standin::Win32Error(errno));
    }

    pthread_once(&g_forkOnce, WatchForks);
    Port* p = new (std::nothrow) Port();
    if (!p) return refuse(ERROR_NOT_ENOUGH_MEMORY);
    p->magic = kPortMagic;
    p->fd = fd;
    p->serial = serial;
    if (serial) {
        p->dcb = DcbFromTermios(t);
        p->linesKnown = IntCtl(fd, TIOCMGET, &p->lines) == 0;
        p->linesAtUs = NowUs();
        p->outLines = p->linesKnown ? p->lines & (TIOCM_DTR | TIOCM_RTS) : -1;
        p->haveLines = p->linesKnown || (errno != ENOTTY && errno != EINVAL);
#ifdef TIOCGICOUNT
        p->haveCounts = K().ioctl(fd, TIOCGICOUNT, &p->counts) == 0;
        p->linesCts = p->counts.cts;
#endif
    }
    pthread_mutex_lock(&g_lock);
    p->next = g_ports;
    g_ports = p;
    pthread_mutex_unlock(&g_lock);
    SetLastError(ERROR_SUCCESS);
    return p;
}

BOOL CloseHandle(HANDLE h) {
    Port* p = Lookup(h, true);
    if (!p) return Fail(ERROR_INVALID_HANDLE);
    // The parent's port: its descriptor goes, its line (queued output,
    // exclusive mode, lock) stays as the parent has it.
    if (p->serial && !p->inherited) {
        // What a timed-out write left queued is dropped, as Windows drops it:
        // close() would otherwise wait for it to drain, up to 30 s with CTS
        // held.
        K().tcflush(p->fd, TCOFLUSH);
        K().ioctl(p->fd, TIOCNXCL, nullptr);
    }
    K().close(p->fd); // also drops the lock; not retried on EINTR (the descriptor is gone)
    p->magic = 0;
    delete p;
    return TRUE;
}

BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) {
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    // The kernel sizes its own queues; the sizes are only kept.
    p->inQueue = inQueue;
    p->outQueue = outQueue;
    return TRUE;
}

BOOL GetCommState(HANDLE h, LPDCB dcb) {
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    *dcb = p->dcb;
    return TRUE;
}

BOOL SetCommState(HANDLE h, LPDCB dcb) {
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    if (!standin::DcbSupported(*dcb)) return Fail(ERROR_INVALID_PARAMETER);
    struct termios old, t;
    if (tcgetattr(p->fd, &old) != 0) return Fail(standin::Win32Error(errno));
    t = old;
    if (!standin::TermiosFromDcb(*dcb, &t)) return Fail(ERROR_INVALID_PARAMETER);
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) return Fail(standin::Win32Error(errno));
    // tcsetattr succeeds when any part was applied: a rate or character
    // format the device cannot do (a pseudo-terminal forces 8 bits without
    // parity) shows only when read back.
    struct termios now;
    const tcflag_t checked = CSIZE | PARENB;
    if (tcgetattr(p->fd, &now) == 0 && (cfgetospeed(&now) != cfgetospeed(&t) ||
                                        (now.c_cflag & checked) != (t.c_cflag & checked))) {
        tcsetattr(p->fd, TCSANOW, &old);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // DTR and RTS as the block says (RTS under handshake starts raised).
    if (p->haveLines) {
        const int both = TIOCM_DTR | TIOCM_RTS;
        const int want = (dcb->fDtrControl != DTR_CONTROL_DISABLE ? TIOCM_DTR : 0) |
                         (dcb->fRtsControl != RTS_CONTROL_DISABLE ? TIOCM_RTS : 0);
        const int have = p->outLines < 0 ? (~want & both) : p->outLines;
        const int on = want & ~have, off = have & ~want;
        if ((on && LineCtl(p->fd, TIOCMBIS, on) != 0) ||
            (off && LineCtl(p->fd, TIOCMBIC, off) != 0)) {
            DWORD code = standin::Win32Error(errno);
            p->outLines = -1;
            tcsetattr(p->fd, TCSANOW, &old);
            return Fail(code);
        }
        p->outLines = want;
    }
    p->dcb = *dcb;
    p->dcb.fBinary = 1; // the only mode there is, as on Windows
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) {
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    if (!to) return Fail(ERROR_INVALID_PARAMETER);
    *to = p->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) {
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    if (!to) return Fail(ERROR_INVALID_PARAMETER);
    if (to->ReadIntervalTimeout == MAXDWORD && to->ReadTotalTimeoutMultiplier == MAXDWORD &&
        to->ReadTotalTimeoutConstant == MAXDWORD)
        return Fail(ERROR_INVALID_PARAMETER);
    p->timeouts = *to;
    return TRUE;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD read, LPOVERLAPPED ov) {
    if (read) *read = 0;
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    if (ov || (!buf && n)) return Fail(ERROR_INVALID_PARAMETER);

    // The rules of COMMTIMEOUTS: the read ends when the count is met, when the
    // total time (multiplier * count + constant, if either is set) runs out,
    // or when more than the interval passes between two bytes after the
    // first. MAXDWORD interval with zero totals returns what is there at
    // once; MAXDWORD interval and multiplier with a constant return as soon
    // as any byte is there, or empty after the constant.
    const COMMTIMEOUTS to = p->timeouts;
    const uint64_t start = NowUs();
    uint64_t deadline = kNever;
    uint64_t interval = 0;
    bool anyByte = false;
    if (to.ReadIntervalTimeout == MAXDWORD && to.ReadTotalTimeoutMultiplier == 0 &&
        to.ReadTotalTimeoutConstant == 0) {
        deadline = start;
    } else if (to.ReadIntervalTimeout == MAXDWORD && to.ReadTotalTimeoutMultiplier == MAXDWORD &&
               to.ReadTotalTimeoutConstant > 0 && to.ReadTotalTimeoutConstant < MAXDWORD) {
        anyByte = true;
        deadline = start + (uint64_t)to.ReadTotalTimeoutConstant * 1000u;
    } else {
        uint64_t total = (uint64_t)to.ReadTotalTimeoutMultiplier * n + to.ReadTotalTimeoutConstant;
        if (total) deadline = start + total * 1000u;
        interval = (uint64_t)to.ReadIntervalTimeout * 1000u;
    }

    unsigned char* dst = (unsigned char*)buf;
    DWORD got = 0;
    uint64_t lastByte = start;
    bool hup = false;
    while (got < n) {
        ssize_t r = ::read(p->fd, dst + got, n - got);
        if (r > 0) {
            got += (DWORD)r;
            lastByte = NowUs();
            if (anyByte) break;
            continue;
        }
        int err = errno;
        if (r < 0 && err == EINTR) continue;
        // 0 is end of file: the other end hung up. A queue that stays empty
        // after poll() reported a hang-up is the same.
        if (r == 0 || (err != EAGAIN && err != EWOULDBLOCK) || hup) {
            if (read) *read = got;
            return Fail(r < 0 && !hup ? standin::Win32Error(err) : ERROR_IO_DEVICE);
        }
        uint64_t until = deadline;
        if (got > 0 && interval && lastByte + interval < until) until = lastByte + interval;
        if (until != kNever && NowUs() >= until) break;
        if (!WaitFd(p->fd, POLLIN, until, &hup)) {
            if (read) *read = got;
            return Fail(standin::Win32Error(errno));
        }
    }
    if (read) *read = got;
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, LPOVERLAPPED ov) {
    if (written) *written = 0;
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    if (ov || (!buf && n)) return Fail(ERROR_INVALID_PARAMETER);

    // Zero write time-outs mean none: the write ends when all bytes are taken.
    const COMMTIMEOUTS to = p->timeouts;
    uint64_t total = (uint64_t)to.WriteTotalTimeoutMultiplier * n + to.WriteTotalTimeoutConstant;
    const uint64_t deadline = total ? NowUs() + total * 1000u : kNever;

    const unsigned char* src = (const unsigned char*)buf;
    DWORD sent = 0;
    bool hup = false;
    while (sent < n) {
        ssize_t r = K().write(p->fd, src + sent, n - sent);
        if (r > 0) {
            sent += (DWORD)r;
            continue;
        }
        int err = errno;
        if (r < 0 && err == EINTR) continue;
        if ((r < 0 && err != EAGAIN && err != EWOULDBLOCK) || hup) {
            if (written) *written = sent;
            return Fail(r < 0 && !hup ? standin::Win32Error(err) : ERROR_IO_DEVICE);
        }
        // Like Windows, a write that times out succeeds with a short count.
        if (deadline != kNever && NowUs() >= deadline) break;
        if (!WaitFd(p->fd, POLLOUT, deadline, &hup)) {
            if (written) *written = sent;
            return Fail(standin::Win32Error(errno));
        }
    }
    // The bytes are queued, not sent. A write that times out before they
    // have left drops the rest, as Windows does: the count is what was sent.
    long left = DrainOut(p, deadline);
    if (left < 0) {
        if (written) *written = sent;
        return Fail(standin::Win32Error(errno));
    }
    if (left > 0) {
        K().tcflush(p->fd, TCOFLUSH);
        sent -= (DWORD)left < sent ? (DWORD)left : sent;
    }
    if (written) *written = sent;
    return TRUE;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    Port* p = CheckSerial(h);
    if (!p) return FALSE;
    if (flags & ~(DWORD)(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return Fail(ERROR_INVALID_PARAMETER);
    // I/O is synchronous on the caller's thread: there is nothing to abort.
    int which = -1;
    if ((flags & PURGE_RXCLEAR) && (flags & PURGE_TXCLEAR))
        which = TCIOFLUSH;
    else if (flags & PURGE_RXCLEAR)
        which = TCIFLUSH;
    else if (flags & PURGE_TXCLEAR)
        which = TCOFLUSH;
    if (which >= 0 && K().tcflush(p->fd, which) != 0) return Fail(standin::Win32Error(errno));
    return TRUE;
}

BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
    if (errors) *errors = 0;
    Port* p = CheckSerial(h);
    if (!p) return FALSE;

    DWORD flags = 0;
    long cts = -1; // the CTS transition count, where the device keeps one
#ifdef TIOCGICOUNT
    // Line errors since the last call, where the device counts them.
    struct serial_icounter_struct c;
    if (p->haveCounts && K().ioctl(p->fd, TIOCGICOUNT, &c) == 0) {
        cts = c.cts;
        if (c.frame != p->counts.frame) flags |= CE_FRAME;
        if (c.overrun != p->counts.overrun) flags |= CE_OVERRUN;
        if (c.parity != p->counts.parity) flags |= CE_RXPARITY;
        if (c.brk != p->counts.brk) flags |= CE_BREAK;
        if (c.buf_overrun != p->counts.buf_overrun) flags |= CE_RXOVER;
        p->counts = c;
    }
#endif
    if (stat) {
        int in, out;
        if (IntCtl(p->fd, FIONREAD, &in) != 0 || IntCtl(p->fd, TIOCOUTQ, &out) != 0)
            return Fail(standin::Win32Error(errno));
        memset(stat, 0, sizeof *stat);
        stat->cbInQue = in > 0 ? (DWORD)in : 0;
        stat->cbOutQue = out > 0 ? (DWORD)out : 0;
        // Held only when CTS flow control is on and the device reports CTS
        // low; a device without modem lines (a pseudo-terminal) never holds,
        // and is not asked again on every call.
        if (p->dcb.fOutxCtsFlow && p->haveLines && CtsLow(p, cts)) stat->fCtsHold = 1;
    }
    if (errors) *errors = flags;
    return TRUE;
}
