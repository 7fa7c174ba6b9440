/*
 * Builds and reads every line that passes between the front and a worker, using nlohmann::json.
 * Each writer builds an object and hands it to Line, so every line goes out compact, with sorted
 * keys and with invalid UTF-8 replaced instead of throwing. The three readers share ParseObject
 * and the Get helpers. They fill a local struct and copy it to the caller only once every required
 * key has passed, so on failure *r is untouched and only *why is set. A refused Reply becomes the
 * error reply in ReplyLine and the plain cannot-open line in PortRefusedLine.
 */
#include "worker_protocol.h"

#include <climits>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace ecfd {
namespace wire {

using nlohmann::json;

namespace {

// Compact, keys sorted (nlohmann's objects are ordered maps), bytes that are
// not UTF-8 as U+FFFD rather than an exception.
std::string Line(const json& j) {
    // Indent -1 puts no newline or space anywhere, so the text is exactly one line. The replace
    // handler writes U+FFFD for each invalid byte instead of throwing, so a raw "out" from the
    // printer cannot abort the writer.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Shared by ReplyLine and PortRefusedLine. "out" is set only when hasOut, so an export without an
// output parameter has no key at all, not an empty string.
json ResultJson(const Reply& r) {
    json j;
    j["code"] = r.code;
    j["ok"] = r.ok;
    j["meaning"] = r.meaning;
    if (r.hasOut) j["out"] = r.out;
    return j;
}

// Parsing has exceptions off, so malformed text yields a discarded value rather than a throw; this
// is what keeps the readers from throwing. Valid JSON that is not an object, such as 42 or [],
// parses but is refused by the second check.
bool ParseObject(const std::string& line, json* j, std::string* why) {
    *j = json::parse(line, nullptr, false);
    if (j->is_discarded()) {
        *why = "not JSON";
        return false;
    }
    if (!j->is_object()) {
        *why = "not a JSON object";
        return false;
    }
    return true;
}

// Each false with the reason when the key is missing or of another type.
bool GetString(const json& j, const char* key, std::string* v, std::string* why) {
    auto it = j.find(key);
    // A missing key and a key of the wrong type give different reasons. For example, a request
    // without "export" gives "no export", and {"export":1} gives "not a string: export".
    if (it == j.end() || !it->is_string()) {
        *why = std::string(it == j.end() ? "no " : "not a string: ") + key;
        return false;
    }
    *v = it->get<std::string>();
    return true;
}

bool GetBool(const json& j, const char* key, bool* v, std::string* why) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) {
        *why = std::string(it == j.end() ? "no " : "not true or false: ") + key;
        return false;
    }
    *v = it->get<bool>();
    return true;
}

// The parser stores a non-negative integer as unsigned, so both kinds are checked, unsigned first
// because is_number_integer is also true for it. A float such as 1.0 matches neither and is
// refused. hi >= 0 is tested before uint64_t(hi) so a negative bound is not converted, and u <= hi
// comes before the cast so values above LLONG_MAX never wrap. Example: a pid of 4242 against
// 1..LONG_MAX is unsigned, passes both bounds and is stored; a pid of 0 fails the lower bound.
bool GetInteger(const json& j, const char* key, long long lo, long long hi, long long* v,
                std::string* why) {
    auto it = j.find(key);
    bool in = false;
    if (it != j.end() && it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        in = hi >= 0 && u <= uint64_t(hi) && (long long)u >= lo;
        if (in) *v = (long long)u;
    } else if (it != j.end() && it->is_number_integer()) {
        long long s = it->get<long long>();
        in = s >= lo && s <= hi;
        if (in) *v = s;
    }
    // A value out of range and a value of the wrong type share one message. For example, a code of
    // 3000000000 given to GetInt gives "not an integer in range: code".
    if (!in) *why = std::string(it == j.end() ? "no " : "not an integer in range: ") + key;
    return in;
}

// With the range set to INT_MIN..INT_MAX, the narrowing to int below cannot change the value.
bool GetInt(const json& j, const char* key, int* v, std::string* why) {
    long long x = 0;
    if (!GetInteger(j, key, INT_MIN, INT_MAX, &x, why)) return false;
    *v = int(x);
    return true;
}

} // namespace

std::string ReadyLine(long pid) {
    return Line({{"ready", true}, {"pid", pid}});
}

