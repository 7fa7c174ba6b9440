// ecfd as a Windows service: `ecfd service install|remove|start|stop`, and
// `ecfd service run`, which the service manager starts.
#pragma once

#include <string>
#include <vector>

namespace ecfd {

// The server's own main (options as on the command line); its return is the
// service's exit code.
using ServeFn = int (*)(const std::vector<std::string>& args);

int ServiceCommand(const std::vector<std::string>& args, ServeFn serve);

} // namespace ecfd
