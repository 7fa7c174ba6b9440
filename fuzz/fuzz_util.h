// Helpers shared by the fuzz targets: reading an input as a list of fields,
// a private scratch directory, and a check that stops the run with a message
// (libFuzzer then keeps the input as a crash).
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace fuzz {

// Reports a broken rule with the input's story and aborts.
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "\nFUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #cond);      \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fprintf(stderr, "\n");                                                                 \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// An input read front to back. Strings end at a NUL byte (a C string cannot
// hold one anyway), so that a seed is readable text.
class Entrada {
  public:
    Entrada(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool Fim() const { return i_ >= n_; }
    size_t Resto() const { return n_ - i_; }
    uint8_t Byte(uint8_t padrao = 0) { return i_ < n_ ? d_[i_++] : padrao; }
    std::string Texto() {
        std::string s;
        while (i_ < n_ && d_[i_] != 0)
            s += (char)d_[i_++];
        if (i_ < n_) i_++; // the NUL
        return s;
    }
    // `n` bytes as they stand (fewer at the end of the input).
    std::string Bytes(size_t n) {
        if (n > n_ - i_) n = n_ - i_;
        std::string s((const char*)d_ + i_, n);
        i_ += n;
        return s;
    }
    std::string Tudo() { return Bytes(n_ - i_); }

  private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

inline void ApagaDiretorio(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// A scratch directory of this process (mode 0700), made once. The cheque's
// temporary copy goes there too ($XDG_RUNTIME_DIR), so that parallel runs do
// not share it.
inline const char* Diretorio() {
    // Plain storage: the exit handler runs after static objects are gone.
    static char dir[4096];
    static bool feito = false;
    if (!feito) {
        // Under $TMPDIR: scripts/fuzz.sh points it at a directory of its own
        // and empties that, since a crash ends the run before exit handlers.
        const char* tmp = getenv("TMPDIR");
        snprintf(dir, sizeof dir, "%s/ecf-fuzz-XXXXXX", tmp && tmp[0] == '/' ? tmp : "/tmp");
        if (!mkdtemp(dir)) abort();
        setenv("XDG_RUNTIME_DIR", dir, 1);
        atexit([] { ApagaDiretorio(dir); });
        feito = true;
    }
    return dir;
}

inline std::string Arquivo(const char* nome) {
    return std::string(Diretorio()) + "/" + nome;
}

inline void Grava(const std::string& caminho, const std::string& conteudo) {
    FILE* f = fopen(caminho.c_str(), "wb");
    if (!f) abort();
    fwrite(conteudo.data(), 1, conteudo.size(), f);
    fclose(f);
}

inline std::string Le(const std::string& caminho) {
    std::string s;
    FILE* f = fopen(caminho.c_str(), "rb");
    if (!f) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

inline char* C(std::string& s) {
    return &s[0];
}

} // namespace fuzz
