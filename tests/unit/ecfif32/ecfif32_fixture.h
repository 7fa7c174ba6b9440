// Shared fixture of the ecfif32 unit tests: the library's globals and the
// fake port back to their load-time state around every test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dll.h"
#include "ecfif32.h"
#include "fakeport.h"

inline void ZeraBiblioteca() {
    fake::Reset();
    dll_Serial.ZeraEstado(); // the fake's port is gone; forget its handle
    dll_fIni = 0;
    std::memset(dll_Comando, 0, sizeof dll_Comando);
    std::memset(dll_Buffer, 0, sizeof dll_Buffer);
}

class Ecfif32Test : public ::testing::Test {
  protected:
    void SetUp() override { ZeraBiblioteca(); }
    void TearDown() override { ZeraBiblioteca(); }

    // Opens COM1 through the library and forgets the calls that took.
    void Abre() {
        ASSERT_EQ(0, IniciaImpressora(const_cast<char*>("COM1")));
        fake::ClearCalls();
    }
};

// Index of the first call of `fn` at or after `from` in the fake's log, or -1.
inline int AchaChamada(const std::string& fn, size_t from = 0) {
    const auto& c = fake::Calls();
    for (size_t i = from; i < c.size(); i++)
        if (c[i].fn == fn) return (int)i;
    return -1;
}

// The calls' names in order, for assertion messages: "PurgeComm WriteFile ...".
inline std::string NomesChamadas() {
    std::string s;
    for (const auto& c : fake::Calls())
        s += (s.empty() ? "" : " ") + c.fn;
    return s;
}

inline char* S(const char* s) {
    return const_cast<char*>(s);
}
