// ecfif32 as built (libecfif32.so with the termios stand-in), loaded with
// dlopen, over a pseudo-terminal whose master side plays the printer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"

namespace {

// Formats each byte as two uppercase hex digits with single spaces between, so "\x1B" "f" gives
// "1B 66" and an empty string gives "". Frames are compared in this form so that non-printing
// bytes show up in a failure message.
std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < s.size(); i++) {
        snprintf(b, sizeof b, "%02X", (unsigned char)s[i]);
        if (i) out += ' ';
        out += b;
    }
    return out;
}

// Reads in binary mode so that CR LF pairs in the capture come back as they were written. A file
// that cannot be opened yields an empty string.
std::string Conteudo(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Descriptors of this process open on `path`.
int AbertosEm(const std::string& path) {
    // Counts the entries under /proc/self/fd whose link target is exactly `path`. The function
    // returns -1 only when that directory cannot be opened.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    // The "." and ".." entries are not links, so readlink fails on them and they are never
    // counted.
    while (dirent* e = readdir(d)) {
        char alvo[256];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not NUL-terminate, so the string is built from the returned length.
        // Targets are cut at 255 bytes.
        ssize_t k = readlink(link.c_str(), alvo, sizeof alvo - 1);
        if (k > 0 && std::string(alvo, (size_t)k) == path) n++;
    }
    closedir(d);
    return n;
}

double Segundos(std::chrono::steady_clock::time_point desde) {
    // Uses the monotonic clock, so a change of the wall clock during a test cannot stretch or
    // shrink the measured wait.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - desde).count();
}

// CPU seconds the calling thread has used.
double CpuDaThread() {
    timespec ts;
    // This clock advances only while the thread runs, so time spent blocked in a read or poll adds
    // nothing.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

char* S(const char* s) {
    // The exports take non-const char*, so literals and c_str() results are cast to fit those
    // signatures.
    return const_cast<char*>(s);
}

// The library, freshly loaded for each test so its globals start at zero.
struct Ecfif32 {
    void* so = nullptr;
    int (*IniciaImpressora)(char*);
    int (*FinalizaImpressora)();
    int (*StatusImpressora)();
    int (*VendaItem)(char*, char*, char*, char*, char*, char*, char*);
    int (*ImprimeLinhaNFiscal)(char*);
    int (*MensagemPromocional)(char*, char*);
    int (*LeituraSensor)(char*);
    int (*LeRegistradores)(char*, char*);
    int (*AvancoLinha)(char*);
    int (*FechaCupom)(char*);
    int (*LeituraMemFiscal)(char*, char*, char*, char*);

    // A failed ASSERT here returns only from Pega, not from Carrega, so every missing name is
    // reported. gtest still records the fatal failure, and a failure during SetUp skips the test
    // body.
    template <typename F> void Pega(F& f, const char* nome) {
        f = reinterpret_cast<F>(dlsym(so, nome));
        ASSERT_NE(nullptr, (void*)f) << nome;
    }
    void Carrega() {
        // RTLD_NOW makes unresolved dependencies fail here rather than at the first call.
        // RTLD_LOCAL keeps this copy's symbols out of the global lookup.
        so = dlopen(ECFIF32_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, so) << dlerror();
        Pega(IniciaImpressora, "IniciaImpressora");
        Pega(FinalizaImpressora, "FinalizaImpressora");
        Pega(StatusImpressora, "StatusImpressora");
        Pega(VendaItem, "VendaItem");
        Pega(ImprimeLinhaNFiscal, "ImprimeLinhaNFiscal");
        Pega(MensagemPromocional, "MensagemPromocional");
        Pega(LeituraSensor, "LeituraSensor");
        Pega(LeRegistradores, "LeRegistradores");
        Pega(AvancoLinha, "AvancoLinha");
        Pega(FechaCupom, "FechaCupom");
        Pega(LeituraMemFiscal, "LeituraMemFiscal");
    }
    // Resetting `so` makes a second call a no-op. This matters when a test unloads the library
    // itself and TearDown then runs Descarrega again.
    void Descarrega() {
        if (so) dlclose(so);
        so = nullptr;
    }
};

class Ecfif32E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << pty.error();
        lib.Carrega();
        // The pid in the name keeps concurrent runs of this binary from sharing a capture file.
        // The remove ensures the file holds only this test's capture.
        arquivo = ::testing::TempDir() + "ecfif32_e2e_" + std::to_string(getpid()) + ".txt";
        std::remove(arquivo.c_str());
    }
    void TearDown() override {
        // The peer is stopped and any printer thread joined before the library is unloaded. This
        // keeps the printer side from outliving the port.
        pty.StopPeer();
        if (printer.joinable()) printer.join();
        lib.Descarrega();
        std::remove(arquivo.c_str());
    }
    void Abre() { ASSERT_EQ(0, lib.IniciaImpressora(S(pty.path()))); }

    testpty::Pty pty;
    Ecfif32 lib;
    std::string arquivo;
    std::thread printer;
};

