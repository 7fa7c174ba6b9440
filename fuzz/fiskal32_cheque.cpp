// The cheque layout path of fiskal32: the number-list parsers sscanf2/3/4,
// the bracket filter FiltraColchete, the profile reader
// GetPrivateProfileStringA (both call forms, any buffer size) and
// ImprimeCheque over a layout file holding the input. The parsers and the
// filter are checked against models written here; ImprimeCheque against the
// same steps redone with those models and the profile reader.
//
// Input: a parser text, a filter piece, a section name, a key name (each
// ended by NUL), a buffer size byte, a bank name (ended by NUL), then the
// layout file's bytes.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cheque.h"
#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"
#include "fuzz_util.h"
#include "win32.h"

namespace {

std::string g_layout, g_copia;

// The parsers' rule: slots start at -1; a comma moves to the next slot; a
// run of digits (20 or more fail) goes into the current slot, held within
// int; other characters are skipped; exactly n-1 commas and every slot set.
int Numeros(const std::string& s, int n, int* v) {
    for (int i = 0; i < n; i++)
        v[i] = -1;
    int virgulas = 0;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ',') {
            virgulas++;
            i++;
        } else if (s[i] >= '0' && s[i] <= '9') {
            size_t j = i;
            long long x = 0;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
                if (x <= INT_MAX) x = x * 10 + (s[j] - '0');
                j++;
            }
            if (j - i > 19) return 0;
            if (virgulas < n) v[virgulas] = x > INT_MAX ? INT_MAX : (int)x;
            i = j;
        } else {
            i++;
        }
    }
    if (virgulas != n - 1) return 0;
    for (int i = 0; i < n; i++)
        if (v[i] == -1) return 0;
    return 1;
}

void Parsers(const std::string& s) {
    int a[4], m[4];
    int r = sscanf2(s.c_str(), &a[0], &a[1]);
    int e = Numeros(s, 2, m);
    FUZZ_CHECK(r == e && (!r || (a[0] == m[0] && a[1] == m[1])), "sscanf2(\"%s\"): %d %d,%d",
               s.c_str(), r, a[0], a[1]);
    r = sscanf3(s.c_str(), &a[0], &a[1], &a[2]);
    e = Numeros(s, 3, m);
    FUZZ_CHECK(r == e && (!r || (a[0] == m[0] && a[1] == m[1] && a[2] == m[2])),
               "sscanf3(\"%s\"): %d", s.c_str(), r);
    r = sscanf4(s.c_str(), &a[0], &a[1], &a[2], &a[3]);
    e = Numeros(s, 4, m);
    FUZZ_CHECK(r == e && (!r || memcmp(a, m, sizeof a) == 0), "sscanf4(\"%s\"): %d", s.c_str(), r);
}

// The bracket rule: from the first "[" on when the first "]" stands after it.
size_t Colchete(const std::string& p) {
    size_t abre = p.find('['), fecha = p.find(']');
    return abre != std::string::npos && fecha != std::string::npos && fecha > abre ? abre : 0;
}

void Filtro(const std::string& p) {
    const char* r = FiltraColchete(p.c_str());
    FUZZ_CHECK(r == p.c_str() + Colchete(p), "FiltraColchete(\"%s\") cut at %td", p.c_str(),
               r - p.c_str());
}

// Both call forms with an output of exactly `tam` bytes on the heap, so that
// a byte written past it is caught.
void Perfil(const std::string& secao, const std::string& chave, size_t tam) {
    for (int forma = 0; forma < 3; forma++) {
        std::vector<char> buf(tam ? tam : 1, '\x7f');
        char* out = tam ? buf.data() : nullptr;
        const char* s = forma == 2 ? nullptr : secao.c_str();
        const char* k = forma == 0 ? chave.c_str() : nullptr;
        const DWORD n = GetPrivateProfileStringA(s, k, "XX", out, (DWORD)tam, g_layout.c_str());
        if (tam == 0) {
            FUZZ_CHECK(n == 0, "size 0 returned %u", (unsigned)n);
            continue;
        }
        if (forma == 0) {
            FUZZ_CHECK(n < tam && out[n] == 0 && strlen(out) == n,
                       "value of [%s] %s in %zu bytes: %u", s, k, tam, (unsigned)n);
        } else if (tam >= 2) {
            // A list: names each with its NUL, then one more NUL (not
            // counted); one that does not fit is cut to size - 2 and ends in
            // two NULs.
            const bool fim =
                n == 0 ? out[1] == 0 : out[n - 1] == 0 || (n == tam - 2 && out[n + 1] == 0);
            FUZZ_CHECK(n <= tam - 1 && out[n] == 0 && fim, "list in %zu bytes: %u", tam,
                       (unsigned)n);
        } else {
            FUZZ_CHECK(n == 0 && out[0] == 0, "list in 1 byte: %u", (unsigned)n);
        }
    }
}

