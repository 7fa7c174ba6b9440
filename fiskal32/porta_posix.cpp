// The stand-in resolves "COMn" itself.
#include "porta.h"

const char* NomePorta(const char* com, char* out, size_t n) {
    return com ? com : "";
}
