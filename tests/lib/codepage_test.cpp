// UTF-8 to the printer's code page and back: what the service sends and what
// the emulator prints are one table read both ways.
#include <gtest/gtest.h>

#include "codepage.h"

using namespace ecf;

namespace {

TEST(CodePage, EveryLatin1CharacterGoesThereAndBack) {
    for (CodePage cp : {CodePage::Cp850, CodePage::Latin1, CodePage::Cp1252}) {
        std::string utf8;
        for (uint32_t c = 0x20; c <= 0xFF; ++c) {
            if (c >= 0x7F && c < 0xA0) continue;
            std::string one(1, char(c));
            std::string back =
                FromUtf8(ToUtf8(FromUtf8(ToUtf8(one, CodePage::Latin1), cp), cp), cp);
            EXPECT_EQ(ToUtf8(back, cp), ToUtf8(one, CodePage::Latin1)) << int(cp) << " U+" << c;
        }
    }
}

TEST(CodePage, WhatTheCodePageLacksBecomesAQuestionMark) {
    struct Row {
        CodePage cp;
        std::string utf8, bytes;
    } rows[] = {
        {CodePage::Cp850, "A\xC3\xA7\xC3\xA3o", "A\x87\xC6o"}, // "Ação"
        {CodePage::Latin1, "A\xC3\xA7\xC3\xA3o", "A\xE7\xE3o"},
        {CodePage::Cp850, "\xE2\x82\xAC", "?"},       // the euro sign
        {CodePage::Cp850, "\xE2\x96\x91", "?"},       // a box-drawing shade
        {CodePage::Latin1, "\xC2\x80", "?"},          // a C1 control
        {CodePage::Cp850, "a\xC3", "a?"},             // cut sequence
        {CodePage::Cp850, "\xC0\xAF", "??"},          // overlong '/'
        {CodePage::Cp850, "\xF0\x9F\x98\x80!", "?!"}, // outside the BMP
    };
    for (const auto& r : rows)
        EXPECT_EQ(FromUtf8(r.utf8, r.cp), r.bytes) << r.utf8;
}

TEST(CodePage, StrictDecodingRefusesMalformedText) {
    std::vector<uint32_t> cps;
    EXPECT_TRUE(DecodeUtf8("caf\xC3\xA9", &cps));
    EXPECT_EQ(cps, (std::vector<uint32_t>{'c', 'a', 'f', 0xE9}));
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        std::vector<uint32_t> out;
        EXPECT_FALSE(DecodeUtf8(bad, &out)) << bad;
    }
}

} // namespace
