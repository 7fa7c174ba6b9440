#include "calls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define ECF_CALL __stdcall
#else
#define ECF_CALL
#endif

namespace ecf {

int UserArgs(const Export& e) {
    int n = 0;
    for (const char* t = e.types; *t; ++t)
        if (*t == 'S' || *t == 'C' || *t == 'I') ++n;
    return n;
}

// A library code known to the catalog wins; any other result is shown by its low byte, so -63
// prints as 0xC1.
std::string Meaning(Model m, int result) {
    if (const Code* c = FindCode(m, result)) return c->meaning;
    char b[64];
    std::snprintf(b, sizeof b, "printer status byte 0x%02X", unsigned(result) & 0xFF);
    return b;
}

std::string Meaning(Model m, const Export& e, int result) {
    std::string mean = Meaning(m, result);
    // The success of each library already names its status byte; any other
    // library code from a command may as well be the printer's status byte.
    const int success = CatalogOf(m).success;
    const bool code = FindCode(m, result) != nullptr;
    // Only a command can return a status byte, and a signed status byte lies in -128..127, so only
    // there can a library code be mistaken for one.
    if (IsCommand(e) && code && result != success && result >= -128 && result <= 127) {
        char b[48];
        std::snprintf(b, sizeof b, ", or status byte %d", result);
        mean += b;
    }
    // '?' is a printer's refusal of the frame itself: a driver for the other
    // model sends frames of other lengths and trailers.
    if (IsCommand(e) && result == '?') {
        mean += ": frame refused (is this printer the other model?)";
    } else if (IsCommand(e) && !code) {
        // The mask turns a sign-extended byte back into 0..255 for the lookup, e.g. -63 into 0xC1.
        if (const StatusByte* s = FindStatus(m, result & 0xFF))
            mean += std::string(": ") + s->meaning;
    }
    return mean;
}

// Stored under the low byte, so -63 and 0xC1 share one entry; known is forced so that Lookup
// treats the override as a real entry.
void StatusTable::Override(int byte, const StatusInfo& info) {
    StatusInfo i = info;
    i.known = true;
    overrides_[byte & 0xFF] = i;
}

StatusInfo StatusTable::Lookup(int byte) const {
    // The libraries return the byte sign-extended (0xC1 as -63).
    auto o = overrides_.find(byte & 0xFF);
    if (o != overrides_.end()) return o->second;
    // Bytes found neither in the overrides nor in the catalog come back as this
    // default-constructed StatusInfo.
    StatusInfo i;
    if (const StatusByte* s = FindStatus(model_, byte & 0xFF)) {
        i.known = true;
        i.carriedOut = s->carriedOut;
        i.name = s->name;
        i.condition = s->condition;
        i.meaning = s->meaning;
        i.action = s->action;
    }
    return i;
}

const char* VerdictName(Verdict v) {
    switch (v) {
    case Verdict::Done:
        return "done";
    case Verdict::DoneWithWarning:
        return "warning";
    case Verdict::Refused:
        return "refused";
    case Verdict::NoAnswer:
        return "no-answer";
    }
    // Reached only for a value outside the enum's four cases.
    return "refused";
}

// The order matters: the time-out code is tested before the range check, and only a value in
// -128..255 is looked up as a status byte. A failed byte whose entry is marked carried out counts
// as done with a warning; everything else is refused.
Verdict Judge(const StatusTable& table, const Export& e, int code, bool succeeded) {
    if (succeeded) return Verdict::Done;
    if (!IsCommand(e)) return Verdict::Refused;
    if (code == CatalogOf(table.model()).timeout) return Verdict::NoAnswer;
    if (code < -128 || code > 255) return Verdict::Refused;
    const StatusInfo s = table.Lookup(code);
    if (s.known && s.carriedOut) return Verdict::DoneWithWarning;
    return Verdict::Refused;
}

Verdict Judge(const StatusTable& table, const Export& e, const Result& r) {
    return Judge(table, e, r.code, Succeeded(table.model(), e, r));
}

Verdict Judge(Model m, const Export& e, const Result& r) {
    return Judge(StatusTable(m), e, r);
}

// An unknown byte gives "printer status byte 0xNN"; a known one gives "condition: meaning (status
// byte 0xNN)", or only the meaning when it has no condition.
std::string StatusMeaning(const StatusTable& table, int byte) {
    char b[48];
    std::snprintf(b, sizeof b, "status byte 0x%02X", unsigned(byte) & 0xFF);
    const StatusInfo s = table.Lookup(byte);
    if (!s.known) return std::string("printer ") + b;
    std::string out = s.condition.empty() ? s.meaning : s.condition + ": " + s.meaning;
    return out + " (" + b + ")";
}

// For Fiskal32 the only success is code 0. For the other model, an export that returns a buffer
// succeeds when it hands back the buffer it was given, and a command succeeds on the catalog's
// success code.
bool Succeeded(Model m, const Export& e, const Result& r) {
    if (m == Model::Fiskal32) return r.code == 0;
    if (e.returnsBuffer) return r.returnedBuffer;
    if (!IsCommand(e)) return r.code == 0;
    return r.code == CatalogOf(m).success;
}

// Names are taken from the list only for S, C and I, so R and V consume none: types "SR" with
// params "regist" give "char* regist, char* valor (...)".
std::string Signature(Model m, const Export& e) {
    std::string out, names = e.params;
    auto next = [&]() {
        std::string n = names.substr(0, names.find(' '));
        names = names.find(' ') == std::string::npos ? "" : names.substr(names.find(' ') + 1);
        return n;
    };
    for (const char* t = e.types; *t; ++t) {
        if (!out.empty()) out += ", ";
        switch (*t) {
        case 'S':
            out += "char* " + next();
            break;
        case 'C':
            out += "char " + next();
            break;
        case 'I':
            out += "int " + next();
            break;
        case 'R':
            out += "char* valor (22 bytes, filled by the call; ecf's own)";
            break;
        case 'V':
            out += m == Model::Ecfif32 ? "char* versao (45 bytes, returned; ecf's own)"
                                       : "char* versao (15 bytes, filled; ecf's own)";
            break;
        }
    }
    return out;
}

namespace {

// The cast to unsigned char keeps negative chars out of tolower.
std::string Lower(const std::string& s) {
    std::string o = s;
    for (char& c : o)
        c = char(std::tolower((unsigned char)c));
    return o;
}

// Single-row edit distance: diag keeps the previous row's value at j-1 before it is overwritten.
// For example, "abc" against "abd" gives 1.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// The same job under another name in the other library.
const struct {
    const char* fiskal32;
    const char* ecfif32;
} kCounterparts[] = {{"FinalizaVenda", "FechaCupom"}};

} // namespace

// Counterparts come first; then catalog names within max(2, length/4) edits, 3 for a 12-letter
// name. The stable sort keeps catalog order among equal distances, and names already listed are
// not repeated.
std::vector<std::string> Nearest(Model m, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& c : kCounterparts) {
        const char* mine = m == Model::Fiskal32 ? c.fiskal32 : c.ecfif32;
        const char* other = m == Model::Fiskal32 ? c.ecfif32 : c.fiskal32;
        if (Lower(name) == Lower(other)) out.push_back(mine);
    }
    const std::string want = Lower(name);
    const size_t limit = std::max<size_t>(2, want.size() / 4);
    std::vector<std::pair<size_t, std::string>> near;
    const Catalog& cat = CatalogOf(m);
    for (int i = 0; i < cat.exportCount; ++i) {
        size_t d = Distance(want, Lower(cat.exports[i].name));
        if (d <= limit) near.push_back({d, cat.exports[i].name});
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& n : near)
        if (std::find(out.begin(), out.end(), n.second) == out.end()) out.push_back(n.second);
    return out;
}

