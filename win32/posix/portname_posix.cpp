// Port names on POSIX (see platform.h): the stand-in resolves "COMn" itself.
#include "platform.h"

const char* PlatPortName(const char* com, char* out, size_t n) {
    return com;
}
