// Shared set-up for tests of the fiskal32 exports over the fake port.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"

// The library's globals live for the whole test program: each test starts
// from a fresh fake port with the library's port closed. dll_Buffer keeps
// what earlier tests left (as it does between calls in a process); a test
// about trailers sets the bytes it depends on.
class Fiskal32Test : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::Reset();
        dll_Serial.Finaliza();
        dll_Serial.GetErro(nullptr);
        dll_fIni = 0;
        fake::ClearCalls();
    }
    void TearDown() override {
        dll_Serial.Finaliza();
        dll_fIni = 0;
    }
    void Open() {
        ASSERT_EQ(0, IniciaImpressora(const_cast<char*>("COM1")));
        fake::ClearCalls();
    }
    // Virtual ms spent by `f`.
    template <class F> uint64_t Spent(F f) {
        uint64_t t0 = fake::NowMs();
        f();
        return fake::NowMs() - t0;
    }
    // The single frame written since the last ClearCalls, in hex.
    static std::string OnlyFrame() {
        auto w = fake::Writes();
        return w.size() == 1 ? fake::Hex(w[0]) : "(" + std::to_string(w.size()) + " writes)";
    }
    // PurgeComm flags in call order since the last ClearCalls.
    static std::vector<long long> Purges() {
        std::vector<long long> p;
        for (auto& c : fake::Calls())
            if (c.fn == "PurgeComm") p.push_back(c.args[0]);
        return p;
    }
};

// Builds an expected frame: ESC 'f', the code, then fields appended in order.
struct Quadro {
    std::string b;
    explicit Quadro(const char* code)
        : b("\x1B"
            "f") {
        b += code;
    }
    // Text field: the first w characters, NUL-padded to w.
    Quadro& t(const std::string& s, size_t w) {
        std::string x = s.substr(0, w);
        x.resize(w, '\0');
        b += x;
        return *this;
    }
    Quadro& c(char ch) {
        b += ch;
        return *this;
    }
    Quadro& bytes(size_t n, char ch) {
        b += std::string(n, ch);
        return *this;
    }
    std::string Hex() const { return fake::Hex(b); }
};

inline char* S(const char* s) {
    return const_cast<char*>(s);
}

// A one-byte reply of status 0.
const std::string kNul(1, '\0');
