// Last error, system error texts and the message box of the stand-in.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>

#include "win32.h"

namespace {

// Neutral language with the default sublanguage, passed to every FormatMessageA call below.
const DWORD kLang = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

TEST(SystemErrors, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen = 99;
    // A new thread starts with last error 0, and its own SetLastError leaves the main thread's
    // value unchanged.
    std::thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_IO_DEVICE);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST(SystemErrors, FormatMessageFillsACallerBufferOrRefuses) {
    const DWORD fromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    char buf[128];
    DWORD len =
        FormatMessageA(fromSystem, nullptr, ERROR_ACCESS_DENIED, kLang, buf, sizeof buf, nullptr);
    // The returned length counts the text without its terminator, and the text ends in CR LF.
    ASSERT_GT(len, 2u);
    EXPECT_EQ(strlen(buf), len);
    EXPECT_STREQ(buf + len - 2, "\r\n");

    // Every code the stand-in reports has a text of its own.
    const DWORD codes[] = {
        ERROR_SUCCESS,           ERROR_FILE_NOT_FOUND,    ERROR_PATH_NOT_FOUND,
        ERROR_ACCESS_DENIED,     ERROR_INVALID_HANDLE,    ERROR_NOT_ENOUGH_MEMORY,
        ERROR_GEN_FAILURE,       ERROR_SHARING_VIOLATION, ERROR_NOT_SUPPORTED,
        ERROR_INVALID_PARAMETER, ERROR_INVALID_NAME,      ERROR_OPERATION_ABORTED,
        ERROR_IO_DEVICE,         ERROR_INVALID_FUNCTION,  ERROR_DIRECTORY};
    std::string previous;
    for (DWORD code : codes) {
        ASSERT_GT(FormatMessageA(fromSystem, nullptr, code, kLang, buf, sizeof buf, nullptr), 2u)
            << code;
        // Each text is compared only with the one for the code listed just before it.
        EXPECT_NE(previous, buf) << code;
        previous = buf;
    }

    memset(buf, '#', sizeof buf);
    SetLastError(0);
    // With room for just 5 bytes the call returns 0, sets last error 122, and leaves buf[5] as it
    // was.
    EXPECT_EQ(FormatMessageA(fromSystem, nullptr, ERROR_ACCESS_DENIED, kLang, buf, 5, nullptr), 0u)
        << "too small";
    EXPECT_EQ(GetLastError(), 122u); // ERROR_INSUFFICIENT_BUFFER
    EXPECT_EQ(buf[5], '#');

    EXPECT_EQ(FormatMessageA(fromSystem, nullptr, 4242, kLang, buf, sizeof buf, nullptr), 0u)
        << "unknown code";
    // Without FORMAT_MESSAGE_FROM_SYSTEM no text is produced.
    EXPECT_EQ(FormatMessageA(0, nullptr, ERROR_ACCESS_DENIED, kLang, buf, sizeof buf, nullptr), 0u)
        << "only system texts";

    char* text = nullptr;
    // With ALLOCATE_BUFFER the buffer argument receives a pointer; for an unknown code it stays
    // null, and LocalFree(nullptr) returns nullptr.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             4242, kLang, (LPSTR)&text, 0, nullptr),
              0u);
    EXPECT_EQ(text, nullptr) << "nothing allocated for an unknown code";
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// The application's streams are its own: the box's text goes to the
// library's trace, and the box is "closed" at once.
TEST(SystemErrors, MessageBoxWritesNothingAndReturnsOk) {
    struct Case {
        const char* text;
        const char* caption;
    } cases[] = {{"Access denied.\r\n", "DLL CreateFile error"}, {nullptr, nullptr}};
    for (const auto& c : cases) {
        // Both streams are captured to show the box prints nothing, even with a null text and
        // caption.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(MessageBoxA(nullptr, c.text, c.caption, MB_OK | MB_ICONINFORMATION), 1); // IDOK
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

} // namespace
