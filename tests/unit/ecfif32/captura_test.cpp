// Capture of the fiscal memory report (LeituraMemFiscal modes 2 and 3) over
// the fake port, with the printer's output scripted on the virtual clock.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ecfif32_fixture.h"

namespace {

using Partes = std::vector<std::pair<uint64_t, std::string>>; // ms after the frame, bytes

// The printer: answers the frame with `status` 10 ms later, then sends each
// part at its time.
void Impressora(const std::string& status, const Partes& partes) {
    fake::OnWrite([status, partes](const std::string&) {
        const uint64_t t = fake::NowMs();
        if (!status.empty()) fake::DeliverAt(status, t + 10);
        for (const auto& p : partes)
            fake::DeliverAt(p.second, t + p.first);
        fake::OnWrite(nullptr);
    });
}

bool Existe(const std::string& caminho) {
    return access(caminho.c_str(), F_OK) == 0;
}

std::string Conteudo(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class CapturaTest : public Ecfif32Test {
  protected:
    void SetUp() override {
        Ecfif32Test::SetUp();
        arquivo = ::testing::TempDir() + "ecfif32_captura_" + std::to_string(getpid()) + ".txt";
        std::remove(arquivo.c_str());
    }
    void TearDown() override {
        std::remove(arquivo.c_str());
        Ecfif32Test::TearDown();
    }
    int Le(const char* tipo) {
        inicio = fake::NowMs();
        return LeituraMemFiscal(S(tipo), S("010126"), S("311226"), &arquivo[0]);
    }
    uint64_t Decorrido() const { return fake::NowMs() - inicio; }

    std::string arquivo;
    uint64_t inicio = 0;
};

TEST_F(CapturaTest, ReportUpToTheChunkWithEtx) {
    Abre();
    Impressora("!",
               {{500, "LINHA 1\n"}, {1500, "LINHA 2\n"}, {2500, "FIM\x03ZZ"}, {3000, "DEPOIS"}});
    EXPECT_EQ(33, Le("2"));
    EXPECT_EQ(fake::Hex("!LINHA 1\r\nLINHA 2\r\nFIM\x03ZZ"), fake::Hex(Conteudo(arquivo)));
    // Returns right after the ETX chunk: what follows stays unread.
    EXPECT_LT(Decorrido(), 3000u);
    EXPECT_EQ(6u, fake::InQueue() + fake::Pending());
    EXPECT_EQ(fake::Hex("\x1b"
                        "f16"
                        "2"
                        "010126"
                        "311226"
                        "0000"
                        "0000"
                        "00000"),
              fake::Hex(fake::Writes().at(0)));
}

TEST_F(CapturaTest, ModeThreeCapturesToo) {
    Abre();
    Impressora("!", {{200, "R\x03"}});
    EXPECT_EQ(33, LeituraMemFiscal(S("3"), S("1"), S("20"), &arquivo[0]));
    EXPECT_EQ("!R\x03", Conteudo(arquivo));
    EXPECT_EQ(fake::Hex("\x1b"
                        "f16"
                        "3"
                        "000000"
                        "000000"
                        "   1"
                        "  20"
                        "00000"),
              fake::Hex(fake::Writes().at(0)));
}

TEST_F(CapturaTest, BytesAreStoredAsSentButLfBecomesCrLf) {
    struct {
        const char* nome;
        std::string status;
        Partes partes;
        std::string arquivo;
    } casos[] = {
        {"LF and CR LF", "\n", {{300, "A\nB\r\nC\n\x03"}}, "\r\nA\r\nB\r\r\nC\r\n\x03"},
        {"percent and backslash", "!", {{300, "100% \\x\\ %s %d\x03"}}, "!100% \\x\\ %s %d\x03"},
        {"NUL cuts its chunk",
         "!",
         {{300, std::string("AB\0CD\x03", 6)}, {1300, "EF\x03"}},
         "!ABEF\x03"},
        {"high bytes", "!", {{300, "\xC7\xE3\xFF\x03"}}, "!\xC7\xE3\xFF\x03"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        ZeraBiblioteca();
        Abre();
        Impressora(c.status, c.partes);
        EXPECT_EQ(33, Le("2"));
        EXPECT_EQ(fake::Hex(c.arquivo), fake::Hex(Conteudo(arquivo)));
    }
}

TEST_F(CapturaTest, ChunksOfAtMost511Bytes) {
    Abre();
    std::string relatorio;
    for (int i = 0; i < 1300; i++)
        relatorio += (char)('a' + i % 26);
    relatorio += "\x03";
    Impressora("!", {{300, relatorio}});
    EXPECT_EQ(33, Le("2"));
    EXPECT_EQ("!" + relatorio, Conteudo(arquivo));
    std::vector<long long> pedidos;
    for (const auto& c : fake::Calls())
        if (c.fn == "ReadFile") pedidos.push_back(c.args[0]);
    EXPECT_EQ((std::vector<long long>{1, 511, 511, 511}), pedidos);
}

// Without ETX the capture ends when the whole-second clock has moved more
// than 5 s past the last time bytes were found: a gap of exactly 5 s never
// ends it, one of 6 s always does, wherever the second boundary falls.
TEST_F(CapturaTest, IdleEndByTheWholeSecondClock) {
    struct {
        uint64_t fase;
        uint64_t intervalo;
        bool segueLendo;
    } casos[] = {
        {0, 5000, true},  {1, 5000, true},  {999, 5000, true},  {500, 5000, true},
        {0, 6000, false}, {1, 6000, false}, {999, 6000, false}, {500, 6000, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(testing::Message() << "phase " << c.fase << " gap " << c.intervalo);
        ZeraBiblioteca();
        fake::SetWallPhaseMs(c.fase);
        Abre();
        Impressora("!", {{1000, "A"}, {4000, "B"}, {4000 + c.intervalo, "C"}});
        EXPECT_EQ(33, Le("2"));
        EXPECT_EQ(c.segueLendo ? "!ABC" : "!AB", Conteudo(arquivo));
        // From the last bytes found to the end: more than 5 s, at most 6 s
        // (plus one poll).
        const uint64_t ultimo = inicio + (c.segueLendo ? 4000 + c.intervalo : 4000);
        const uint64_t silencio = fake::NowMs() - ultimo;
        EXPECT_GT(silencio, 5000u);
        EXPECT_LE(silencio, 6010u);
    }
}

TEST_F(CapturaTest, EveryChunkRestartsTheIdleCount) {
    Abre();
    Partes partes;
    std::string esperado = "!";
    for (int i = 0; i < 8; i++) {
        const std::string parte = "P" + std::to_string(i) + "\n";
        partes.push_back({(uint64_t)(i + 1) * 4000, parte});
        esperado += "P" + std::to_string(i) + "\r\n";
    }
    Impressora("!", partes);
    EXPECT_EQ(33, Le("2"));
    EXPECT_EQ(esperado, Conteudo(arquivo));
    EXPECT_GT(Decorrido(), 37000u);
}

// A printer that keeps sending without ever ending its report: the capture
// ends at its bound (3 hours, or 8 MiB received), the file keeps what came,
// and the call reports the report as not arrived whole.
TEST_F(CapturaTest, APrinterThatNeverEndsItsReportIsCutAtTheBound) {
    const uint64_t kHoraMs = 3600u * 1000u;
    const size_t kMiB = 1024u * 1024u;
    struct Caso {
        const char* nome;
        uint64_t passoMs; // one part every passoMs after the first, at 100 ms
        std::string parte;
        size_t partes;
        uint64_t minMs, maxMs;     // how long the capture lasts
        size_t minBytes, maxBytes; // what the file holds (the status byte too)
    } casos[] = {
        // A byte every 90 ms keeps every read busy until its 511 bytes.
        {"a trickle for longer than 3 hours", 90, "t", (size_t)(3 * kHoraMs + 10 * 60000) / 90,
         3 * kHoraMs, 3 * kHoraMs + 62000, 1 + (3 * kHoraMs - 100) / 90 - 511,
         1 + (3 * kHoraMs + 62000) / 90},
        {"a flood of more than 8 MiB", 10, std::string(511, 'f'), 8 * kMiB / 511 + 20, 0, kHoraMs,
         1 + 8 * kMiB, 1 + 8 * kMiB + 511},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        ZeraBiblioteca();
        std::remove(arquivo.c_str());
        Abre();
        Partes partes;
        partes.reserve(c.partes);
        for (size_t i = 0; i < c.partes; i++)
            partes.push_back({100 + i * c.passoMs, c.parte});
        Impressora("!", partes);
        EXPECT_EQ(ECFIF32_TIMEOUT, Le("2"));
        EXPECT_GE(Decorrido(), c.minMs);
        EXPECT_LE(Decorrido(), c.maxMs);
        const std::string feito = Conteudo(arquivo);
        EXPECT_GE(feito.size(), c.minBytes);
        EXPECT_LE(feito.size(), c.maxBytes);
        EXPECT_EQ('!', feito.empty() ? 0 : feito[0]);
        EXPECT_GT(fake::InQueue() + fake::Pending(), 0u) << "the printer was still sending";
    }
}

TEST_F(CapturaTest, IdleLineIsWaitedOnNotSpun) {
    Abre();
    Impressora("!", {});
    EXPECT_EQ(33, Le("2"));
    // Every poll of the queue is followed by a blocking wait of a few ms.
    int esperas = fake::CountCalls("PlatWaitInput");
    EXPECT_GT(esperas, 0);
    EXPECT_LE(fake::CountCalls("ClearCommError"), esperas + 5);
    for (const auto& c : fake::Calls())
        if (c.fn == "PlatWaitInput") {
            ASSERT_LE(c.args[0], 20) << "a wait longer than a few ms";
        }
}

// A device whose reads keep failing while its queue reports bytes: a read
// that brings nothing is no sign of life, so the capture still ends at the
// idle limit, and it pauses between such reads instead of spinning.
TEST_F(CapturaTest, ReadsThatKeepFailingEndAtTheIdleLimitWithoutSpinning) {
    Abre();
    Impressora("!", {{300, "RELATORIO\x03"}});
    fake::FailNext("ReadFile", 20000); // the status read fails too
    EXPECT_EQ(33, Le("2"));
    EXPECT_EQ("\x1b", Conteudo(arquivo));
    EXPECT_GT(Decorrido(), 5000u);
    EXPECT_LE(Decorrido(), 6010u);
    bool esperou = true;
    for (const auto& c : fake::Calls()) {
        if (c.fn == "ReadFile") {
            ASSERT_TRUE(esperou) << "two reads without a pause between them";
            esperou = false;
        } else if (c.fn == "PlatWaitInput" || c.fn == "PlatSleepMs") {
            esperou = true;
        }
    }
}

TEST_F(CapturaTest, ClosedPortGivesAOneByteFileAfterTheIdleLimit) {
    EXPECT_EQ(33, Le("2"));
    EXPECT_EQ(std::string(1, '\0'), Conteudo(arquivo));
    EXPECT_GT(Decorrido(), 5000u);
    EXPECT_LE(Decorrido(), 6010u);
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
}

TEST_F(CapturaTest, NoStatusByteStillCapturesFromTheFrame) {
    Abre();
    EXPECT_EQ(33, Le("3"));
    EXPECT_EQ("\x1b", Conteudo(arquivo)) << "byte 0 is the frame's ESC";
    EXPECT_GE(Decorrido(), 240100u + 5000u);
}

TEST_F(CapturaTest, ExistingFileIsEmptied) {
    {
        std::ofstream f(arquivo, std::ios::binary);
        f << std::string(2000, 'V');
    }
    Abre();
    Impressora("!", {{300, "NOVO\x03"}});
    EXPECT_EQ(33, Le("2"));
    EXPECT_EQ("!NOVO\x03", Conteudo(arquivo));
}

TEST_F(CapturaTest, UncreatableFileGives20AfterTheExchange) {
    Abre();
    Impressora("!", {{300, "RELATORIO\x03"}});
    char caminho[] = "/nonexistent-ecfif32-dir/sub/mf.txt";
    EXPECT_EQ(20, LeituraMemFiscal(S("2"), S("010126"), S("311226"), caminho));
    EXPECT_EQ(1u, fake::Writes().size());
    fake::Advance(1000);
    EXPECT_EQ(10u, fake::InQueue()) << "the report stays in the receive queue";

    ZeraBiblioteca();
    Abre();
    Impressora("!", {});
    EXPECT_EQ(20, LeituraMemFiscal(S("3"), S("1"), S("2"), nullptr));
    EXPECT_EQ(1u, fake::Writes().size());
}

TEST_F(CapturaTest, OtherModesReturnTheExchangeResultAndTouchNoFile) {
    for (const char* tipo : {"0", "1", "4", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(tipo ? tipo : "(null)");
        ZeraBiblioteca();
        Abre();
        Impressora("A", {{300, "RELATORIO\x03"}});
        EXPECT_EQ('A', LeituraMemFiscal(const_cast<char*>(tipo), S("1"), S("2"), &arquivo[0]));
        EXPECT_FALSE(Existe(arquivo));
        EXPECT_EQ(1, fake::CountCalls("ReadFile"));
    }
    ZeraBiblioteca();
    EXPECT_EQ(2, LeituraMemFiscal(S("1"), S("1"), S("2"), &arquivo[0]));
    EXPECT_FALSE(Existe(arquivo));
}

} // namespace
