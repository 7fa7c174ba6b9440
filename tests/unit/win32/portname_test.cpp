// The port-name rule: the Windows rule on any host, and the choice per host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform.h"

namespace {

TEST(PortName, WindowsPrefixesCom10AndAboveOnly) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"COM1", "COM1"},
        {"COM9", "COM9"},
        {"COM10", "\\\\.\\COM10"},
        {"com12", "\\\\.\\com12"},
        {"COM256", "\\\\.\\COM256"},
        {"COM010", "\\\\.\\COM010"},
        {"COM0", "COM0"},
        {"COM", "COM"},
        {"CO", "CO"},
        {"COM1A", "COM1A"},
        {"COM10:", "\\\\.\\COM10"}, // the colon of a DOS device name
        {"COM1:", "COM1:"},
        {"COM10::", "COM10::"},
        {"COM:", "COM:"},
        {"COM 10", "COM 10"},
        {"\\\\.\\COM10", "\\\\.\\COM10"},
        {"LPT10", "LPT10"},
        {"LPT12", "LPT12"},
        {"/dev/ttyS10", "/dev/ttyS10"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_STREQ(c.out, WindowsPortName(c.in, buf, sizeof buf)) << c.in;
    }
}

TEST(PortName, WindowsNullAndNamesThatDoNotFit) {
    EXPECT_EQ(nullptr, WindowsPortName(nullptr, nullptr, 0));
    // A name that does not fit the work buffer goes unchanged (the open fails).
    char small[8];
    const char* longer = "COM1234567";
    EXPECT_EQ(longer, WindowsPortName(longer, small, sizeof small));
    char buf[64];
    std::string longest = "COM" + std::string(80, '7');
    EXPECT_EQ(longest.c_str(), WindowsPortName(longest.c_str(), buf, sizeof buf));
}

TEST(PortName, PosixHostTakesEveryNameUnchanged) {
    char buf[64];
    for (const char* name : {"COM1", "COM10", "com12", "/dev/ttyS10", ""})
        EXPECT_EQ(name, PlatPortName(name, buf, sizeof buf)) << name;
    EXPECT_EQ(nullptr, PlatPortName(nullptr, buf, sizeof buf));
}

} // namespace
