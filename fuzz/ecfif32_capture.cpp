// ecfif32's fiscal memory capture (LeituraMemFiscal mode 2) fed arbitrary
// chunk sequences on the fake port's virtual clock. What the file must hold
// is worked out from the reads the library made (the fake logs each one):
// the status byte, then each read up to its first NUL, up to the read that
// holds ETX, every LF stored as CR LF. Besides: the reads take the bytes in
// order without loss; without ETX, a printer that never pauses for 5 s is
// read to its last byte; the capture ends within 6.1 s of the last byte.
//
// Input: a status byte (0: no reply), then records of a gap byte (before the
// chunk: 0-127 in steps of 4 ms, 128-255 in steps of 64 ms), a pacing byte (bit 7: one byte every
// (b & 127) ms), a length byte and the chunk's bytes.
#include <string.h>

#include <utility>
#include <vector>

#include "dll.h"
#include "ecfif32.h"
#include "fakeport.h"
#include "fuzz_util.h"

namespace {

std::string g_arquivo;

std::string ComCrLf(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\n') o += '\r';
        o += c;
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_arquivo = fuzz::Arquivo("captura.txt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Entrada e(data, size);
    const uint8_t status = e.Byte();

    // The printer's bytes with their arrival times, ms after the frame.
    std::vector<std::pair<uint64_t, char>> chegadas;
    uint64_t t = 10;
    if (status) chegadas.push_back({t, (char)status});
    for (int n = 0; n < 16 && !e.Fim(); n++) {
        const uint8_t g = e.Byte();
        t += g < 128 ? g * 4u : (g - 128u) * 64u;
        const uint8_t ritmo = e.Byte();
        const std::string bloco = e.Bytes(e.Byte());
        for (size_t i = 0; i < bloco.size(); i++) {
            if (i && (ritmo & 0x80)) t += ritmo & 0x7F;
            chegadas.push_back({t, bloco[i]});
        }
    }
    std::string todos;
    for (auto& c : chegadas)
        todos += c.second;

    fake::Reset();
    dll_Serial.ZeraEstado();
    dll_fIni = 0;
    memset(dll_Comando, 0, sizeof dll_Comando);
    memset(dll_Buffer, 0, sizeof dll_Buffer);
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
    uint64_t t0 = 0;
    fake::OnWrite([&](const std::string&) {
        t0 = fake::NowMs();
        for (auto& c : chegadas)
            fake::DeliverAt(std::string(1, c.second), t0 + c.first);
        fake::OnWrite(nullptr);
    });
    fake::ClearCalls();
    const int r =
        LeituraMemFiscal((char*)"2", (char*)"010126", (char*)"311226", fuzz::C(g_arquivo));
    const uint64_t fim = fake::NowMs();
    FUZZ_CHECK(r == 33, "LeituraMemFiscal returned %d", r);

    // The reads: the exchange's one byte, then the capture's.
    std::vector<std::string> leituras;
    for (auto& c : fake::Calls())
        if (c.fn == "ReadFile") leituras.push_back(c.data);
    FUZZ_CHECK(!leituras.empty(), "no read at all");
    std::string lido;
    for (auto& l : leituras)
        lido += l;
    FUZZ_CHECK(lido == todos.substr(0, lido.size()), "the reads took %s out of the bytes sent %s",
               fake::Hex(lido).c_str(), fake::Hex(todos).c_str());

    // The file as the reads make it.
    std::string esperado = leituras[0].empty() ? std::string("\x1b") : leituras[0].substr(0, 1);
    bool etx = false;
    for (size_t i = 1; i < leituras.size(); i++) {
        FUZZ_CHECK(!etx, "read %zu after the chunk that held ETX", i);
        std::string parte = leituras[i].substr(0, leituras[i].find('\0'));
        esperado += parte;
        etx = parte.find('\x03') != std::string::npos;
    }
    const std::string arquivo = fuzz::Le(g_arquivo);
    FUZZ_CHECK(arquivo == ComCrLf(esperado), "the file holds %s, expected %s",
               fake::Hex(arquivo).c_str(), fake::Hex(ComCrLf(esperado)).c_str());

    // Without ETX and without a pause of 5 s, nothing is left unread.
    if (!etx) {
        // A short read's end is up to 100 ms after the moment its bytes were
        // found: a pause of 4.9 s may already count as 5.
        bool pausa = chegadas.empty() || chegadas[0].first >= 4900;
        for (size_t i = 1; i < chegadas.size(); i++)
            if (chegadas[i].first - chegadas[i - 1].first >= 4900) pausa = true;
        FUZZ_CHECK(pausa || lido.size() == todos.size(),
                   "capture ended at %llu ms with %zu of %zu bytes read and no pause of 5 s",
                   (unsigned long long)(fim - t0), lido.size(), todos.size());
    }
    // It ends at most 6 s (plus a read's 100 ms gap) after the last byte read.
    uint64_t ultimoByte = 10;
    if (!lido.empty()) ultimoByte = chegadas[lido.size() - 1].first;
    FUZZ_CHECK(fim - t0 <= ultimoByte + 100 + 6000 + 10 || (!status && lido.empty()),
               "capture ended %llu ms after the frame; last byte read at %llu ms",
               (unsigned long long)(fim - t0), (unsigned long long)ultimoByte);
    FinalizaImpressora();
    return 0;
}
