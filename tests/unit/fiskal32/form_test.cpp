// ConfiguraCamposNF: the form file's text rules and the frame of code "48".
#include "cheque_form_fixture.h"

namespace {

// The frame for a converted text: ESC f "48", the text, spaces up to 2048
// bytes of body, and a CR.
std::string Quadro(const std::string& texto) {
    std::string q = std::string("\x1b"
                                "f48") +
                    texto;
    if (texto.size() < 2048) q += std::string(2048 - texto.size(), ' ');
    return q + "\r";
}

// `n` bytes of text in lines of 80 characters, as the file holds them (LF)
// and as they are sent (CR).
std::string Linhas(size_t n, char fim) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += i % 81 == 80 ? fim : (char)('a' + i % 26);
    return s;
}

// A line whose characters show where it was cut.
std::string Alfabeto(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)('a' + i % 26);
    return s;
}

class Formulario : public teste::Base {
  protected:
    int Envia(const std::string& conteudo) {
        std::string nome = Arquivo("form.txt", conteudo);
        return ConfiguraCamposNF(&nome[0]);
    }
};

TEST_F(Formulario, TextRules) {
    std::string comNul = Alfabeto(450);
    comNul[250] = '\0';
    std::string crs = std::string(150, 'a') + std::string(60, '\r') + std::string(40, 'b') +
                      std::string(1, '\0') + std::string(20, 'c') + "\n";
    std::string crlf2048;
    std::string texto2048; // 64 lines of 31 characters and CRLF: 2048 bytes once converted
    for (int i = 0; i < 64; i++) {
        crlf2048 += std::string(31, 'a') + "\r\n";
        texto2048 += std::string(31, 'a') + "\r";
    }
    struct Caso {
        const char* nome;
        std::string arquivo;
        std::string texto;
    };
    const Caso casos[] = {
        {"Empty", "", ""},
        {"TwoLinesOfTen", "abcdefghij\n0123456789\n", "abcdefghij\r0123456789\r"},
        {"CrLfLineEnds", "abcdefghij\r\n0123456789\r\n", "abcdefghij\r0123456789\r"},
        {"LastLineWithoutLineEnd", "abc\ndef", "abc\rdef"},
        {"CrOnlyLineEndsMakeOneLine", "abc\rdef\rghi\r", "abcdefghi"},
        {"NulCutsItsPiece", std::string("abc\0def\nghi\n", 12), "abcghi\r"},
        {"LongLineIsSentWhole", Alfabeto(450) + "\n", Alfabeto(450) + "\r"},
        // Pieces of 199 characters: the NUL at 250 cuts the second piece
        // (199 to 397), and the third piece is sent again.
        {"NulInTheSecondPieceOfALongLine", comNul + "\n",
         Alfabeto(250) + Alfabeto(450).substr(398) + "\r"},
        // Dropped CRs do not count towards the 199 characters of a piece.
        {"CrsDoNotCountInThePiece", crs,
         std::string(150, 'a') + std::string(40, 'b') + std::string(12, 'c') + "\r"},
        {"Byte26EndsTheFile", "abc\ndef\x1aghi\njkl\n", "abc\rdef"},
        {"Exactly2048AfterConversion", crlf2048, texto2048},
        {"2049", std::string(2048, 'a') + "b", std::string(2048, 'a') + "b"},
        {"3067BytesFillTheLink", Linhas(3067, '\n'), Linhas(3067, '\r')},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        fake::ClearCalls();
        EXPECT_EQ(0, Envia(c.arquivo));
        std::string esperado = Quadro(c.texto);
        std::string enviado = fake::Written();
        EXPECT_EQ(std::max<size_t>(2053, c.texto.size() + 5), enviado.size());
        EXPECT_EQ(fake::Hex(esperado), fake::Hex(enviado));
    }
}

// Texts the link cannot take, or that do not fit the command buffer: 12 and
// nothing on the wire.
TEST_F(Formulario, TooLongTexts) {
    for (size_t n : {3068u, 4994u, 4995u, 6000u, 20000u}) {
        SCOPED_TRACE(n);
        fake::ClearCalls();
        memset(dll_Buffer, 0xEE, sizeof dll_Buffer);
        EXPECT_EQ(12, Envia(Linhas(n, '\n')));
        EXPECT_EQ(0, fake::CountCalls("WriteFile"));
        if (n == 4994) { // the largest frame fits the buffer with its NUL
            EXPECT_EQ('\r', dll_Buffer[4998]);
            EXPECT_EQ('\0', dll_Buffer[4999]);
        }
    }
}

// Dropped CRs and NUL-cut pieces add nothing to the text, so only a cap on
// the bytes read ends a file without end: 12, nothing sent, and no wait on
// a device that never runs dry.
TEST_F(Formulario, EndlessFilesAreRefused) {
    EXPECT_EQ(12, Envia(std::string((1 << 20) + 200, '\0')));
    EXPECT_EQ(12, Envia(std::string((1 << 20) + 200, '\r')));
    FILE* zero = fopen("/dev/zero", "r+");
    if (zero) {
        fclose(zero);
        EXPECT_EQ(12, ConfiguraCamposNF((char*)"/dev/zero"));
    }
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
    // Below the cap, a file mostly made of CRs is still a form.
    std::string form = std::string(500000, '\r') + "abc\n";
    EXPECT_EQ(0, Envia(form));
    EXPECT_EQ(fake::Hex(Quadro("abc\r")), fake::Hex(fake::Written()));
}

TEST_F(Formulario, FileThatCannotBeOpened) {
    std::string ausente = raiz_ + "/nao-existe.txt";
    memset(dll_Buffer, 0xEE, sizeof dll_Buffer);
    EXPECT_EQ(18, ConfiguraCamposNF(&ausente[0]));
    EXPECT_EQ(fake::Hex(std::string("48\0", 3)), fake::Hex(dll_Buffer + 2, 3));
    EXPECT_EQ(18, ConfiguraCamposNF(nullptr));
    EXPECT_EQ(18, ConfiguraCamposNF(&raiz_[0])) << "a directory";
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
}

TEST_F(Formulario, ReadOnlyFile) {
    if (Root()) GTEST_SKIP() << "running as root: a read-only mode does not stop root writing";
    std::string nome = Arquivo("form.txt", "abc\n", 0444);
    EXPECT_EQ(18, ConfiguraCamposNF(&nome[0]));
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
}

TEST_F(Formulario, ReadErrorSendsNothing) {
    // Reading a process's memory at offset 0 fails with EIO.
    FILE* f = fopen("/proc/self/mem", "r+");
    if (!f) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
    fclose(f);
    EXPECT_EQ(18, ConfiguraCamposNF((char*)"/proc/self/mem"));
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
}

TEST_F(Formulario, WaitsSeventyFiveSecondsForTheReply) {
    fake::ReplyWith("\x41", 74000);
    EXPECT_EQ(0x41, Envia("abc\n"));

    fake::ReplyWith(std::string(1, '\0'), 76000);
    uint64_t inicio = fake::NowMs();
    EXPECT_EQ(6, Envia("abc\n"));
    EXPECT_GE(fake::NowMs() - inicio, 74000u);
}

TEST_F(Formulario, PortClosed) {
    FinalizaImpressora();
    fake::ClearCalls();
    EXPECT_EQ(9, Envia("abc\n"));
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
}

} // namespace
