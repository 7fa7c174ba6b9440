// Port names on Windows (see platform.h).
#include "platform.h"

const char* PlatPortName(const char* com, char* out, size_t n) {
    return WindowsPortName(com, out, n);
}