TEST_F(Ecfif32E2E, StatusFrameOnTheWireAndStatusByteBack) {
    Abre();
    std::mutex m;
    std::string recebido;
    // The callback gets the bytes buffered so far. It returns an empty string until a whole 9-byte
    // frame has arrived, then consumes it and answers 0xC1.
    pty.StartPeer([&](std::string& in) {
        if (in.size() < 9) return std::string();
        std::lock_guard<std::mutex> g(m);
        recebido = in.substr(0, 9);
        in.erase(0, 9);
        return std::string("\xC1");
    });
    // 0xC1 is 193, and as a signed char it is 193 - 256 = -63.
    EXPECT_EQ(-63, lib.StatusImpressora());
    // Once the peer is stopped, `recebido` can no longer change, so it is read after this call.
    pty.StopPeer();
    EXPECT_EQ("1B 66 32 33 30 30 30 30 30", Hex(recebido));
    EXPECT_EQ(0, lib.FinalizaImpressora());
    // With the port closed, the call returns 2 instead of sending a frame.
    EXPECT_EQ(2, lib.StatusImpressora());
}

// A sale's worth of commands, each frame checked as the printer received it.
TEST_F(Ecfif32E2E, CommandsExchangedOverTheLine) {
    Abre();
    std::mutex m;
    std::vector<std::string> frames;
    // Set by the test thread before each call and read by the peer thread. A value of 0 means no
    // frame is expected yet.
    std::atomic<size_t> esperado{0};
    pty.StartPeer([&](std::string& in) {
        const size_t n = esperado.load();
        if (n == 0 || in.size() < n) return std::string();
        std::string frame = in.substr(0, n);
        in.erase(0, n);
        {
            std::lock_guard<std::mutex> g(m);
            frames.push_back(frame);
        }
        // Registers: the status and 21 bytes; everything else: the status.
        return frame.compare(2, 2, "24") == 0 ? std::string("!000000000012345678901")
                                              : std::string("!");
    });
    // The expected length must be stored before the call writes its frame. Otherwise the peer
    // could cut the frame at the previous command's length.
    auto envia = [&](size_t tamanho, auto chamada) {
        esperado = tamanho;
        return chamada();
    };
    // A 4-byte header (ESC, 'f', two digits), the 480 characters and the 5-byte trailer make the
    // 489 bytes awaited below.
    const std::string linha(480, 'L');
    EXPECT_EQ(33, envia(109, [&] {
                  return lib.VendaItem(S("7891234567890"), S("ARROZ 5KG"), S("1"), S("1990"),
                                       S("T1"), S("UN"), S("0"));
              }));
    EXPECT_EQ(33, envia(489, [&] { return lib.ImprimeLinhaNFiscal(S(linha.c_str())); }));
    EXPECT_EQ(33, envia(202, [&] { return lib.MensagemPromocional(S("1"), S("OBRIGADO")); }));
    EXPECT_EQ(33, envia(10, [&] { return lib.LeituraSensor(S("1")); }));
    EXPECT_EQ(33, envia(12, [&] { return lib.AvancoLinha(S("150")); }));
    char valor[32];
    // Filling with 'x' lets STREQ prove that the 21 reply bytes after the status were copied and a
    // NUL was written after them.
    std::memset(valor, 'x', sizeof valor);
    EXPECT_EQ(33, envia(11, [&] { return lib.LeRegistradores(S("01"), valor); }));
    EXPECT_STREQ("000000000012345678901", valor);
    EXPECT_EQ(33, envia(18, [&] { return lib.FechaCupom(S("CAIXA01")); }));
    pty.StopPeer();

    // VendaItem: 4 + 13 + 66 (description padded with spaces) + 7 + 9 (quantity and price
    // right-aligned) + 2 + 2 + 1 + 5 = 109. The promotional text is padded with NUL bytes to 192,
    // so 4 + 1 + 192 + 5 = 202. AvancoLinha keeps the first two characters of "150". The operator
    // name is padded with spaces to 8.
    const std::string esperados[] = {
        "\x1b"
        "f01"
        "7891234567890"
        "ARROZ 5KG" +
            std::string(57, ' ') + "      1" +
            "     1990"
            "T1"
            "UN"
            "0"
            "00000",
        "\x1b"
        "f06" +
            linha + "00000",
        "\x1b"
        "f17"
        "1"
        "OBRIGADO" +
            std::string(184, '\0') + "00000",
        "\x1b"
        "f27"
        "1"
        "00000",
        "\x1b"
        "f20"
        "0"
        "15"
        "00000",
        "\x1b"
        "f24"
        "01"
        "00000",
        "\x1b"
        "f05"
        "0"
        "CAIXA01 "
        "00000",
    };
    // Asserted first so that the loop never indexes past either array.
    ASSERT_EQ(7u, frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(Hex(esperados[i]), Hex(frames[i])) << i;
}

TEST_F(Ecfif32E2E, ReplyThatNeverComesReturns10After15Seconds) {
    Abre();
    const auto inicio = std::chrono::steady_clock::now();
    // No peer is started, so nothing answers. The call must give up with 10 after 15 to 17
    // seconds.
    EXPECT_EQ(10, lib.StatusImpressora());
    const double s = Segundos(inicio);
    EXPECT_GE(s, 15.0);
    EXPECT_LT(s, 17.0);
    // The status frame was still sent and is still waiting unread on the printer side.
    EXPECT_EQ("1B 66 32 33 30 30 30 30 30", Hex(pty.Read(9, 100)));
}

TEST_F(Ecfif32E2E, CaptureOfAReportSentInBursts) {
    Abre();
    // Some kilobytes of report text with line ends, CR LF pairs and bytes a
    // text routine might touch; ETX and a tail in the last burst.
    std::string relatorio;
    // Every third line (i % 3 == 0) ends in CR LF and the rest in LF. '%', a backslash and 0xC7
    // are included in each line.
    for (int i = 0; i < 120; i++) {
        char linha[80];
        snprintf(linha, sizeof linha, "%04d  TOTAL 100%% \\ R$ %6d,%02d\xC7%s", i, i * 37, i % 100,
                 i % 3 ? "\n" : "\r\n");
        relatorio += linha;
    }
    relatorio += "\x03"
                 "FIM";
    // Ensures the report spans several of the bursts below rather than fitting in the first one.
    ASSERT_GT(relatorio.size(), 4000u);

    printer = std::thread([&] {
        // If the 30-byte report-request frame does not arrive within 5 s, the thread returns
        // without answering and the capture checks fail.
        std::string frame = pty.Read(30, 5000);
        if (frame.size() != 30) return;
        pty.Write("!");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Bursts of uneven sizes (some above one chunk), with pauses between.
        const size_t tamanhos[] = {700, 150, 1300, 40, 900};
        size_t pos = 0;
        for (size_t t : tamanhos) {
            pty.Write(relatorio.substr(pos, t));
            pos += t;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // This last burst carries the ETX and the "FIM" after it, so "FIM" is expected in the
        // capture.
        pty.Write(relatorio.substr(pos));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        pty.Write("DEPOIS"); // after the ETX chunk: not captured
    });
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_EQ(33, lib.LeituraMemFiscal(S("2"), S("010126"), S("311226"), S(arquivo.c_str())));
    // The scripted pauses add up to about 1.55 s, far below the quiet limit of over five seconds.
    EXPECT_LT(Segundos(inicio), 4.0) << "ends at the ETX chunk, not at the idle limit";
    printer.join();

    // The capture holds the '!' status byte and then the report with a CR put before every LF. An
    // original CR LF therefore becomes CR CR LF.
    std::string esperado = "!";
    for (char c : relatorio) {
        if (c == '\n') esperado += '\r';
        esperado += c;
    }
    const std::string obtido = Conteudo(arquivo);
    // Sizes are checked first so that std::mismatch never reads past the end of `obtido`.
    ASSERT_EQ(esperado.size(), obtido.size());
    EXPECT_TRUE(esperado == obtido)
        << "first difference at byte "
        << std::mismatch(esperado.begin(), esperado.end(), obtido.begin()).first - esperado.begin();
}

TEST_F(Ecfif32E2E, CaptureEndsAfterMoreThanFiveQuietSeconds) {
    Abre();
    // Written by the printer thread. It is read only after join, which orders the two accesses.
    std::chrono::steady_clock::time_point ultimo;
    printer = std::thread([&] {
        if (pty.Read(30, 5000).size() != 30) return;
        pty.Write("!");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ultimo = std::chrono::steady_clock::now();
        pty.Write("PARTE SEM FIM\n");
    });
    // Measured on the thread that makes the blocking call.
    const double cpu0 = CpuDaThread();
    EXPECT_EQ(33, lib.LeituraMemFiscal(S("3"), S("1"), S("20"), S(arquivo.c_str())));
    const auto fim = std::chrono::steady_clock::now();
    // The quiet seconds are spent blocked, not polling in a loop.
    EXPECT_LT(CpuDaThread() - cpu0, 1.0);
    printer.join();
    // The time from the last byte sent to the call's return must lie between 5 and 6.5 s.
    const double silencio = std::chrono::duration<double>(fim - ultimo).count();
    EXPECT_GT(silencio, 5.0);
    EXPECT_LT(silencio, 6.5);
    // No ETX ever came, so the capture is everything received, with its LF turned into CR LF.
    EXPECT_EQ("!PARTE SEM FIM\r\n", Conteudo(arquivo));
}

TEST_F(Ecfif32E2E, UnloadClosesAnOpenPort) {
    // Taken before the port is opened, so any descriptors the pty itself holds on the path are
    // excluded.
    const int antes = AbertosEm(pty.path());
    Abre();
    EXPECT_EQ(antes + 1, AbertosEm(pty.path()));
    lib.Descarrega();
    // Unloading the library alone must close the port. TearDown's later Descarrega is then a
    // no-op.
    EXPECT_EQ(antes, AbertosEm(pty.path()));
}

} // namespace
