#include "porta.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

const char* NomePortaWindows(const char* com, char* out, size_t n) {
    if (!com) return "";
    if (strlen(com) < 4 || toupper((unsigned char)com[0]) != 'C' ||
        toupper((unsigned char)com[1]) != 'O' || toupper((unsigned char)com[2]) != 'M')
        return com;
    unsigned numero = 0;
    const char* p = com + 3;
    for (; *p; p++) {
        if (!isdigit((unsigned char)*p)) return com;
        if (numero < 10) numero = numero * 10 + (unsigned)(*p - '0');
    }
    if (numero < 10) return com;
    int len = snprintf(out, n, "\\\\.\\%s", com);
    // A name too long for `out` cannot be a real port: let the open fail on it.
    if (len < 0 || (size_t)len >= n) return com;
    return out;
}
