// POSIX port names: the stand-in maps the caller's name itself.
#include "serial.h"

const char* NomeDispositivo(const char* com, char*, size_t) {
    return com;
}
