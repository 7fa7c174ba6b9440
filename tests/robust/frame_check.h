// Checks a frame a driver wrote against the call that made it: the frame is
// cut into fields by the emulator's tables (written apart from the drivers'
// frame builders) and each field's bytes are compared with what the field
// rule makes of the caller's argument. Shared by the fuzz targets, the
// robustness tests and the endurance run.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol.h"

namespace robust {

// One argument of an export call, by the name the printer's tables give its
// field. `num` is the value of an int argument.
struct Arg {
    std::string name;
    std::string text;
    bool null = false;
    long long num = 0;
};

inline Arg Text(const char* name, const std::string& text) {
    return Arg{name, text, false, 0};
}
inline Arg Null(const char* name) {
    return Arg{name, "", true, 0};
}
inline Arg Int(const char* name, int v) {
    return Arg{name, std::to_string(v), false, v};
}
inline Arg Char(const char* name, char c) {
    return Arg{name, std::string(1, c), false, (unsigned char)c};
}

inline std::string HexBytes(const std::string& s) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < s.size(); i++) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", (unsigned char)s[i]);
        out += b;
    }
    return out;
}

// ecfif32's line count: the text read as a decimal int the way atoi reads
// it (blanks, a sign, digits), held within int, "%.2d", first two characters.
inline std::string ContagemEcfif32(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        if (v <= (long long)INT_MAX + 1) v = v * 10 + (s[i] - '0');
    v = neg ? -v : v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    char b[32];
    std::snprintf(b, sizeof b, "%.2d", (int)v);
    return std::string(b, 2);
}

// fiskal32's line count: "%02d" of the int, first two characters.
inline std::string ContagemFiskal32(long long v) {
    char b[32];
    std::snprintf(b, sizeof b, "%02d", (int)v);
    return std::string(b, 2);
}

// The bytes a field of `kind` and `width` holds for the argument `a`.
inline std::string Esperado(ecfemu::Model m, ecfemu::Kind kind, int width, const Arg& a) {
    using ecfemu::Kind;
    const std::string t = a.null ? std::string() : a.text.substr(0, (size_t)width);
    const size_t pad = (size_t)width - t.size();
    switch (kind) {
    case Kind::TextNul:
        return t + std::string(pad, '\0');
    case Kind::TextSpace:
    case Kind::Left:
        return t + std::string(pad, ' ');
    case Kind::Right:
        return std::string(pad, ' ') + t;
    case Kind::Char:
        return std::string(1, a.text.empty() || a.null ? '\0' : a.text[0]);
    case Kind::Digit:
        return std::string(1, (char)(((unsigned)a.num & 0xFF) + '0'));
    case Kind::Count2:
        return m == ecfemu::Model::Fiskal32 ? ContagemFiskal32(a.num)
                                            : ContagemEcfif32(a.null ? "" : a.text);
    default: // Raw: the caller gives the bytes themselves
        return a.text;
    }
}

// "" when `frame` is the frame that export `name` (of `m`) must send for
// `args`; else what differs, with the frame in hex. Fixed fields and the
// ecfif32 trailer are checked by the printer's decoder itself; fiskal32's
// trailer carries leftover bytes and is not checked.
inline std::string CheckFrame(ecfemu::Model m, const std::string& name,
                              const std::vector<Arg>& args, const std::string& frame) {
    const std::string where = name + " " + HexBytes(frame) + ": ";
    if (frame.size() < 4 || frame[0] != 27 || frame[1] != 'f') return where + "no ESC f header";
    const auto* cmd = ecfemu::FindCommand(m, frame.substr(2, 2));
    if (!cmd) return where + "unknown code " + frame.substr(2, 2);
    if (name != cmd->name) return where + "code of " + cmd->name;
    if (cmd->length == 0) return where + "the form frame is checked on its own";
    if (frame.size() != (size_t)cmd->length)
        return where + "length " + std::to_string(frame.size()) + ", expected " +
               std::to_string(cmd->length);
    const ecfemu::Event ev = ecfemu::DecodeFrame(*cmd, frame);
    std::string out;
    for (const auto& e : ev.errors)
        out += "error: " + e + "; ";
    for (const auto& w : ev.warnings)
        out += "warning: " + w + "; ";
    for (const auto& f : ev.fields) {
        if (f.kind == ecfemu::Kind::Fixed) continue;
        const Arg* a = nullptr;
        for (const auto& x : args)
            if (x.name == f.name) a = &x;
        if (!a) {
            out += "no argument for field " + f.name + "; ";
            continue;
        }
        std::string e = Esperado(m, f.kind, f.width, *a);
        // fiskal32's header command sends every NUL of its fields as a space.
        if (m == ecfemu::Model::Fiskal32 && name == "CarregaCliche" && e == std::string(1, '\0'))
            e = " ";
        if (f.raw != e)
            out += f.name + " at " + std::to_string(f.offset) + " is " + HexBytes(f.raw) +
                   ", expected " + HexBytes(e) + "; ";
    }
    return out.empty() ? out : where + out;
}

} // namespace robust
