/*
 * Converts between the printer's single-byte code pages and UTF-8. ToUtf8 maps each byte to a code
 * point: through the cp850 table for 0x80-0xFF, through the cp1252 table only for 0x80-0x9F, and
 * otherwise by identity. It then encodes the code point with Put. FromUtf8 splits its input into
 * sequences by their lead byte, decodes each one strictly with DecodeUtf8, and maps the code point
 * back with Encode, so one bad sequence never affects its neighbours.
 */
#include "codepage.h"

#include <cstdint>

namespace ecf {

namespace {

// Bytes 0x80 to 0x9F of cp1252 (0xA0 and above are those of Latin-1).
const uint16_t kCp1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                              0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes 0x80 to 0xFF of cp850.
const uint16_t kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// Gives one, two or three UTF-8 bytes; its only caller passes table values or raw bytes, all below
// 0x10000. For example, 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
void Put(uint32_t c, std::string* out) {
    if (c < 0x80) {
        *out += char(c);
    } else if (c < 0x800) {
        *out += char(0xC0 | (c >> 6));
        *out += char(0x80 | (c & 0x3F));
    } else {
        *out += char(0xE0 | (c >> 12));
        *out += char(0x80 | ((c >> 6) & 0x3F));
        *out += char(0x80 | (c & 0x3F));
    }
}

} // namespace

bool ParseCodePage(const std::string& name, CodePage* out) {
    if (name == "cp1252" || name == "windows-1252")
        *out = CodePage::Cp1252;
    else if (name == "latin1" || name == "iso-8859-1")
        *out = CodePage::Latin1;
    else if (name == "cp850")
        *out = CodePage::Cp850;
    else
        return false;
    return true;
}

const char* CodePageNames() {
    return "cp1252, latin1, cp850";
}

std::string ToUtf8(const std::string& bytes, CodePage cp) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        uint32_t c = b;
        // For Latin-1, and for cp1252 from 0xA0 on, the byte value is itself the code point, so c
        // keeps b.
        if (b >= 0x80) {
            if (cp == CodePage::Cp850)
                c = kCp850[b - 0x80];
            else if (cp == CodePage::Cp1252 && b < 0xA0)
                c = kCp1252[b - 0x80];
        }
        Put(c, &out);
    }
    return out;
}

bool DecodeUtf8(const std::string& s, std::vector<uint32_t>* out) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // kMin is indexed by the sequence length and holds the smallest code point that needs that
        // many bytes. An overlong form such as C0 80, which decodes to 0 and is below kMin[2] =
        // 0x80, is therefore refused.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out->push_back(cp);
        i += n;
    }
    return true;
}

namespace {

// One code point of the Latin-1 repertoire in the code page, or '?'.
char Encode(uint32_t c, CodePage cp) {
    if (c < 0x80) return char(c);
    // Code points 0x80-0x9F and anything above U+00FF fall outside the printed repertoire. This
    // includes the characters that cp1252 places at bytes 0x80-0x9F, since their code points lie
    // above 0xFF.
    if (c < 0xA0 || c > 0xFF) return '?';
    if (cp != CodePage::Cp850) return char(c); // cp1252 and Latin-1 agree from 0xA0 on
    // cp850 has no identity range above 0x7F, so the byte is found by a reverse search of the
    // table: index i stands for byte 0x80 + i.
    for (int i = 0; i < 128; ++i)
        if (kCp850[i] == c) return char(0x80 + i);
    return '?';
}

} // namespace

std::string FromUtf8(const std::string& utf8, CodePage cp) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        // Each sequence on its own, so that one bad byte costs one '?'.
        unsigned char c = (unsigned char)utf8[i];
        // Only the lead byte decides the length. A stray continuation byte or an invalid lead
        // counts as length 1, so "A\xFFB" becomes "A?B". A sequence cut off at the end of the
        // input also yields '?' and advances one byte.
        size_t n = c < 0x80             ? 1
                   : (c & 0xE0) == 0xC0 ? 2
                   : (c & 0xF0) == 0xE0 ? 3
                   : (c & 0xF8) == 0xF0 ? 4
                                        : 1;
        std::vector<uint32_t> one;
        if (i + n <= utf8.size() && DecodeUtf8(utf8.substr(i, n), &one) && one.size() == 1) {
            out += Encode(one[0], cp);
            i += n;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

} // namespace ecf
