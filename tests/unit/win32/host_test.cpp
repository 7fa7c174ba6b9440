// Host clocks and the input wait of the POSIX platform layer.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "platform.h"
#include "pty.h"
#include "win32.h"

namespace {

long long Now() {
    // Milliseconds from the pty helper's clock, used to time the waits below.
    return testpty::Pty::NowMs();
}

TEST(Host, ClocksFollowTheSystem) {
    time_t before = time(nullptr);
    time_t t = PlatTime();
    EXPECT_GE(t, before);
    EXPECT_LE(t, time(nullptr));

    DWORD t0 = PlatTickMs();
    PlatSleepMs(30);
    // The DWORD subtraction stays right across a wrap of the tick counter.
    DWORD spent = PlatTickMs() - t0;
    EXPECT_GE(spent, 30u);
    EXPECT_LT(spent, 1000u);
}

class WaitInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << pty.error();
        // The pty's path is opened through CreateFileA so PlatWaitInput gets the same kind of
        // handle as a serial port.
        h = CreateFileA(pty.path(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    void TearDown() override { CloseHandle(h); }

    testpty::Pty pty;
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(WaitInput, WaitsTheTimeWhenNothingComes) {
    long long t0 = Now();
    PlatWaitInput(h, 120);
    long long spent = Now() - t0;
    // 119 rather than 120 allows for a millisecond of clock rounding.
    EXPECT_GE(spent, 119);
    EXPECT_LT(spent, 1000);

    t0 = Now();
    // A zero time-out returns at once.
    PlatWaitInput(h, 0);
    EXPECT_LT(Now() - t0, 100);
}

TEST_F(WaitInput, EndsWhenBytesArriveOrAreAlreadyQueued) {
    long long t0 = Now();
    // A byte arriving after 60 ms must end a 5000 ms wait early.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        pty.Write("x");
    });
    PlatWaitInput(h, 5000);
    long long spent = Now() - t0;
    writer.join();
    EXPECT_GE(spent, 59);
    EXPECT_LT(spent, 2500) << "woken by the byte, not the time-out";

    // The byte is still queued: the next wait returns at once.
    t0 = Now();
    // The byte was never read, so the next wait finds it queued and returns at once.
    PlatWaitInput(h, 5000);
    EXPECT_LT(Now() - t0, 1000);
}

} // namespace
