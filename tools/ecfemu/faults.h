// Misbehaviour on request: what the emulator does wrong, per command code.
#pragma once

#include <string>
#include <vector>

namespace ecfemu {

struct Fault {
    enum Kind { NoReply, Delay, Status, Short, Long, NoEtx, Trickle } kind;
    std::string code; // two characters, or "*" for every command
    double arg = 0;
    bool hasArg = false;
    std::string rule; // as given, for the log
};

// Parses "CODE:KIND[:ARG]": KIND is noreply, delay:SECONDS, status:BYTE,
// short[:BYTES], long[:BYTES], noetx or trickle[:MS]. False with a reason.
bool ParseFault(const std::string& rule, Fault* f, std::string* err);

// The reply planned for one frame, after the faults have had their way.
struct Plan {
    std::string reply;
    std::string report;
    double delayS = 0;
    int trickleMs = 0;
    std::vector<std::string> applied;
};

class Faults {
  public:
    void Add(const Fault& f) { list_.push_back(f); }
    // Drops the faults of `code`, or all of them for "" or "*".
    void Clear(const std::string& code);
    void Apply(const std::string& code, Plan* p) const;
    bool empty() const { return list_.empty(); }

  private:
    std::vector<Fault> list_;
};

const char* UsageFaults();

} // namespace ecfemu