namespace {
std::string NotReady(const std::string& error) {
    return Line({{"ready", false}, {"error", error}});
}
} // namespace

std::string UnknownModelLine(const std::string& model) {
    return NotReady("unknown model " + model);
}

std::string CannotLoadLine(const std::string& library, const std::string& why) {
    return NotReady("cannot load " + library + ": " + why);
}

std::string CannotOpenLine(const std::string& port, const std::string& why) {
    return NotReady("cannot open " + port + " (" + why + ")");
}

// When the open was refused there is no result to show, so the plain cannot-open line is used.
// Otherwise the reply's code, ok, meaning (and out if set) stay in the object, and ready and error
// are added to it. For example, code 2 with meaning M on /dev/ttyS9 gives the error "cannot open
// /dev/ttyS9 (result 2: M)".
std::string PortRefusedLine(const std::string& port, const Reply& open) {
    if (open.refused) return CannotOpenLine(port, open.error);
    json j = ResultJson(open);
    j["ready"] = false;
    j["error"] =
        "cannot open " + port + " (result " + std::to_string(open.code) + ": " + open.meaning + ")";
    return Line(j);
}

std::string ReplyLine(const Reply& r) {
    return r.refused ? ErrorReplyLine(r.error) : Line(ResultJson(r));
}

std::string ErrorReplyLine(const std::string& error) {
    return Line({{"error", error}});
}

std::string BadRequestLine() {
    return ErrorReplyLine("bad request");
}

std::string RequestLine(const Request& r) {
    return Line({{"export", r.exportName}, {"args", r.args}});
}

// A not-ready line counts as carrying a result only when "code" is present, and then "meaning" is
// required as well. Keys this reader does not use, such as "ok", are ignored.
bool ParseReady(const std::string& line, Ready* r, std::string* why) {
    json j;
    if (!ParseObject(line, &j, why)) return false;
    Ready x;
    if (!GetBool(j, "ready", &x.ready, why)) return false;
    if (x.ready) {
        long long pid = 0;
        // The lower bound of 1 refuses a pid of 0 or a negative pid, and the upper bound keeps the
        // cast to long exact.
        if (!GetInteger(j, "pid", 1, LONG_MAX, &pid, why)) return false;
        x.pid = long(pid);
    } else {
        if (!GetString(j, "error", &x.error, why)) return false;
        if (j.contains("code")) {
            x.hasCode = true;
            if (!GetInt(j, "code", &x.code, why) || !GetString(j, "meaning", &x.meaning, why))
                return false;
        }
    }
    *r = std::move(x);
    return true;
}

// An empty "args" array is accepted and means no arguments. A single element that is not a string
// refuses the whole request, and no partial argument list reaches *r.
bool ParseRequest(const std::string& line, Request* r, std::string* why) {
    json j;
    if (!ParseObject(line, &j, why)) return false;
    Request x;
    if (!GetString(j, "export", &x.exportName, why)) return false;
    auto it = j.find("args");
    if (it == j.end() || !it->is_array()) {
        *why = it == j.end() ? "no args" : "not an array: args";
        return false;
    }
    for (const auto& a : *it) {
        if (!a.is_string()) {
            *why = "not a string: an element of args";
            return false;
        }
        x.args.push_back(a.get<std::string>());
    }
    *r = std::move(x);
    return true;
}

// The presence of "error" alone picks the refused form, even if its value is not a string (that
// then fails with "not a string: error"), and "code" must then be absent. Without "error", code,
// ok and meaning are all required and out is optional.
bool ParseReply(const std::string& line, Reply* r, std::string* why) {
    json j;
    if (!ParseObject(line, &j, why)) return false;
    Reply x;
    if (j.contains("error")) {
        if (j.contains("code")) {
            *why = "both code and error";
            return false;
        }
        x.refused = true;
        if (!GetString(j, "error", &x.error, why)) return false;
    } else {
        if (!GetInt(j, "code", &x.code, why) || !GetBool(j, "ok", &x.ok, why) ||
            !GetString(j, "meaning", &x.meaning, why))
            return false;
        if (j.contains("out")) {
            x.hasOut = true;
            if (!GetString(j, "out", &x.out, why)) return false;
        }
    }
    *r = std::move(x);
    return true;
}

} // namespace wire
} // namespace ecfd
