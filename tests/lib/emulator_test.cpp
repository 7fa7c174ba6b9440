// Starting the emulator: the device it serves, and a clear reason (never a
// hang) when it cannot start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <unistd.h>

#include "emulator.h"

using namespace ecf;

namespace {

// Without ECFEMU_BIN the build has no emulator binary, so the test is skipped rather than failed.
TEST(EmulatorProcess, StartsAndNamesItsDeviceThenEnds) {
#ifndef ECFEMU_BIN
    GTEST_SKIP() << "no emulator in this build";
#else
    EmulatorProcess e;
    std::string err;
    // Start waits up to 10000 ms for the emulator to print its device, and the device path must
    // exist while it runs.
    ASSERT_TRUE(e.Start(Model::Ecfif32, {"--quiet"}, &err, 10000, ECFEMU_BIN)) << err;
    struct stat st;
    EXPECT_EQ(stat(e.device().c_str(), &st), 0) << e.device();
    EXPECT_GT(e.pid(), 0);
    // Stop resets pid to -1 and empties device, so a stopped process looks like one that was never
    // started.
    e.Stop();
    EXPECT_EQ(e.pid(), -1);
    EXPECT_TRUE(e.device().empty());
#endif
}

TEST(EmulatorProcess, AProgramThatIsNoEmulatorIsReportedNotWaitedFor) {
    struct Row {
        const char* program;
        const char* why;
    } rows[] = {
        {"/nonexistent/ecfemu", "ended before it printed its device"},
        {"/bin/true", "ended before it printed its device"},
    };
    for (const auto& r : rows) {
        EmulatorProcess e;
        std::string err;
        // A program that cannot run, or that ends without printing a device, fails at once with
        // that reason and leaves pid at -1.
        EXPECT_FALSE(e.Start(Model::Fiskal32, {}, &err, 5000, r.program)) << r.program;
        EXPECT_NE(err.find(r.why), std::string::npos) << err;
        EXPECT_EQ(e.pid(), -1);
    }
    // Silent and alive: the time-out ends the wait, and the child.
    char dir[] = "/tmp/ecf_emu_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string silent = std::string(dir) + "/silent";
    FILE* f = std::fopen(silent.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexec sleep 30\n", f);
    std::fclose(f);
    // The script must be executable for exec to start it as the program.
    chmod(silent.c_str(), 0700);
    EmulatorProcess e;
    std::string err;
    // The script stays alive and silent, so only the 300 ms limit ends Start, and that limit is
    // named in err.
    EXPECT_FALSE(e.Start(Model::Fiskal32, {}, &err, 300, silent));
    EXPECT_NE(err.find("no device within 300 ms"), std::string::npos) << err;
    EXPECT_EQ(e.pid(), -1);
    unlink(silent.c_str());
    rmdir(dir);
}

} // namespace
