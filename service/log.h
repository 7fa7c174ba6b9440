// The service's log: one stream for its messages, standard error unless a
// Windows service (which has none) points it at its log file.
#pragma once

#include <cstdio>

namespace ecfd {

FILE* LogStream();
// nullptr: standard error again.
void SetLogStream(FILE* f);

} // namespace ecfd
