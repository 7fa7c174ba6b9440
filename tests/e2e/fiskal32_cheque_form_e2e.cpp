// A cheque and a fiscal form through the built fiskal32 .so, its port a
// pseudo-terminal whose other side plays the printer: the layout file goes
// through the real profile reader and the private temporary copy, the form
// file through the text rules, and both frames are checked byte for byte.
#include <dlfcn.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "fiskal32.h"
#include "pty.h"

namespace {

// Renders each byte as two uppercase hex digits, space-separated, so a failed comparison shows
// where two frames part: ESC 'f' becomes "1B 66". The 4-byte buffer holds a space, two digits and
// the NUL.
std::string Hex(const std::string& b) {
    std::string out;
    char x[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(x, sizeof x, "%s%02X", i ? " " : "", (unsigned char)b[i]);
        out += x;
    }
    return out;
}

// The exports take char*, so string literals are passed through this const_cast.
char* S(const char* s) {
    return const_cast<char*>(s);
}

// The printer: cuts the input into frames of the lengths it is told to
// expect and answers each with its status byte.
class Impressora {
  public:
    explicit Impressora(testpty::Pty& pty) : pty_(pty) {}
    // Queues one expected frame length and the status byte that answers it. Frames are cut in the
    // order these calls were made.
    void Espera(size_t tam, char status) {
        std::lock_guard<std::mutex> l(m_);
        esperados_.push_back({tam, status});
    }
    void Inicia() {
        // Runs on the peer's side and erases what it consumes from `in`. A frame still short of
        // its expected length is left there for a later call. Input past the last expected frame
        // gets no reply.
        pty_.StartPeer([this](std::string& in) {
            std::lock_guard<std::mutex> l(m_);
            std::string resposta;
            // With the queue of 108 then 2053, the first 108 bytes become the cheque frame and are
            // answered with 0. The next 2053 bytes become the form frame and are answered with
            // 0x85.
            while (!esperados_.empty() && in.size() >= esperados_.front().first) {
                quadros_.push_back(in.substr(0, esperados_.front().first));
                in.erase(0, esperados_.front().first);
                resposta += esperados_.front().second;
                esperados_.pop_front();
            }
            return resposta;
        });
    }
    // Stops the peer before copying, so no callback adds a frame during or after the copy. Call it
    // once the library calls are done.
    std::vector<std::string> Quadros() {
        pty_.StopPeer();
        std::lock_guard<std::mutex> l(m_);
        return quadros_;
    }

  private:
    testpty::Pty& pty_;
    // Guards both containers: Espera and Quadros run on the test thread, the callback on the
    // peer's.
    std::mutex m_;
    std::deque<std::pair<size_t, char>> esperados_;
    std::vector<std::string> quadros_;
};

class ChequeFormE2E : public ::testing::Test {
  protected:
    // The library reads XDG_RUNTIME_DIR and TMPDIR, so both point into a private root before
    // dlopen.
    void SetUp() override {
        ASSERT_TRUE(pty_.ok()) << pty_.error();
        std::string modelo = ::testing::TempDir() + "fiskal32-e2e-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, in the string's own buffer.
        ASSERT_NE(nullptr, mkdtemp(&modelo[0]));
        raiz_ = modelo;
        run_ = raiz_ + "/run";
        ASSERT_EQ(0, mkdir(run_.c_str(), 0700));
        ASSERT_EQ(0, mkdir((raiz_ + "/tmp").c_str(), 0700));
        Guarda("XDG_RUNTIME_DIR", run_);
        Guarda("TMPDIR", raiz_ + "/tmp");

        // Loaded afresh (every test unloads it): a command buffer whose
        // trailers are NUL. It reads the environment set above.
        lib_ = dlopen(FISKAL32_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib_) << dlerror();
        inicia_ = (decltype(inicia_))dlsym(lib_, "IniciaImpressora");
        finaliza_ = (decltype(finaliza_))dlsym(lib_, "FinalizaImpressora");
        cheque_ = (decltype(cheque_))dlsym(lib_, "ImprimeCheque");
        form_ = (decltype(form_))dlsym(lib_, "ConfiguraCamposNF");
        ASSERT_TRUE(inicia_ && finaliza_ && cheque_ && form_);
        ASSERT_EQ(0, inicia_(S(pty_.path())));
    }

