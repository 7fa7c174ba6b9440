// Profile reader: GetPrivateProfileStringA (see win32.h) over stdio alone, so
// that the stand-in and the unit tests' fake port share it.
//
// The rules are the usual ones of profile files: "[section]" headers and
// "key=value" lines; section and key names compare without regard to case;
// blanks around names and values are dropped, and so are quotes around a
// whole value; lines starting with ";" are comments; a line without "=" is
// ignored; the first occurrence of a section or of a key wins; lines end in
// LF or CR LF.
#include "win32.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s, size_t from, size_t to) {
    while (from < to && IsBlank(s[from]))
        ++from;
    while (to > from && IsBlank(s[to - 1]))
        --to;
    return s.substr(from, to - from);
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// One line without its line end; false at the end of the file.
bool ReadLine(FILE* f, std::string* line) {
    line->clear();
    char piece[256];
    bool any = false;
    while (fgets(piece, sizeof piece, f)) {
        any = true;
        size_t n = strlen(piece);
        line->append(piece, n);
        if (n > 0 && piece[n - 1] == '\n') break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    return any;
}

// The file's sections, each named once; later repeats of a section name add
// nothing, and later repeats of a key in a section are dropped.
std::vector<Section> Parse(const char* file) {
    std::vector<Section> sections;
    FILE* f = file ? fopen(file, "rb") : nullptr;
    if (!f) return sections;
    Section* cur = nullptr; // null outside any section and inside a repeated one
    std::string line;
    bool first = true;
    while (ReadLine(f, &line)) {
        size_t at = 0;
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3; // UTF-8 mark
        first = false;
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        if (at == line.size() || line[at] == ';') continue;
        if (line[at] == '[') {
            size_t close = line.find(']', at + 1);
            std::string name = Trim(line, at + 1, close == std::string::npos ? line.size() : close);
            cur = nullptr;
            bool seen = false;
            for (const Section& s : sections)
                if (SameName(s.name, name.c_str())) seen = true;
            if (!seen) {
                sections.push_back(Section{name, {}});
                cur = &sections.back();
            }
            continue;
        }
        size_t eq = line.find('=', at);
        if (!cur || eq == std::string::npos) continue;
        std::string key = Trim(line, at, eq);
        if (key.empty()) continue;
        bool seen = false;
        for (const auto& kv : cur->keys)
            if (SameName(kv.first, key.c_str())) seen = true;
        if (seen) continue;
        std::string value = Trim(line, eq + 1, line.size());
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        cur->keys.emplace_back(std::move(key), std::move(value));
    }
    fclose(f);
    return sections;
}

// A value cut to fit with its terminator; returns the characters copied.
DWORD CopyValue(const std::string& value, LPSTR out, DWORD size) {
    if (!out || size == 0) return 0;
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(out, value.data(), n);
    out[n] = '\0';
    return (DWORD)n;
}

// Names, each with its NUL, and a final NUL. Returns the count without the
// final NUL; a list that does not fit is cut, ends in two NULs and returns
// size - 2.
DWORD CopyList(const std::vector<std::string>& names, LPSTR out, DWORD size) {
    if (!out || size == 0) return 0;
    if (size == 1) {
        out[0] = '\0';
        return 0;
    }
    std::string all;
    for (const std::string& n : names) {
        all += n;
        all += '\0';
    }
    if (all.size() + 1 <= size) {
        memcpy(out, all.data(), all.size());
        out[all.size()] = '\0';
        if (all.empty()) out[1] = '\0';
        return (DWORD)all.size();
    }
    memcpy(out, all.data(), size - 2);
    out[size - 2] = '\0';
    out[size - 1] = '\0';
    return size - 2;
}

} // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size,
                               LPCSTR file) {
    std::vector<Section> sections = Parse(file);
    std::vector<std::string> names;
    if (!section) {
        for (const Section& s : sections)
            if (!s.name.empty()) names.push_back(s.name); // "[]" would end the list
        return CopyList(names, out, size);
    }
    const Section* found = nullptr;
    for (const Section& s : sections)
        if (SameName(s.name, section)) found = &s;
    if (!key) {
        if (found)
            for (const auto& kv : found->keys)
                names.push_back(kv.first);
        return CopyList(names, out, size);
    }
    if (found)
        for (const auto& kv : found->keys)
            if (SameName(kv.first, key)) return CopyValue(kv.second, out, size);
    // Trailing blanks of the default are dropped, as Windows does.
    std::string d = def ? def : "";
    while (!d.empty() && IsBlank(d.back()))
        d.pop_back();
    return CopyValue(d, out, size);
}
