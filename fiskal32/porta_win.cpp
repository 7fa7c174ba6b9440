/*
 * Windows builds apply the Windows port-name rule, prefixing COM10 and above.
 */
#include "porta.h"

const char* NomePorta(const char* com, char* out, size_t n) {
    return NomePortaWindows(com, out, n);
}
