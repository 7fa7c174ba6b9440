// A driver library over the POSIX stand-in and an imitation of a real UART
// (tests/support/uart.h): CTS that moves while a frame is on its way, modem
// lines read from a device without transition counters, and the clock the
// port's waits run by, all in virtual time. A peer on the pseudo-terminal's
// other side answers every frame (one status byte per ESC it sees).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "posix/port_posix.h"
#include "pty.h"
#include "uart.h"

namespace linetest {

const char kStatus = 'A'; // the peer's status byte: no result code looks like it

// What a test needs of one library.
struct Lib {
    int (*abre)(const char* com);
    int (*fecha)(void);
    int ctsCode; // the result of a frame held by CTS
};

// A command, with its reply time-out (s) and frame length.
struct Command {
    const char* name;
    int timeoutS;
    int frameBytes;
    std::function<int()> call;
};

class Line : public ::testing::Test {
  protected:
    void Open(const Lib& lib, bool counters) {
        lib_ = &lib;
        uart.counts = counters;
        testuart::g_uart = &uart;
        standin::SetKernel(&testuart::kFake);
        ASSERT_TRUE(pty.ok()) << pty.error();
        pty.StartPeer([](std::string& in) {
            std::string out;
            for (char c : in)
                if (c == 27) out += kStatus;
            in.clear();
            return out;
        });
        ASSERT_EQ(0, lib.abre(pty.path()));
    }
    void TearDown() override {
        if (lib_) lib_->fecha();
        pty.StopPeer();
        standin::SetKernel(nullptr);
        testuart::g_uart = nullptr;
    }

    // CTS low from `fromUs` after now, for `forUs`.
    void HoldCts(uint64_t fromUs, uint64_t forUs) {
        uart.holdFrom = uart.now + fromUs;
        uart.holdUntil = uart.holdFrom + forUs;
    }
    void ReleaseCts() {
        uart.holdFrom = UINT64_MAX;
        uart.holdUntil = 0;
    }
    int Writes() const {
        int n = 0;
        for (const std::string& l : uart.log)
            if (l.rfind("write ", 0) == 0) n++;
        return n;
    }

    // A frame that CTS stops after the library's look: the call ends within
    // the command's reply time-out plus the frame's line time (virtual time),
    // returns the CTS code and leaves nothing queued; the next call goes
    // through.
    void HeldFrameEndsWithinItsBound(const Command& c) {
        SCOPED_TRACE(c.name);
        HoldCts(1000, 300000000); // from 1 ms into the frame, for 300 s
        const uint64_t t0 = uart.now;
        EXPECT_EQ(lib_->ctsCode, c.call());
        const uint64_t tookMs = (uart.now - t0) / 1000;
        // The line time in whole milliseconds a byte: 2 at 9600 bit/s.
        EXPECT_LE(tookMs, (uint64_t)c.timeoutS * 1000 + 2u * (uint64_t)c.frameBytes)
            << "the write outlived its command's time-out";
        EXPECT_GE(tookMs, (uint64_t)c.timeoutS * 1000) << "the write gave up before its time-out";
        EXPECT_EQ(0u, uart.queued) << "what did not leave is dropped";
        ReleaseCts();
        EXPECT_EQ(kStatus, c.call()) << "the line is usable again";
    }

    // CTS moves 100 ms before a call, on a device that counts no
    // transitions: the call's decision to send sees CTS as it is then.
    void CtsChangeJustBeforeACall(const Command& c) {
        struct Case {
            const char* what;
            bool lowAtOpen, lowAtCall;
            bool sent;
        } cases[] = {
            {"printer switched on just before", true, false, true},
            {"CTS dropped just before", false, true, false},
        };
        lib_->fecha();
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            ReleaseCts();
            if (k.lowAtOpen) HoldCts(0, UINT64_MAX / 2);
            ASSERT_EQ(0, lib_->abre(pty.path()));
            uart.RunTo(uart.now + 5000);
            ReleaseCts();
            if (k.lowAtCall) HoldCts(0, UINT64_MAX / 2);
            uart.RunTo(uart.now + 100000); // well within any reading's age limit
            uart.log.clear();
            uart.lineReads = 0;
            EXPECT_EQ(k.sent ? kStatus : lib_->ctsCode, c.call());
            EXPECT_EQ(k.sent ? 1 : 0, Writes()) << "the frame went out (or not) as CTS said";
            EXPECT_EQ(1, uart.lineReads) << "one reading of the modem lines a call: the "
                                            "waits' polling is served from it";
            ReleaseCts();
            lib_->fecha();
        }
        ASSERT_EQ(0, lib_->abre(pty.path()));
    }

    const Lib* lib_ = nullptr;
    testuart::Uart uart;
    testpty::Pty pty;
};

} // namespace linetest