// What ImprimeCheque must give for the layout `bytes` and the bank `banco`:
// 11..17, or 0 with the 26 position characters in `pos`.
int ChequeEsperado(const std::string& bytes, const std::string& banco, std::string* pos) {
    // The filtered copy: pieces of at most 119 characters (up to a line
    // end), each as a C string, by the bracket rule.
    std::string copia;
    for (size_t i = 0; i < bytes.size();) {
        size_t j = i;
        while (j < bytes.size() && j - i < 119 && bytes[j] != '\n')
            j++;
        if (j < bytes.size() && bytes[j] == '\n' && j - i < 119) j++;
        std::string p = bytes.substr(i, j - i);
        p = p.substr(0, p.find('\0'));
        copia += p.substr(Colchete(p));
        i = j;
    }
    fuzz::Grava(g_copia, copia);
    char v[80];
    if (GetPrivateProfileStringA(banco.c_str(), nullptr, "", v, sizeof v, g_copia.c_str()) == 0)
        return 11;
    static const struct {
        const char* nome;
        int n, erro, off[4];
    } kChaves[] = {{"Favorecido", 2, 14, {16, 18}},
                   {"Extenso", 4, 13, {8, 10, 12, 14}},
                   {"Valor", 2, 12, {4, 6}},
                   {"Data", 3, 16, {24, 26, 28}},
                   {"Cidade", 2, 15, {20, 22}}};
    pos->assign(26, '?');
    for (const auto& k : kChaves) {
        GetPrivateProfileStringA(banco.c_str(), k.nome, "XX", v, sizeof v, g_copia.c_str());
        if (strcmp(v, "XX") == 0) return 17;
        int x[4];
        if (!Numeros(v, k.n, x)) return k.erro;
        for (int i = 0; i < k.n; i++) {
            if (x[i] > 99) return k.erro; // a position has two characters
            (*pos)[k.off[i] - 4] = (char)('0' + x[i] / 10);
            (*pos)[k.off[i] - 3] = (char)('0' + x[i] % 10);
        }
    }
    return 0;
}

void Cheque(const std::string& bytes, std::string banco) {
    fake::Reset();
    dll_Serial.Finaliza();
    dll_Serial.GetErro(nullptr);
    dll_fIni = 0;
    FUZZ_CHECK(IniciaImpressora((char*)"COM1") == 0, "the fake port did not open");
    fake::ClearCalls();
    fake::ReplyWith(std::string(1, '\x41'));
    const int r = ImprimeCheque(fuzz::C(g_layout), (char*)"1234,56", (char*)"FULANO",
                                (char*)"CIDADE", (char*)"010203", fuzz::C(banco), 7);
    std::string pos;
    const int e = ChequeEsperado(bytes, banco, &pos);
    const auto w = fake::Writes();
    if (e) {
        FUZZ_CHECK(r == e && w.empty(), "ImprimeCheque gave %d with %zu writes, expected %d", r,
                   w.size(), e);
    } else {
        FUZZ_CHECK(r == 0x41 && w.size() == 1 && w[0].size() == 108, "ImprimeCheque gave %d", r);
        FUZZ_CHECK(w[0].compare(0, 4,
                                "\x1b"
                                "f29") == 0 &&
                       w[0].compare(4, 26, pos) == 0,
                   "frame %s, positions expected %s", fake::Hex(w[0]).c_str(), pos.c_str());
    }
    FinalizaImpressora();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_layout = fuzz::Arquivo("layout.ini");
    g_copia = fuzz::Arquivo("copia.ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Entrada e(data, size);
    Parsers(e.Texto());
    Filtro(e.Texto());
    const std::string secao = e.Texto(), chave = e.Texto();
    const size_t tam = e.Byte(80) % 100;
    const std::string banco = e.Texto();
    const std::string layout = e.Tudo();
    fuzz::Grava(g_layout, layout);
    Perfil(secao, chave, tam);
    Cheque(layout, banco);
    return 0;
}
