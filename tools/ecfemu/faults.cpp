/*
 * Turns "CODE:KIND[:ARG]" rules into Fault records, keeps them in a list and rewrites a planned
 * reply with every rule that matches a command code. ParseFault fills a Fault, Faults::Add stores
 * it, and Faults::Apply walks the list in insertion order, so later rules act on what earlier ones
 * left. Clear removes rules by their exact code, or all of them.
 */
#include "faults.h"

#include <algorithm>
#include <cstdlib>

#include "printer.h"

namespace ecfemu {

namespace {

// Accepts a decimal or hex number ("1.5", "0xC1") or a quote followed by one character ("'!" gives
// 33); false on empty input or trailing text.
bool Number(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    // strtod already takes whole decimal and hex forms; only when it stops early are the other
    // forms tried.
    if (*end == 0) return true;
    // Bytes may be given in hex (0xC1) or as a character ('!).
    if (s.size() == 2 && s[0] == '\'') {
        *v = static_cast<unsigned char>(s[1]);
        return true;
    }
    // Base 0 lets strtol read "0x" as hex and a leading 0 as octal.
    long l = std::strtol(s.c_str(), &end, 0);
    *v = double(l);
    return *end == 0;
}

} // namespace

const char* UsageFaults() {
    return "  CODE is a command code (\"23\") or * for every command; KIND is one of\n"
           "    noreply          send nothing back\n"
           "    delay:SECONDS    reply after SECONDS (fractions allowed)\n"
           "    status:BYTE      reply with this status byte (decimal, 0xNN or 'c)\n"
           "    short[:N]        send only the first N bytes of the reply (default half)\n"
           "    long[:N]         send N bytes more than the reply (default 3)\n"
           "    noetx            fiscal memory report without its ETX\n"
           "    trickle[:MS]     send the reply one byte at a time, MS apart (default 20)\n";
}

bool ParseFault(const std::string& rule, Fault* f, std::string* err) {
    size_t c1 = rule.find(':');
    if (c1 == std::string::npos) {
        *err = "fault \"" + rule + "\": expected CODE:KIND[:ARG]";
        return false;
    }
    f->code = rule.substr(0, c1);
    // "*" matches every command; any other code must be exactly two characters, as in "23".
    if (f->code != "*" && f->code.size() != 2) {
        *err = "fault \"" + rule + "\": the code is two characters or *";
        return false;
    }
    std::string rest = rule.substr(c1 + 1);
    size_t c2 = rest.find(':');
    std::string kind = rest.substr(0, c2);
    std::string arg = c2 == std::string::npos ? "" : rest.substr(c2 + 1);
    f->hasArg = !arg.empty();
    f->rule = rule;
    static const struct {
        const char* name;
        Fault::Kind kind;
        // Each entry says whether its kind takes an argument, so "noetx:1" and a bare "delay" both
        // fall through to the error.
        int arg; // 0 none, 1 optional, 2 required
    } kinds[] = {{"noreply", Fault::NoReply, 0}, {"delay", Fault::Delay, 2},
                 {"status", Fault::Status, 2},   {"short", Fault::Short, 1},
                 {"long", Fault::Long, 1},       {"noetx", Fault::NoEtx, 0},
                 {"trickle", Fault::Trickle, 1}};
    for (const auto& k : kinds) {
        if (kind != k.name) continue;
        f->kind = k.kind;
        if (k.arg == 0 && f->hasArg) break;
        if (k.arg == 2 && !f->hasArg) break;
        // A negative argument is refused for every kind, so "long:-2" is rejected.
        if (f->hasArg && (!Number(arg, &f->arg) || f->arg < 0)) break;
        // A status byte over 255 cannot fit in one byte; "status:300" is refused.
        if (f->kind == Fault::Status && f->arg > 255) break;
        return true;
    }
    *err = "fault \"" + rule + "\": bad kind or argument";
    return false;
}

// Clearing "23" leaves rules written for "*" in place; only "" or "*" drops those.
void Faults::Clear(const std::string& code) {
    if (code.empty() || code == "*") {
        list_.clear();
        return;
    }
    std::vector<Fault> keep;
    for (const auto& f : list_)
        if (f.code != code) keep.push_back(f);
    list_.swap(keep);
}

// Each matching rule also adds its text to p->applied, so the log shows what was done. Rule order
// matters: "short:2" then "long" gives 2+3 bytes, the other order gives 2.
void Faults::Apply(const std::string& code, Plan* p) const {
    for (const auto& f : list_) {
        if (f.code != "*" && f.code != code) continue;
        p->applied.push_back(f.rule);
        switch (f.kind) {
        case Fault::NoReply:
            p->reply.clear();
            p->report.clear();
            break;
        case Fault::Delay:
            // Delays add up, on top of any busy delay already in the plan.
            p->delayS += f.arg;
            break;
        case Fault::Status:
            // Only the first byte, the status, is replaced; an empty reply stays empty.
            if (!p->reply.empty()) p->reply[0] = char(int(f.arg));
            break;
        case Fault::Short:
            p->reply.resize(f.hasArg ? std::min(p->reply.size(), size_t(f.arg))
                                     : p->reply.size() / 2);
            break;
        case Fault::Long:
            if (!p->reply.empty()) p->reply.append(f.hasArg ? size_t(f.arg) : 3, '#');
            break;
        case Fault::NoEtx:
            // Strips every trailing ETX, not just one.
            while (!p->report.empty() && p->report.back() == ETX)
                p->report.pop_back();
            break;
        case Fault::Trickle:
            // The last matching trickle rule wins.
            p->trickleMs = f.hasArg ? int(f.arg) : 20;
            break;
        }
    }
}

} // namespace ecfemu
