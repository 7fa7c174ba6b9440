// The printer's character set and UTF-8, both ways: the emulator writes
// what it received as UTF-8 (paper, JSON log), the service turns a
// document's UTF-8 into the bytes the printer prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ecf {

enum class CodePage { Cp1252, Latin1, Cp850 };

// "cp1252" (Windows Western European), "latin1" (ISO 8859-1) or "cp850"
// (DOS Latin-1); false for another name.
bool ParseCodePage(const std::string& name, CodePage* out);
const char* CodePageNames();

// The bytes as UTF-8. Bytes below 0x80 stay as they are; a byte the code
// page leaves undefined becomes the code point of the same number.
std::string ToUtf8(const std::string& bytes, CodePage cp);

// UTF-8 to the code page's bytes for what a printer prints: the Latin-1
// repertoire (U+0000..U+007F and U+00A0..U+00FF) where the code page has the
// character; anything else, and a malformed sequence, becomes '?'.
std::string FromUtf8(const std::string& utf8, CodePage cp);

// Strict UTF-8 decoding: false on a malformed, overlong or surrogate
// sequence.
bool DecodeUtf8(const std::string& s, std::vector<uint32_t>* out);

} // namespace ecf
