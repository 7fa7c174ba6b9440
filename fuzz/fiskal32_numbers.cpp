// fiskal32's number fields: AvancoLinha's line count ("%02d", first two
// characters, for every int) and the digit fields of EspacamentoLinhas and
// ConfiguraDocFiscal (low byte plus '0'). Input: records of two ints and a
// status byte.
#include <string.h>

#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"
#include "fuzz_util.h"

namespace {

void Abre() {
    fake::Reset();
    dll_Serial.Finaliza();
    dll_Serial.GetErro(nullptr);
    dll_fIni = 0;
    memset(dll_Buffer, 0, sizeof dll_Buffer);
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
}

// The one frame the call wrote, or aborts.
std::string Quadro(const char* chamada) {
    auto w = fake::Writes();
    FUZZ_CHECK(w.size() == 1, "%s wrote %zu frames", chamada, w.size());
    fake::ClearCalls();
    return w[0];
}

int Int(fuzz::Entrada& e) {
    // Reads four bytes little-endian, and bytes past the input's end read as 0, so a short record
    // of bytes 05 01 gives 261.
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= (uint32_t)e.Byte() << (8 * i);
    return (int)v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Entrada e(data, size);
    Abre();
    // Each record is nine bytes (two ints and a status byte), and at most 16 records are run per
    // input.
    for (int n = 0; n < 16 && !e.Fim(); n++) {
        const int linhas = Int(e), outro = Int(e);
        const char status = (char)e.Byte();
        // The status byte is the printer's whole reply, and each result is compared as a signed
        // char, so a status of 0xFF expects -1.
        fake::ReplyWith(std::string(1, status));
        // Clearing the call log here means the frame-count check after each command counts only
        // that command's frames.
        fake::ClearCalls();

        int r = AvancoLinha(outro, linhas);
        FUZZ_CHECK(r == (signed char)status, "AvancoLinha(%d, %d) returned %d", outro, linhas, r);
        std::string q = Quadro("AvancoLinha");
        char num[32];
        // Only the first two characters of "%02d" are checked: 7 gives "07", 123 gives "12", -5
        // gives "-5".
        snprintf(num, sizeof num, "%02d", linhas);
        const std::string esperado = std::string("\x1b"
                                                 "f200") +
                                     std::string(num, 2);
        // The 12 bytes are ESC, "f200", the two count characters and a 5-byte trailer.
        FUZZ_CHECK(q.size() == 12 && q.compare(0, 7, esperado) == 0,
                   "AvancoLinha(%d, %d) sent %s, expected %s and a 5-byte trailer", outro, linhas,
                   fake::Hex(q).c_str(), fake::Hex(esperado).c_str());

        r = EspacamentoLinhas(outro);
        FUZZ_CHECK(r == (signed char)status, "EspacamentoLinhas(%d) returned %d", outro, r);
        q = Quadro("EspacamentoLinhas");
        // The digit byte wraps modulo 256: 300 has low byte 44, and 44 plus '0' (48) gives 92.
        FUZZ_CHECK(q.size() == 10 &&
                       q.compare(0, 4,
                                 "\x1b"
                                 "f28") == 0 &&
                       (unsigned char)q[4] == (unsigned char)((outro & 0xFF) + '0'),
                   "EspacamentoLinhas(%d) sent %s", outro, fake::Hex(q).c_str());

        r = ConfiguraDocFiscal(linhas);
        FUZZ_CHECK(r == (signed char)status, "ConfiguraDocFiscal(%d) returned %d", linhas, r);
        q = Quadro("ConfiguraDocFiscal");
        FUZZ_CHECK(q.size() == 10 &&
                       q.compare(0, 4,
                                 "\x1b"
                                 "f47") == 0 &&
                       (unsigned char)q[4] == (unsigned char)((linhas & 0xFF) + '0'),
                   "ConfiguraDocFiscal(%d) sent %s", linhas, fake::Hex(q).c_str());
    }
    // Closes the port opened by Abre.
    FinalizaImpressora();
    return 0;
}
