// The stand-in against an imitation of a real UART (tests/support/uart.h):
// an output queue that drains at the line's rate in virtual time, except
// while CTS is held, modem lines and their counters, and a scripted clock.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "posix/port_posix.h"
#include "pty.h"
#include "uart.h"
#include "win32.h"

namespace {

using testuart::g_uart;
using testuart::kFake;
using testuart::Uart;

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

// The clock passes a read's deadline between the look that decides to wait
// and the computation of how long: the wait is none, not the longest there
// is. A byte sent long after the deadline shows a read that overslept it.
TEST_F(UartPort, ADeadlinePassedJustBeforeTheWaitEndsTheReadAtOnce) {
    struct Case {
        const char* what;
        COMMTIMEOUTS to;
        const char* before; // queued before the read
        DWORD n;
        int jumpOnCall; // the clock reading that comes late, counted from the read's start
        DWORD expectGot;
    } cases[] = {
        // start, the look at the deadline, then the poll time: the third.
        {"total time-out", {0, 0, 10, 0, 0}, "", 1, 3, 0},
        // start, the first byte's time, the look, then the poll time: the fourth.
        {"interval time-out", {10, 0, 0, 0, 0}, "a", 2, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        COMMTIMEOUTS to = c.to;
        ASSERT_TRUE(SetCommTimeouts(h, &to));
        if (*c.before) {
            ASSERT_TRUE(pty.Write(c.before));
        }
        uart.nowCalls = 0;
        uart.jumpOnCall = c.jumpOnCall;
        uart.jumpUs = 20000; // 20 ms: twice the time-out
        std::thread late([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pty.Write("zz");
        });
        char buf[4] = {};
        DWORD got = 99;
        EXPECT_TRUE(ReadFile(h, buf, c.n, &got, nullptr)) << GetLastError();
        late.join();
        EXPECT_EQ(got, c.expectGot) << "the read waited past its deadline";
        uart.jumpOnCall = 0;
        PurgeComm(h, PURGE_RXCLEAR);
    }
}

// fork() while another thread is inside a call, holding the line's lock: the
// child starts with the lock free, and the port it copied from its parent is
// not its own (a handle from CreateFileA is not inheritable): every call on
// it fails, closing it leaves the parent's line alone, and opening the port
// again fails as for any port in use.
TEST_F(UartPort, AForkedChildStartsWithTheLineFreeAndWithoutItsParentsPort) {
    std::atomic<int> stage{0};
    std::thread caller([&stage] {
        PlatLineLock();
        stage = 1;
        while (stage != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PlatLineUnlock();
    });
    while (stage != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const char* const checks[] = {
        "the child could not take the line's lock",
        "WriteFile went through on the parent's port",
        "ClearCommError answered on the parent's port",
        "CloseHandle failed on the parent's port",
        "closing the parent's port flushed its output",
        "the port opened again while the parent has it",
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a lock held for ever ends the child here
        int failed = 0;
        PlatLineLock();
        PlatLineUnlock();
        DWORD n = 0;
        if (WriteFile(h, "x", 1, &n, nullptr) || GetLastError() != ERROR_INVALID_HANDLE)
            failed |= 1 << 1;
        DWORD e;
        COMSTAT st;
        if (ClearCommError(h, &e, &st)) failed |= 1 << 2;
        uart.log.clear();
        if (!CloseHandle(h)) failed |= 1 << 3;
        for (const std::string& l : uart.log)
            if (l == "TCOFLUSH") failed |= 1 << 4;
        HANDLE again = CreateFileA(pty.path(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (again != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION)
            failed |= 1 << 5;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    stage = 2;
    caller.join();
    ASSERT_TRUE(WIFEXITED(status)) << checks[0];
    for (int i = 1; i < 6; i++)
        EXPECT_FALSE(WEXITSTATUS(status) & (1 << i)) << checks[i];
    // The parent's port is as it was.
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "ok", 2, &n, nullptr));
    EXPECT_EQ(2u, n);
    EXPECT_EQ("ok", pty.Read(2, 1000));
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
