// The stand-in against an imitation of a real UART: a pseudo-terminal's
// output queue is always empty and its modem lines never move, so the kernel
// calls that show those (the output queue, modem lines and their counters,
// the flush before close) and the clock the port sleeps by go through an
// imitation here. write() takes every byte at once; the output queue then
// drains at the line's rate in virtual time, except while CTS is held.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix/port_posix.h"
#include "pty.h"
#include "win32.h"

namespace {

struct Uart {
    uint64_t now = 1000000;                        // virtual µs
    uint64_t bytesPerSec = 960;                    // 9600 bit/s, 10 bits a byte
    uint64_t queued = 0;                           // in the output queue
    uint64_t drainedUs = 0;                        // line time spent on bytes not yet counted out
    uint64_t holdFrom = UINT64_MAX, holdUntil = 0; // CTS low in [from, until)
    bool counts = true;                            // TIOCGICOUNT works
    int ctsTransitions = 0;
    int modemBits = TIOCM_CTS | TIOCM_DSR;
    bool outqFails = false;

    std::vector<std::string> log; // "write 9", "sleep 10000", "TIOCMGET", ...
    int sleeps = 0, outqLooks = 0, lineReads = 0;

    bool Held(uint64_t t) const { return t >= holdFrom && t < holdUntil; }

