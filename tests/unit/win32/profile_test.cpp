// GetPrivateProfileStringA over small files written by the test.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "win32.h"

namespace {

// Line ends mixed on purpose: CR LF and LF.
const char kLayout[] = "orphan=1\r\n"
                       "; bank layouts\r\n"
                       "[001]\r\n"
                       "Favorecido = 10,5\r\n"
                       "\tExtenso=1,2,3,4\n"
                       "  Valor  =  \"20,1\"  \r\n"
                       ";Data=0,0,0\n"
                       "Data=5,9,14\n"
                       "a line without an equals sign\r\n"
                       "Cidade=3,4\r\n"
                       "FAVORECIDO=99,99\r\n"
                       "   [Bank2]   \r\n"
                       "key=value ; not a comment\n"
                       "empty=\n"
                       "=no name\n"
                       "[001]\n"
                       "Valor=77,77\n"
                       "Extra=1\n"
                       "[empty]\n"
                       "[  spaced  ] trailing text\n"
                       "k = 'v'\n"
                       "long=abcdefghijklmnopqrstuvwxyz";

class Profile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh directory under /tmp holding layout.ini; TearDown removes both.
        char tmpl[] = "/tmp/win32_profile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/layout.ini";
        FILE* f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // sizeof - 1 leaves out the array's terminating NUL, so the file's last line has no line
        // end.
        fwrite(kLayout, 1, sizeof kLayout - 1, f);
        fclose(f);
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_, path_;
};

// Builds a string of exactly n bytes, keeping embedded NULs that a const char* constructor would
// stop at.
std::string L(const char* s, size_t n) {
    return std::string(s, n);
}

TEST_F(Profile, ReadsSectionsKeysAndValuesByTheUsualRules) {
    struct Case {
        const char* what;
        const char* section;
        const char* key;
        const char* def;
        DWORD size;
        // Characters copied, not counting the final terminator: for "Favorecido … Cidade" the list
        // has 10+1+7+1+5+1+4+1+6+1 = 37, then one more NUL; cut to size 10, it returns 8.
        DWORD ret;
        std::string bytes; // what the buffer starts with, terminators included
    } cases[] = {
        {"key list of a section, first occurrence only", "001", nullptr, "", 80, 37,
         L("Favorecido\0Extenso\0Valor\0Data\0Cidade\0\0", 38)},
        {"section name without regard to case, blanks around header", "BANK2", nullptr, "", 80, 10,
         L("key\0empty\0\0", 11)},
        {"key list of an absent section", "nope", nullptr, "", 80, 0, L("\0\0", 2)},
        {"key list of a section without keys", "empty", nullptr, "", 80, 0, L("\0\0", 2)},
        {"key list cut to fit ends in two NULs", "001", nullptr, "", 10, 8, L("Favoreci\0\0", 10)},
        {"section list", nullptr, nullptr, "", 80, 23, L("001\0Bank2\0empty\0spaced\0\0", 24)},
        {"blanks around = trimmed", "001", "Favorecido", "XX", 80, 4, L("10,5\0", 5)},
        {"key without regard to case; first occurrence wins", "001", "FAVORECIDO", "XX", 80, 4,
         L("10,5\0", 5)},
        {"quotes and blanks around a value dropped", "001", "valor", "XX", 80, 4, L("20,1\0", 5)},
        {"comment lines ignored; LF ends", "001", "Data", "XX", 80, 6, L("5,9,14\0", 7)},
        {"a leading tab is a blank", "001", "Extenso", "XX", 80, 7, L("1,2,3,4\0", 8)},
        {"a repeated section adds nothing", "001", "Extra", "XX", 80, 2, L("XX\0", 3)},
        {"no inline comments", "bank2", "key", "XX", 80, 21, L("value ; not a comment\0", 22)},
        {"an empty value is a value", "bank2", "empty", "XX", 80, 0, L("\0", 1)},
        {"single quotes dropped too", "spaced", "k", "XX", 80, 1, L("v\0", 2)},
        {"a key outside any section is not found", "", "orphan", "XX", 80, 2, L("XX\0", 3)},
        {"line without = is no key", "001", "a line without an equals sign", "XX", 80, 2,
         L("XX\0", 3)},
        {"absent key gives the default", "001", "Nope", "XX", 80, 2, L("XX\0", 3)},
        {"absent section gives the default", "nope", "Valor", "XX", 80, 2, L("XX\0", 3)},
        {"trailing blanks of the default dropped", "001", "Nope", "dflt  ", 80, 4, L("dflt\0", 5)},
        {"null default is empty", "001", "Nope", nullptr, 80, 0, L("\0", 1)},
        {"value cut to fit with its terminator", "spaced", "long", "XX", 5, 4, L("abcd\0", 5)},
        {"last line without line end", "spaced", "long", "XX", 80, 26,
         L("abcdefghijklmnopqrstuvwxyz\0", 27)},
        {"size 1 holds the terminator only", "001", "Valor", "XX", 1, 0, L("\0", 1)},
        {"size 0 writes nothing", "001", "Valor", "XX", 0, 0, ""},
        {"size 0 list writes nothing", "001", nullptr, "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[100];
        // Filling with '#' lets the check below see any byte written at or past size.
        memset(buf, '#', sizeof buf);
        DWORD ret = GetPrivateProfileStringA(c.section, c.key, c.def, buf, c.size, path_.c_str());
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes);
        // From index size onwards the buffer must be untouched; with size 0, the whole buffer.
        for (size_t i = c.size; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "wrote past size";
    }
}

TEST_F(Profile, AMissingFileHasNoKeysAndGivesDefaults) {
    std::string missing = dir_ + "/missing.ini";
    char buf[16];
    memset(buf, '#', sizeof buf);
    // An absent file yields an empty key list and the default value, as does a null file name.
    EXPECT_EQ(GetPrivateProfileStringA("001", nullptr, "", buf, sizeof buf, missing.c_str()), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(GetPrivateProfileStringA("001", "Valor", "XX", buf, sizeof buf, missing.c_str()), 2u);
    EXPECT_STREQ(buf, "XX");
    EXPECT_EQ(GetPrivateProfileStringA("001", "Valor", "XX", buf, sizeof buf, nullptr), 2u);
    // A null buffer returns 0 even with a nonzero size.
    EXPECT_EQ(GetPrivateProfileStringA("001", "Valor", "XX", nullptr, 80, path_.c_str()), 0u)
        << "null buffer";
}

} // namespace