    // FinalizaImpressora runs before dlclose, while the export is still mapped. The removal walks
    // depth-first (FTW_DEPTH), so files go before their folders, and FTW_PHYS keeps it from
    // following links.
    void TearDown() override {
        if (finaliza_) finaliza_();
        if (lib_) dlclose(lib_);
        for (auto& v : ambiente_) {
            if (v.second.first)
                setenv(v.first.c_str(), v.second.second.c_str(), 1);
            else
                unsetenv(v.first.c_str());
        }
        // raiz_ stays empty when SetUp failed before mkdtemp, so nothing is walked then.
        if (!raiz_.empty())
            nftw(
                raiz_.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }

    // Records whether the variable was set at all, so TearDown can tell unset from empty and unset
    // it again.
    void Guarda(const char* nome, const std::string& valor) {
        const char* v = getenv(nome);
        ambiente_.push_back({nome, {v != nullptr, v ? v : ""}});
        setenv(nome, valor.c_str(), 1);
    }

    // "wb" keeps the CR LF line ends byte for byte. The path is returned even if the open failed,
    // after a non-fatal failure.
    std::string Arquivo(const std::string& nome, const std::string& conteudo) {
        std::string path = raiz_ + "/" + nome;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            fwrite(conteudo.data(), 1, conteudo.size(), f);
            fclose(f);
        }
        return path;
    }

    testpty::Pty pty_;
    // Declared after pty_, so the member it binds to is already constructed.
    Impressora impressora_{pty_};
    std::string raiz_, run_;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> ambiente_;
    void* lib_ = nullptr;
    decltype(&::IniciaImpressora) inicia_ = nullptr;
    decltype(&::FinalizaImpressora) finaliza_ = nullptr;
    decltype(&::ImprimeCheque) cheque_ = nullptr;
    decltype(&::ConfiguraCamposNF) form_ = nullptr;
};

TEST_F(ChequeFormE2E, ChequeThenFormByteExact) {
    std::string layout = Arquivo("bancos.ini", "; layout de cheques\r\n"
                                               "[237]\r\n"
                                               "Favorecido=1,1\r\n"
                                               "\r\n"
                                               "  [001]\r\n"
                                               "Favorecido = 10, 5\r\n"
                                               "Extenso=12,7,3,8\r\n"
                                               "Valor=50,2\r\n"
                                               "Data=5,9,14\r\n"
                                               "Cidade=30,11\r\n");
    std::string form = Arquivo("nf.txt", "CAMPO1;10;20\r\nCAMPO2;30;40\r\n");
    // 108 is the sum of the expected cheque frame below: 4 + 4 + 8 + 4 + 4 + 6 + 14 + 30 + 20 + 6
    // + 3 + 5. 2053 is ESC "f48" (4 bytes), 2048 text bytes and a final CR.
    impressora_.Espera(108, 0);
    impressora_.Espera(2053, '\x85');
    impressora_.Inicia();

    EXPECT_EQ(0, cheque_(&layout[0], S("1.234,56"), S("FULANO DE TAL"), S("SAO PAULO"), S("010203"),
                         S("001"), 7));
    struct stat st;
    // lstat failing means no chqlay.ini is left in the run folder after the call.
    EXPECT_NE(0, lstat((run_ + "/chqlay.ini").c_str(), &st)) << "temporary copy left behind";
    // The form is answered with 0x85 (133), which read as a signed char is 133 − 256 = −123.
    EXPECT_EQ(-123, form_(&form[0]));

    std::vector<std::string> q = impressora_.Quadros();
    ASSERT_EQ(2u, q.size());
    // The fields come from the "  [001]" section, despite its leading spaces and the spaces around
    // '='. Valor 50,2 gives "5002", Extenso gives "12070308", Favorecido "1005", Cidade "3011",
    // Data "050914". The amount is right-aligned to 14 bytes. The payee is NUL-padded to 30 and
    // the city to 20, and the integer 7 is sent as "007".
    std::string cheque = std::string("\x1b"
                                     "f29"
                                     "5002"
                                     "12070308"
                                     "1005"
                                     "3011"
                                     "050914"
                                     "      1.234,56"
                                     "FULANO DE TAL") +
                         std::string(17, '\0') + "SAO PAULO" + std::string(11, '\0') +
                         "010203"
                         "007" +
                         std::string(5, '\0');
    EXPECT_EQ(Hex(cheque), Hex(q[0]));
    // Each CR LF of the form file becomes a lone CR. The text is then padded with spaces to 2048
    // bytes.
    std::string texto = "CAMPO1;10;20\rCAMPO2;30;40\r";
    std::string nf = "\x1b"
                     "f48" +
                     texto + std::string(2048 - texto.size(), ' ') + "\r";
    EXPECT_EQ(Hex(nf), Hex(q[1]));
    EXPECT_EQ("", pty_.Read(1, 100)) << "nothing after the two frames";
}

} // namespace
