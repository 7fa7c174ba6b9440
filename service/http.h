// The HTTP front: carries requests to the core and its answers back.
#pragma once

#include <string>

#include "config.h"
#include "core.h"

namespace ecfd {

// Binds the configured addresses, before anything else starts: an address
// another service (or program) listens on fails here, with the reason.
// ServeHttp binds them itself when this was not called.
bool BindHttp(const Config& cfg, const std::string& token, std::string* err);
// Serves until Shutdown (or a listener fails: false with the reason).
bool ServeHttp(Service* service, const Config& cfg, const std::string& token, std::string* err);
void ShutdownHttp();
// Called once the addresses are bound and requests are about to be taken
// (a Windows service reports itself running then).
void OnListening(void (*fn)());

// Constant-time comparison of a presented token with the configured one.
bool TokenMatches(const std::string& presented, const std::string& token);
// Nesting depth of a JSON text (arrays and objects), without parsing it.
int JsonDepth(const std::string& text);
// An Idempotency-Key: 1 to 128 visible ASCII characters.
bool ValidKey(const std::string& key);

} // namespace ecfd