// A count mismatch reads, e.g., "CancelaItem takes 2 arguments (descr trans), not 1". Every type
// letter, R and V included, pushes one Arg, so out's indexes match the positions Invoke reads.
bool Convert(const Export& e, const std::vector<std::string>& in, std::vector<Arg>* out,
             std::string* err) {
    int want = UserArgs(e);
    if (int(in.size()) != want) {
        *err = std::string(e.name) + " takes " + std::to_string(want) + " argument" +
               (want == 1 ? "" : "s") + (want ? std::string(" (") + e.params + ")" : "") +
               ", not " + std::to_string(in.size());
        return false;
    }
    out->clear();
    size_t k = 0;
    std::string names = e.params;
    for (const char* t = e.types; *t; ++t) {
        Arg a;
        if (*t == 'S' || *t == 'C' || *t == 'I') {
            const std::string& v = in[k];
            std::string pname = names.substr(0, names.find(' '));
            names = names.find(' ') == std::string::npos ? "" : names.substr(names.find(' ') + 1);
            ++k;
            if (*t == 'S') {
                a.s = v;
            } else if (*t == 'C') {
                if (v.size() > 1) {
                    *err =
                        std::string(e.name) + ": " + pname + " is one character, not \"" + v + "\"";
                    return false;
                }
                // An empty text gives a NUL byte; more than one byte is rejected.
                a.c = v.empty() ? '\0' : v[0];
            } else {
                char* end = nullptr;
                errno = 0;
                long l = std::strtol(v.c_str(), &end, 10);
                // The whole text must parse; errno catches overflow of long, and the bounds catch
                // values that fit a 64-bit long but not an int.
                if (v.empty() || *end || errno || l < -2147483647L - 1 || l > 2147483647L) {
                    *err = std::string(e.name) + ": " + pname + " is an integer, not \"" + v + "\"";
                    return false;
                }
                a.i = int(l);
            }
        }
        out->push_back(a);
    }
    return true;
}

