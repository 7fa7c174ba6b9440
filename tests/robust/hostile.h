// Arguments no sales application should pass, for the tests of every export:
// a null pointer, an empty string, 100 KB strings, bytes 0x80-0xFF, and
// numbers at and past the ends of int.
#pragma once

#include <string>
#include <vector>

namespace robust {

struct Hostil {
    const char* nome;
    bool nulo;
    std::string texto;
};

inline std::string Altos() {
    std::string a;
    for (int c = 0x80; c <= 0xFF; c++)
        a += (char)c;
    return a;
}

inline std::vector<Hostil> Hostis() {
    std::string altos100k;
    while (altos100k.size() < 100 * 1024)
        altos100k += Altos();
    return {{"null", true, ""},
            {"empty", false, ""},
            {"100 KB", false, std::string(100 * 1024, '7')},
            {"bytes 0x80-0xFF", false, Altos()},
            {"100 KB of 0x80-0xFF", false, altos100k},
            {"INT_MIN", false, "-2147483648"},
            {"INT_MAX", false, "2147483647"},
            {"a number past int", false, "99999999999999999999"}};
}

} // namespace robust
