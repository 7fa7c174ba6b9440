// Shared by the cheque and form tests: a private scratch directory, the
// temporary-directory variables pointed into it, and an open fake port.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dll.h"
#include "fakeport.h"
#include "fiskal32.h"

namespace teste {

inline std::string LeArquivo(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Existe(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Saves an environment variable and puts it back on destruction.
class Ambiente {
  public:
    explicit Ambiente(const char* nome) : nome_(nome) {
        const char* v = getenv(nome);
        tinha_ = v != nullptr;
        if (v) valor_ = v;
    }
    ~Ambiente() {
        if (tinha_)
            setenv(nome_, valor_.c_str(), 1);
        else
            unsetenv(nome_);
    }
    void Define(const std::string& v) { setenv(nome_, v.c_str(), 1); }
    void Apaga() { unsetenv(nome_); }

  private:
    const char* nome_;
    bool tinha_;
    std::string valor_;
};

// The scratch tree: <raiz>/run is XDG_RUNTIME_DIR, <raiz>/tmp is TMPDIR, so
// that nothing depends on (or touches) the user's own directories.
class Base : public ::testing::Test {
  protected:
    void SetUp() override {
        FinalizaImpressora(); // a port left open by an earlier test
        fake::Reset();
        ASSERT_EQ(0, IniciaImpressora((char*)"COM1"));
        fake::ClearCalls();
        fake::ReplyWith(std::string(1, '\0'));
        // A known pattern shows which bytes a command leaves alone.
        memset(dll_Buffer, 0xEE, sizeof dll_Buffer);

        std::string modelo = ::testing::TempDir() + "fiskal32-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&modelo[0])) << modelo;
        raiz_ = modelo;
        run_ = raiz_ + "/run";
        tmp_ = raiz_ + "/tmp";
        ASSERT_EQ(0, mkdir(run_.c_str(), 0700));
        ASSERT_EQ(0, mkdir(tmp_.c_str(), 0700));
        xdg_.Define(run_);
        tmpdir_.Define(tmp_);
    }

    void TearDown() override {
        FinalizaImpressora();
        if (!raiz_.empty()) Remove(raiz_);
    }

    // Writes `conteudo` to <raiz>/<nome> with `modo`; returns the path.
    std::string Arquivo(const std::string& nome, const std::string& conteudo, mode_t modo = 0644) {
        std::string path = raiz_ + "/" + nome;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f) << path;
        if (f) {
            fwrite(conteudo.data(), 1, conteudo.size(), f);
            fclose(f);
        }
        chmod(path.c_str(), modo);
        return path;
    }

    static bool Root() { return geteuid() == 0; }

    std::string raiz_, run_, tmp_;
    Ambiente xdg_{"XDG_RUNTIME_DIR"};
    Ambiente tmpdir_{"TMPDIR"};

  private:
    static void Remove(const std::string& dir) {
        nftw(
            dir.c_str(),
            [](const char* p, const struct stat* st, int tipo, struct FTW*) {
                if (tipo == FTW_D || tipo == FTW_DP) chmod(p, 0700);
                return ::remove(p);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
};

} // namespace teste
