// Origins a configuration may allow: exactly what a browser sends in Origin.
#include <gtest/gtest.h>

#include "config.h"

namespace {

struct OriginCase {
    const char* origin;
    bool valid;
};

// Only http or https with a host and an optional port pass. A path, even "/", a query, user info,
// an empty or six-digit port, "*" and "null" are refused.
const OriginCase kOrigins[] = {
    {"https://pos.example", true},
    {"http://127.0.0.1:8080", true},
    {"http://[::1]:8080", true},
    {"https://pos.example:443", true},
    {"pos.example", false},          // no scheme
    {"https://pos.example/", false}, // a path, even "/"
    {"https://pos.example/caixa", false},
    {"*", false},    // every origin: never
    {"null", false}, // sandboxed pages, files
    {"ftp://pos.example", false},
    {"https://", false},
    {"https://pos.example:", false},
    {"https://pos.example:123456", false},
    {"https://user@pos.example", false},
    {"https://pos.example?x", false},
    {"https://pos example", false},
    {"", false},
};

TEST(Origin, OnlyWhatABrowserSends) {
    for (const auto& c : kOrigins)
        EXPECT_EQ(ecfd::ValidOrigin(c.origin), c.valid) << c.origin;
}

// Each text overwrites the same file in the test's temporary directory. One bad origin fails the
// whole file, with an error naming allowOrigins; a good file keeps both origins.
TEST(Origin, FromTheConfigurationFile) {
    const std::string dir = ::testing::TempDir();
    struct {
        const char* text;
        bool ok;
    } files[] = {
        {R"({"allowOrigins": ["https://pos.example", "http://127.0.0.1:9"]})", true},
        {R"({"allowOrigins": ["*"]})", false},
        {R"({"allowOrigins": ["https://pos.example/"]})", false},
    };
    for (const auto& f : files) {
        std::string path = dir + "/origin_test.conf";
        FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(f.text, out);
        std::fclose(out);
        ecfd::Config cfg;
        std::string err;
        EXPECT_EQ(ecfd::LoadConfig(path, &cfg, &err), f.ok) << f.text << " " << err;
        if (f.ok)
            EXPECT_EQ(cfg.allowOrigins.size(), 2u);
        else
            EXPECT_NE(err.find("allowOrigins"), std::string::npos) << err;
    }
}

} // namespace
