// Starting the printer emulator as a child process and learning the device
// that it serves: what `ecf --emulate`, `ecfd --emulate` and the tests do.
// POSIX only, as the emulator is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "catalog.h"

namespace ecf {

class EmulatorProcess {
  public:
    EmulatorProcess() = default;
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;
    ~EmulatorProcess() { Stop(); }

    // Starts `program` (EmulatorPath() when empty) for the model with
    // `--stdin-exit` and `extra`, and waits up to `timeoutMs` for the first
    // line it prints: the path of its device. False with the reason.
    bool Start(Model m, const std::vector<std::string>& extra, std::string* err,
               int timeoutMs = 10000, const std::string& program = "");
    // Ends it: its input closes (it exits on end of input), then SIGTERM
    // after two seconds.
    void Stop();

    const std::string& device() const { return device_; }
    pid_t pid() const { return pid_; }
    // Its standard output after the device line (JSON records with --json -).
    int output() const { return from_; }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string device_;
};

} // namespace ecf