// The type string must match one branch exactly; any other leaves r as constructed. a is non-const
// because s(i) yields a writable char* into each Arg's string.
Result Invoke(Model m, const Export& e, void* fn, std::vector<Arg>& a) {
    Result r;
    std::string t = e.types;
    // Room beyond what the libraries write, so a driver that overruns shows
    // it in the printout instead of corrupting ecf.
    char out[128];
    // Zeroing lets strnlen find the end of what the library wrote, and the bound of 128 keeps the
    // read inside out.
    std::memset(out, 0, sizeof out);
    auto s = [&](size_t i) { return &a[i].s[0]; };
    using P = char*;
    if (t == "")
        r.code = reinterpret_cast<int(ECF_CALL*)()>(fn)();
    else if (t == "S")
        r.code = reinterpret_cast<int(ECF_CALL*)(P)>(fn)(s(0));
    else if (t == "SS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P)>(fn)(s(0), s(1));
    else if (t == "SSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P)>(fn)(s(0), s(1), s(2));
    else if (t == "SSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P)>(fn)(s(0), s(1), s(2), s(3));
    else if (t == "SSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P)>(fn)(s(0), s(1), s(2), s(3), s(4));
    else if (t == "SSSSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P, P, P)>(fn)(s(0), s(1), s(2), s(3),
                                                                           s(4), s(5), s(6));
    else if (t == "SSSSSSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P, P, P, P, P)>(fn)(
            s(0), s(1), s(2), s(3), s(4), s(5), s(6), s(7), s(8));
    else if (t == "CSSSSSSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(char, P, P, P, P, P, P, P)>(fn)(
            a[0].c, s(1), s(2), s(3), s(4), s(5), s(6), s(7));
    else if (t == "CSS")
        r.code = reinterpret_cast<int(ECF_CALL*)(char, P, P)>(fn)(a[0].c, s(1), s(2));
    else if (t == "C")
        r.code = reinterpret_cast<int(ECF_CALL*)(char)>(fn)(a[0].c);
    else if (t == "I")
        r.code = reinterpret_cast<int(ECF_CALL*)(int)>(fn)(a[0].i);
    else if (t == "II")
        r.code = reinterpret_cast<int(ECF_CALL*)(int, int)>(fn)(a[0].i, a[1].i);
    else if (t == "SSSSSSI")
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P, P, P, P, P, int)>(fn)(s(0), s(1), s(2), s(3),
                                                                             s(4), s(5), a[6].i);
    else if (t == "SR") {
        // The R buffer is passed in place of a user argument; a[1] is an unused placeholder.
        r.code = reinterpret_cast<int(ECF_CALL*)(P, P)>(fn)(s(0), out);
        r.out.assign(out, strnlen(out, sizeof out));
        r.hasOut = true;
    } else if (t == "V") {
        if (e.returnsBuffer) {
            // Such an export returns a pointer, not a code; returnedBuffer is set only when that
            // pointer is out itself, and code is fixed at 0.
            char* ret = reinterpret_cast<char*(ECF_CALL*)(P)>(fn)(out);
            r.returnedBuffer = ret == out;
            r.code = 0;
        } else {
            r.code = reinterpret_cast<int(ECF_CALL*)(P)>(fn)(out);
        }
        r.out.assign(out, strnlen(out, sizeof out));
        r.hasOut = true;
    }
    return r;
}

} // namespace ecf
