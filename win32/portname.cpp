// The Windows rule for port names (see platform.h), built on every host so
// that its tests run everywhere.
#include <ctype.h>
#include <stdio.h>

#include "platform.h"

const char* WindowsPortName(const char* com, char* out, size_t n) {
    if (!com) return nullptr;
    // Names are case-insensitive on Windows.
    if (toupper((unsigned char)com[0]) != 'C' || toupper((unsigned char)com[1]) != 'O' ||
        toupper((unsigned char)com[2]) != 'M' || !com[3])
        return com;
    unsigned numero = 0;
    const char* p = com + 3;
    for (; *p && !(p[0] == ':' && p[1] == '\0'); p++) {
        if (!isdigit((unsigned char)*p)) return com;
        if (numero < 10) numero = numero * 10 + (unsigned)(*p - '0');
    }
    if (numero < 10) return com;
    // "COM10:" names the same port; the device name has no colon.
    const int len = snprintf(out, n, "\\\\.\\%.*s", (int)(p - com), com);
    // A name too long for `out` cannot be a real port: let the open fail on it.
    if (len < 0 || (size_t)len >= n) return com;
    return out;
}
