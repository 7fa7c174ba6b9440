// ecfif32's number field: AvancoLinha reads its text as an int (blanks, a
// sign, digits; held within int) and sends the first two characters of
// "%.2d". Input: records of a text (ended by NUL) and a status byte.
#include <string.h>

#include "dll.h"
#include "ecfif32.h"
#include "fakeport.h"
#include "frame_check.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Entrada e(data, size);
    fake::Reset();
    dll_Serial.ZeraEstado();
    dll_fIni = 0;
    memset(dll_Comando, 0, sizeof dll_Comando);
    memset(dll_Buffer, 0, sizeof dll_Buffer);
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
    for (int n = 0; n < 16 && !e.Fim(); n++) {
        std::string linhas = e.Texto();
        const char status = (char)e.Byte('!');
        fake::ReplyWith(std::string(1, status));
        fake::ClearCalls();
        const int r = AvancoLinha(fuzz::C(linhas));
        FUZZ_CHECK(r == (signed char)status, "AvancoLinha(\"%s\") returned %d", linhas.c_str(), r);
        auto w = fake::Writes();
        FUZZ_CHECK(w.size() == 1, "AvancoLinha wrote %zu frames", w.size());
        const std::string esperado = std::string("\x1b"
                                                 "f200") +
                                     robust::ContagemEcfif32(linhas) + "00000";
        FUZZ_CHECK(w[0] == esperado, "AvancoLinha(\"%s\") sent %s, expected %s", linhas.c_str(),
                   fake::Hex(w[0]).c_str(), fake::Hex(esperado).c_str());
    }
    FinalizaImpressora();
    return 0;
}
