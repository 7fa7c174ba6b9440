/*
 * Keeps the process's log stream, standard error until one is set.
 */
#include "log.h"

namespace ecfd {

static FILE* gLog = nullptr;

FILE* LogStream() {
    return gLog ? gLog : stderr;
}

void SetLogStream(FILE* f) {
    gLog = f;
}

} // namespace ecfd