    // Moves virtual time to `t`, draining the queue while CTS is high.
    void RunTo(uint64_t t) {
        const uint64_t perByte = 1000000 / bytesPerSec;
        for (; now < t; ++now) {
            if (queued == 0) {
                drainedUs = 0;
                continue;
            }
            if (Held(now)) continue;
            if (++drainedUs >= perByte) {
                drainedUs = 0;
                --queued;
            }
        }
    }
};

Uart* g_uart = nullptr;

int FakeIoctl(int fd, unsigned long req, void* arg) {
    Uart& u = *g_uart;
    switch (req) {
    case TIOCOUTQ:
        u.outqLooks++;
        if (u.outqFails) {
            errno = EIO;
            return -1;
        }
        *(int*)arg = (int)u.queued;
        return 0;
    case TIOCMGET:
        u.lineReads++;
        u.log.push_back("TIOCMGET");
        *(int*)arg = (u.modemBits & ~TIOCM_CTS) | (u.Held(u.now) ? 0 : TIOCM_CTS);
        return 0;
    case TIOCMBIS:
        u.modemBits |= *(int*)arg;
        u.log.push_back("TIOCMBIS " + std::to_string(*(int*)arg));
        return 0;
    case TIOCMBIC:
        u.modemBits &= ~*(int*)arg;
        u.log.push_back("TIOCMBIC " + std::to_string(*(int*)arg));
        return 0;
    case TIOCGICOUNT: {
        if (!u.counts) {
            errno = EINVAL;
            return -1;
        }
        auto* c = (struct serial_icounter_struct*)arg;
        memset(c, 0, sizeof *c);
        c->cts = u.ctsTransitions;
        return 0;
    }
    default:
        return ioctl(fd, req, arg); // FIONREAD, TIOCEXCL...: the pseudo-terminal's own
    }
}

ssize_t FakeWrite(int fd, const void* buf, size_t n) {
    ssize_t r = write(fd, buf, n);
    if (r > 0) {
        g_uart->queued += (uint64_t)r;
        g_uart->log.push_back("write " + std::to_string(r));
    }
    return r;
}

int FakeFlush(int fd, int which) {
    if (which == TCOFLUSH || which == TCIOFLUSH) {
        g_uart->queued = 0;
        g_uart->log.push_back("TCOFLUSH");
    }
    return tcflush(fd, which);
}

int FakeClose(int fd) {
    g_uart->log.push_back(g_uart->queued ? "close (queue not empty)" : "close");
    return close(fd);
}

uint64_t FakeNow() {
    return g_uart->now;
}

void FakeSleep(uint64_t us) {
    g_uart->sleeps++;
    g_uart->RunTo(g_uart->now + us);
}

const standin::Kernel kFake = {FakeIoctl, FakeWrite, FakeFlush, FakeClose, FakeNow, FakeSleep};

class UartPort : public ::testing::Test {
  protected:
    void SetUp() override {
        g_uart = &uart;
        standin::SetKernel(&kFake);
        ASSERT_TRUE(pty.ok()) << pty.error();
        h = CreateFileA(pty.path(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fOutxCtsFlow = 1;
        ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
        uart.log.clear();
        uart.lineReads = 0;
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        standin::SetKernel(nullptr);
        g_uart = nullptr;
    }

    void WriteTimeouts(DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS to = {0, 0, 0, multiplier, constant};
        ASSERT_TRUE(SetCommTimeouts(h, &to));
    }

    bool CtsHold() {
        DWORD e;
        COMSTAT st = {};
        EXPECT_TRUE(ClearCommError(h, &e, &st));
        return st.fCtsHold;
    }

    Uart uart;
    testpty::Pty pty;
    HANDLE h = INVALID_HANDLE_VALUE;
    DCB dcb;
};

TEST_F(UartPort, WriteFileReturnsOnceTheBytesHaveLeftSleepingNotSpinning) {
    struct Case {
        const char* what;
        DWORD bytes;
        uint64_t holdFromMs, holdMs; // CTS low from this time after the write, for so long
        DWORD multiplier, constant;  // write time-outs
        DWORD expectWritten;
        uint64_t minMs, maxMs; // virtual time the write takes
        int maxSleeps;
    } cases[] = {
        {"a status frame", 9, 0, 0, 0, 0, 9, 9, 11, 3},
        {"a 3 KB form frame", 3072, 0, 0, 0, 0, 3072, 3200, 3230, 4},
        {"CTS held 3 s mid-frame, no write time-outs", 480, 200, 3000, 0, 0, 480, 3490, 3530,
         3 + 3000 / 20},
        {"CTS held 3 s, within the write time-outs", 480, 200, 3000, 10, 1000, 480, 3490, 3530,
         3 + 3000 / 20},
        {"CTS held past the write time-out", 480, 200, 60000, 0, 1000, 192, 1000, 1000,
         3 + 1000 / 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uart.sleeps = 0;
        WriteTimeouts(c.multiplier, c.constant);
        const uint64_t t0 = uart.now;
        uart.holdFrom = c.holdMs ? t0 + c.holdFromMs * 1000 : UINT64_MAX;
        uart.holdUntil = uart.holdFrom == UINT64_MAX ? 0 : uart.holdFrom + c.holdMs * 1000;
        std::string frame(c.bytes, 'x');
        DWORD written = 12345;
        ASSERT_TRUE(WriteFile(h, frame.data(), c.bytes, &written, nullptr)) << GetLastError();
        const uint64_t tookMs = (uart.now - t0) / 1000;
        EXPECT_GE(tookMs, c.minMs);
        EXPECT_LE(tookMs, c.maxMs);
        EXPECT_LE(written, c.expectWritten);
        EXPECT_GE(written + 2, c.expectWritten);
        EXPECT_EQ(uart.queued, 0u) << "a timed-out write leaves no tail for the printer";
        EXPECT_LE(uart.sleeps, c.maxSleeps);
        DWORD e;
        COMSTAT st = {};
        ASSERT_TRUE(ClearCommError(h, &e, &st));
        EXPECT_EQ(st.cbOutQue, 0u);
        pty.Drain(10);
        uart.holdFrom = UINT64_MAX;
        uart.holdUntil = 0;
    }
}

TEST_F(UartPort, WriteFileFailsWhenTheQueueCannotBeAsked) {
    uart.outqFails = true; // the adapter was pulled out
    DWORD written = 12345;
    EXPECT_FALSE(WriteFile(h, "abc", 3, &written, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_DEVICE);
}

TEST_F(UartPort, CloseHandleDropsWhatIsStillQueuedFirst) {
    uart.queued = 2000; // held by CTS for ever
    uart.holdFrom = 0;
    uart.holdUntil = UINT64_MAX;
    ASSERT_TRUE(CloseHandle(h));
    h = INVALID_HANDLE_VALUE;
    ASSERT_GE(uart.log.size(), 2u);
    EXPECT_EQ(uart.log[uart.log.size() - 2], "TCOFLUSH");
    EXPECT_EQ(uart.log.back(), "close");
}

TEST_F(UartPort, SetCommStateSetsDtrRtsAndHupclAsTheBlockSays) {
    struct Case {
        DWORD dtr, rts;
        bool cts;
        int expectBits; // of DTR and RTS afterwards
    } cases[] = {
        {DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, true, TIOCM_DTR | TIOCM_RTS},
        {DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, true, TIOCM_RTS},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, false, TIOCM_DTR},
        {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, false, 0},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, true, TIOCM_DTR | TIOCM_RTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dtr) + "/" + std::to_string(c.rts));
        DCB d = dcb;
        d.fDtrControl = c.dtr;
        d.fRtsControl = c.rts;
        d.fOutxCtsFlow = c.cts;
        ASSERT_TRUE(SetCommState(h, &d)) << GetLastError();
        EXPECT_EQ(uart.modemBits & (TIOCM_DTR | TIOCM_RTS), c.expectBits);
        DCB back;
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(back.fDtrControl, c.dtr);
        EXPECT_EQ(back.fRtsControl, c.rts);
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
        EXPECT_TRUE(t.c_cflag & HUPCL) << "DTR and RTS drop when the port is closed";
    }
    // Switching CTS flow alone (ecfif32 does, command by command) leaves the
    // lines alone: on a USB adapter each setting is a bus transfer.
    uart.log.clear();
    DCB d = dcb;
    for (int i = 0; i < 4; ++i) {
        d.fOutxCtsFlow = !d.fOutxCtsFlow;
        ASSERT_TRUE(SetCommState(h, &d));
    }
    EXPECT_TRUE(uart.log.empty()) << uart.log[0];
}

TEST_F(UartPort, SetCommStateRefusesFlowControlItCannotDo) {
    struct Case {
        const char* what;
        void (*set)(DCB&);
    } cases[] = {
        {"XON/XOFF output", [](DCB& d) { d.fOutX = 1; }},
        {"XON/XOFF input", [](DCB& d) { d.fInX = 1; }},
        {"DSR output flow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
        {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }},
        {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
        {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
        {"RTS handshake without CTS flow",
         [](DCB& d) {
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
             d.fOutxCtsFlow = 0;
         }},
        {"abort on error", [](DCB& d) { d.fAbortOnError = 1; }},
        {"NUL stripping", [](DCB& d) { d.fNull = 1; }},
        {"error character", [](DCB& d) { d.fErrorChar = 1; }},
    };
    DCB before;
    ASSERT_TRUE(GetCommState(h, &before));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB d = before;
        c.set(d);
        SetLastError(0);
        EXPECT_FALSE(SetCommState(h, &d));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        DCB now;
        ASSERT_TRUE(GetCommState(h, &now));
        EXPECT_EQ(memcmp(&now, &before, sizeof now), 0) << "reports only what is applied";
    }
    EXPECT_TRUE(uart.log.empty()) << "the lines were not touched";
}

TEST_F(UartPort, ModemLinesAreReadOnlyWhenTheCtsCountMoves) {
    EXPECT_FALSE(CtsHold());
    const int first = uart.lineReads;
    EXPECT_LE(first, 1);
    // The waits look every few ms; nothing moves for 10 s.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_FALSE(CtsHold());
        uart.RunTo(uart.now + 5000);
    }
    EXPECT_LE(uart.lineReads - first, 21)
        << "a device not yet seen counting is asked at most twice a second, not 2000 times";

    // CTS drops: the count moves and the next look sees it, even after a
    // call that asked only for the line errors (as after a failed write).
    uart.holdFrom = uart.now;
    uart.holdUntil = UINT64_MAX;
    uart.ctsTransitions++;
    DWORD e;
    ASSERT_TRUE(ClearCommError(h, &e, nullptr));
    EXPECT_TRUE(CtsHold());
    // From now on the device is known to count: no reading while it is still.
    const int counted = uart.lineReads;
    for (int i = 0; i < 2000; ++i) {
        EXPECT_TRUE(CtsHold());
        uart.RunTo(uart.now + 5000);
    }
    EXPECT_EQ(uart.lineReads, counted);
    uart.holdUntil = uart.now;
    uart.ctsTransitions++;
    EXPECT_FALSE(CtsHold());
    EXPECT_EQ(uart.lineReads, counted + 1);
}

TEST(UartOpen, ADeviceWithoutCountersIsAskedAtMostTwiceASecond) {
    Uart uart;
    uart.counts = false;
    g_uart = &uart;
    standin::SetKernel(&kFake);
    testpty::Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    HANDLE h = CreateFileA(pty.path(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = 9600;
    d.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(h, &d));
    uart.lineReads = 0;
    int held = 0;
    for (int i = 0; i < 400; ++i) { // 2 s of looks every 5 ms; CTS drops after 1 s
        if (i == 200) {
            uart.holdFrom = uart.now;
            uart.holdUntil = UINT64_MAX;
        }
        DWORD e;
        COMSTAT st = {};
        ASSERT_TRUE(ClearCommError(h, &e, &st));
        held += st.fCtsHold;
        uart.RunTo(uart.now + 5000);
    }
    EXPECT_LE(uart.lineReads, 5);
    EXPECT_GE(held, 100) << "the drop is seen within half a second";
    CloseHandle(h);
    standin::SetKernel(nullptr);
    g_uart = nullptr;
}

} // namespace
