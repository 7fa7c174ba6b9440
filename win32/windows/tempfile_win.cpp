// Temporary layout file on Windows: see platform.h. The user's own
// temporary folder, which a standard user can write (the root of C: is not).
#include "platform.h"

#include <string.h>

int PlatTempLayoutPath(char* out, size_t size) {
    static const char kNome[] = "chqlay.ini";
    if (!out || size == 0) return 0;
    char dir[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) return 0;
    if (n + sizeof kNome > size) return 0;
    memcpy(out, dir, n);
    memcpy(out + n, kNome, sizeof kNome);
    return 1;
}

FILE* PlatCreateTempFile(const char* path) {
    if (!path) return nullptr;
    return fopen(path, "w+");
}
