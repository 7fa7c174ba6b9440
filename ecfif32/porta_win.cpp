// Windows port names: COM10 and above need the "\\.\" device prefix.
#include "serial.h"

const char* NomeDispositivo(const char* com, char* buf, size_t tam) {
    return NomePortaWin32(com, buf, tam);
}
