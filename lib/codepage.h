// The printer's character set: the bytes of a text on the line as Unicode,
// for the paper file and the JSON log, which are written in UTF-8.
#pragma once

#include <string>

namespace ecfemu {

enum class CodePage { Cp1252, Latin1, Cp850 };

// "cp1252" (Windows Western European, the default), "latin1" (ISO 8859-1)
// or "cp850" (DOS Latin-1); false for another name.
bool ParseCodePage(const std::string& name, CodePage* out);
const char* CodePageNames();

// The text in UTF-8. Bytes below 0x80 stay as they are; a byte the code page
// leaves undefined becomes the code point of the same number.
std::string ToUtf8(const std::string& bytes, CodePage cp);

} // namespace ecfemu
