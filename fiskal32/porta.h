// The port name handed to CreateFileA for the name a caller gives.
#pragma once

#include <stddef.h>

// The platform's rule: on Windows "COMn" with n of 10 or more needs the
// "\\.\" device prefix; elsewhere the name goes unchanged. A null `com` is an
// empty name. Returns `com` itself or `out` (of `n` bytes) holding the new name.
const char* NomePorta(const char* com, char* out, size_t n);

// The Windows rule itself, on any platform (names are case-insensitive there).
const char* NomePortaWindows(const char* com, char* out, size_t n);
