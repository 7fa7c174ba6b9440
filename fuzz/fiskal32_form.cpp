// fiskal32's form file reader (ConfiguraCamposNF) over a file holding the
// input: the frame must be the file's text read as Windows reads a text file
// (CRs dropped, byte 26 ends it, a NUL cuts the rest of its piece of at most
// 199 characters), each line end sent as CR, padded with spaces to offset
// 2052 and ended by CR; a frame over the link's 3072 bytes is refused with
// 12 and nothing is written.
#include <string.h>

#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"
#include "fuzz_util.h"

namespace {

std::string g_arquivo;

// The text the frame must carry for a file of `bytes`.
std::string TextoEsperado(const std::string& bytes) {
    std::string texto;
    size_t i = 0;
    bool fim = false;
    while (!fim) {
        std::string pedaco;
        while (pedaco.size() < 199) {
            if (i >= bytes.size() || bytes[i] == 26) {
                fim = true;
                break;
            }
            const char c = bytes[i++];
            if (c == '\r') continue;
            pedaco += c;
            if (c == '\n') break;
        }
        pedaco = pedaco.substr(0, pedaco.find('\0'));
        for (char& c : pedaco)
            if (c == '\n') c = '\r';
        texto += pedaco;
    }
    return texto;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_arquivo = fuzz::Arquivo("form.txt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char status = (char)data[0];
    const std::string conteudo((const char*)data + 1, size - 1);
    fuzz::Grava(g_arquivo, conteudo);

    fake::Reset();
    dll_Serial.Finaliza();
    dll_Serial.GetErro(nullptr);
    dll_fIni = 0;
    memset(dll_Buffer, 0xAA, sizeof dll_Buffer); // leftovers must not reach the frame
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
    fake::ClearCalls();
    fake::ReplyWith(std::string(1, status));

    const int r = ConfiguraCamposNF(fuzz::C(g_arquivo));
    const auto w = fake::Writes();
    const std::string texto = TextoEsperado(conteudo);
    if (texto.size() + 5 > 3072) {
        FUZZ_CHECK(r == 12 && w.empty(), "a text of %zu bytes: %d, %zu writes", texto.size(), r,
                   w.size());
    } else {
        std::string quadro = "\x1b"
                             "f48" +
                             texto;
        if (quadro.size() < 2052) quadro.resize(2052, ' ');
        quadro += '\r';
        FUZZ_CHECK(r == (signed char)status, "returned %d for the status %d", r, status);
        FUZZ_CHECK(w.size() == 1 && w[0] == quadro, "%zu writes; frame of %zu bytes, expected %zu",
                   w.size(), w.empty() ? 0 : w[0].size(), quadro.size());
    }
    FinalizaImpressora();
    return 0;
}
