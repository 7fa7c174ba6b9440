// ImprimeCheque: the layout file, its filtered copy, the position parsers and
// the 108-byte frame of code "29".
#include <climits>
#include <vector>

#include "cheque.h"
#include "cheque_form_fixture.h"

namespace {

using teste::Existe;
using teste::LeArquivo;

// Positions of kBom, frame offsets 4 to 29: Valor, Extenso, Favorecido,
// Cidade, Data.
const char kPos[] = "5002"
                    "12070308"
                    "1005"
                    "3011"
                    "050914";

// A section with the given values; a null value leaves its key out.
std::string Secao(const char* banco, const char* fav, const char* ext, const char* val,
                  const char* data, const char* cid) {
    // Builds "[banco]" followed by one key=value line per non-null value, always in the order
    // Favorecido, Extenso, Valor, Data, Cidade. For example, Secao("001","10,5",nullptr,...)
    // yields "[001]\nFavorecido=10,5\n". banco itself must not be null.
    std::string s = std::string("[") + banco + "]\n";
    auto chave = [&](const char* k, const char* v) {
        if (v) s += std::string(k) + "=" + v + "\n";
    };
    chave("Favorecido", fav);
    chave("Extenso", ext);
    chave("Valor", val);
    chave("Data", data);
    chave("Cidade", cid);
    return s;
}

// The well-formed layout from which kPos follows, two digits per number: Valor 50,2 gives "5002",
// Extenso 12,7,3,8 gives "12070308", Favorecido 10,5 gives "1005", Cidade 30,11 gives "3011" and
// Data 5,9,14 gives "050914".
const std::string kBom = Secao("001", "10,5", "12,7,3,8", "50,2", "5,9,14", "30,11");

// A field of exactly w bytes: the text is cut to w and padded with NUL bytes, and a null pointer
// counts as empty. For example, Campo("SAO PAULO", 20) is the 9 letters followed by 11 NULs.
std::string Campo(const char* s, size_t w) {
    std::string v = s ? s : "";
    v = v.substr(0, std::min(v.size(), w));
    return v + std::string(w - v.size(), '\0');
}

// Default texts passed to ImprimeCheque by most tests. The spacing 7 appears in the frame as
// "007".
struct Textos {
    const char* valor = "1234,56";
    const char* favorecido = "FULANO DE TAL";
    const char* cidade = "SAO PAULO";
    const char* data = "010203";
    int espacamento = 7;
};

// The frame as the printer must receive it. The trailer is not written, so
// it keeps the fixture's 0xEE pattern.
std::string Quadro(const std::string& posicoes, const std::string& montante, const std::string& esp,
                   const Textos& t = Textos()) {
    // Bytes: 4 (ESC "f29") + 26 position digits + 14 amount + 30 + 20 + 6 text + 3 spacing + 5
    // trailer = 108, the size that QuadroEnviado requires.
    return std::string("\x1b"
                       "f29") +
           posicoes + montante + Campo(t.favorecido, 30) + Campo(t.cidade, 20) + Campo(t.data, 6) +
           esp + std::string(5, '\xEE');
}

class Cheque : public teste::Base {
  protected:
    void SetUp() override {
        teste::Base::SetUp();
        // The copy is expected in run_ because Base points XDG_RUNTIME_DIR there. Tests that unset
        // the variable build their own path.
        temp_ = run_ + "/chqlay.ini";
    }

    // Rewrites raiz_/layout.ini on every call and passes it to ImprimeCheque. The casts are needed
    // because the export takes non-const char pointers.
    int Imprime(const std::string& layout, const char* banco = "001", Textos t = Textos()) {
        std::string nome = Arquivo("layout.ini", layout);
        return ImprimeCheque(&nome[0], (char*)t.valor, (char*)t.favorecido, (char*)t.cidade,
                             (char*)t.data, (char*)banco, t.espacamento);
    }

    // After a layout failure: nothing sent, and the command buffer untouched.
    void NadaEnviado() {
        // Bytes 2 to 107 of dll_Buffer must still hold the 0xEE pattern, so a failing layout must
        // not have started filling the frame. Bytes 0 and 1 are not checked.
        EXPECT_EQ("", fake::Hex(fake::Written()));
        EXPECT_EQ(std::string(106, '\xEE'), std::string(dll_Buffer + 2, 106));
    }

    // Exactly one 108-byte frame must have been written. Comparing hex dumps makes a mismatch
    // readable in the failure message.
    void QuadroEnviado(const std::string& esperado) {
        std::string enviado = fake::Written();
        EXPECT_EQ(108u, enviado.size());
        EXPECT_EQ(fake::Hex(esperado), fake::Hex(enviado));
    }

    std::string temp_;
};

// ---- the layout file and its filtered copy ----

struct CasoLayout {
    const char* nome;
    std::string layout;
    const char* banco;
    int resultado;
};

// Each row holds a label, the layout text, the bank section asked for, and the code ImprimeCheque
// must return, where 0 means the frame was sent.
std::vector<CasoLayout> CasosLayout() {
    // kBom without its Cidade line, used to show that an absent key gives 17.
    std::string semCidade = Secao("001", "10,5", "12,7,3,8", "50,2", "5,9,14", nullptr);
    return {
        {"WellFormed", kBom, "001", 0},
        {"SectionAmongOthers",
         Secao("237", "1,1", "1,1,1,1", "1,1", "1,1,1", "1,1") + kBom +
             Secao("341", "2,2", "2,2,2,2", "2,2", "2,2,2", "2,2"),
         "001", 0},
        {"CrLfLineEnds",
         "[001]\r\nFavorecido=10,5\r\nExtenso=12,7,3,8\r\nValor=50,2\r\nData=5,9,14\r\n"
         "Cidade=30,11\r\n",
         "001", 0},
        {"BlanksBeforeSectionHeader", "   " + kBom, "001", 0},
        {"BlanksAroundNumbers",
         Secao("001", " 10 , 5 ", "12, 7 ,3 ,8", "50 ,2", "5,9, 14", "30,11"), "001", 0},
        // "]" before "[" or a "[" without "]": the line is copied unchanged.
        {"CloseBeforeOpenKeepsLine",
         Secao("001", "10,5", "12,7,3,8", "50,2", "5,9,14", "30,11 ]x[y"), "001", 0},
        {"OpenWithoutCloseKeepsLine",
         Secao("001", "10,5", "12,7,3,8", "50,2 [nota", "5,9,14", "30,11"), "001", 0},
        // A bracketed remark turns its key line into a section header.
        {"RemarkOnFirstKeyLeavesNoKeys",
         Secao("001", "10,5 [obs]", "12,7,3,8", "50,2", "5,9,14", "30,11"), "001", 11},
        {"RemarkOnLastKeyLosesIt",
         Secao("001", "10,5", "12,7,3,8", "50,2", "5,9,14", "30,11 [obs]"), "001", 17},
        {"MissingSection", kBom, "999", 11},
        {"SectionWithoutKeys",
         "[001]\n" + Secao("002", "10,5", "12,7,3,8", "50,2", "5,9,14", "30,11"), "001", 11},
        {"NullBank", kBom, nullptr, 11},
        {"EmptyFile", "", "001", 11},
        {"ValueXX", Secao("001", "10,5", "12,7,3,8", "XX", "5,9,14", "30,11"), "001", 17},
        {"MissingKey", semCidade, "001", 17},
        {"FirstFailingKeyDecides", Secao("001", "10", "12,7,3,8", "50,2", "5,9,14", nullptr), "001",
         14},
    };
}

TEST_F(Cheque, LayoutFileShapes) {
    // Each row starts from a clean call log and a fresh 0xEE buffer, so leftovers from one row
    // cannot satisfy the next.
    for (const CasoLayout& c : CasosLayout()) {
        SCOPED_TRACE(c.nome);
        fake::ClearCalls();
        memset(dll_Buffer, 0xEE, sizeof dll_Buffer);
        EXPECT_EQ(c.resultado, Imprime(c.layout, c.banco));
        if (c.resultado == 0) {
            QuadroEnviado(Quadro(kPos, "       1234,56", "007"));
            EXPECT_FALSE(Existe(temp_)) << "the temporary copy outlives a parsed layout";
        } else {
            NadaEnviado();
        }
    }
}

// Each key's own code when its value is malformed or out of range. The
// other keys are well formed, so the code names the culprit.
TEST_F(Cheque, MalformedKeyGivesItsCode) {
    // Each row puts one bad value into an otherwise good section. The codes are Valor 12, Extenso
    // 13, Favorecido 14, Cidade 15 and Data 16. 100 and 140 need three digits, 2147483648 is above
    // INT_MAX, and a 20-digit run does not fit the parser at all.
    struct Caso {
        const char* chave;
        const char* valor;
        int resultado;
    };
    const Caso casos[] = {
        {"Favorecido", "10", 14},
        {"Favorecido", "", 14},
        {"Favorecido", "10,,5", 14},
        {"Favorecido", "10,5,", 14},
        {"Favorecido", "100,5", 14}, // does not fit two characters
        {"Extenso", "12,7,3", 13},
        {"Extenso", "12,7,3,8,1", 13},
        {"Valor", "50", 12},
        {"Valor", "50,2,1", 12},
        {"Valor", "00000000000000000050,2", 12}, // a 20-digit run
        {"Data", "5,9", 16},
        {"Data", "5,9,140", 16},
        {"Data", "5,9,99999999999999999999", 16},
        {"Cidade", "30", 15},
        {"Cidade", "30,-", 15},
        {"Cidade", "2147483648,1", 15},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::string(c.chave) + "=" + c.valor);
        // Good values in key order, with the key names at the same indexes, so only the named key
        // changes.
        const char* v[5] = {"10,5", "12,7,3,8", "50,2", "5,9,14", "30,11"};
        const char* nomes[5] = {"Favorecido", "Extenso", "Valor", "Data", "Cidade"};
        for (int i = 0; i < 5; i++)
            if (strcmp(nomes[i], c.chave) == 0) v[i] = c.valor;
        fake::ClearCalls();
        memset(dll_Buffer, 0xEE, sizeof dll_Buffer);
        EXPECT_EQ(c.resultado, Imprime(Secao("001", v[0], v[1], v[2], v[3], v[4])));
        NadaEnviado();
        // A parsed layout removes temp_, but a parse failure leaves it on disk.
        EXPECT_TRUE(Existe(temp_)) << "a failed parse leaves the copy on disk";
    }
}

// Traced values: "-1" reads as 1 because the parser skips the sign, "1 2" reads as 2 because the
// later digit run replaces the earlier one, and 0 and 99 are both accepted at the ends of the
// range.
TEST_F(Cheque, PositionsAreTwoDigitsFromZeroToNinetyNine) {
    // A 19-digit run still fits the parser's buffer; its value is what counts.
    EXPECT_EQ(
        0, Imprime(Secao("001", "0,99", "-1,2,3,4", "0000000000000000050,2", "5,9,14", "1 2,3")));
    QuadroEnviado(Quadro("5002"
                         "01020304"
                         "0099"
                         "0203"
                         "050914",
                         "       1234,56", "007"));
}

// The copy keeps the line structure and applies the bracket rule to each
// piece of at most 119 characters.
TEST_F(Cheque, FilteredCopyOfTheLayout) {
    // The line has 121 'x', then "[a]", then one 'x'. With pieces of at most 119 characters, the
    // first piece is 119 'x' and the second is "xx[a]x", so "[a]" falls in the second piece.
    std::string longa(125, 'x');
    longa.replace(121, 3, "[a]"); // the "[a]" falls in the line's second piece
    std::string layout = "  [001]  \n"
                         "Favorecido=10,5\n"
                         "; ]nota[\n"
                         "Extenso=12,7,3,8 [obs] fim\n"
                         "Valor=50,2 [sem fecho\n" +
                         longa + "\n" + "sem fim de linha [z]";
    // Expected copy: blanks before "[001]" are dropped but those after it are kept. "; ]nota["
    // stays whole because "]" comes first, and the Extenso line is cut to "[obs] fim". "[sem
    // fecho" has no "]", so the Valor line stays. The second long piece keeps "[a]x", and the last
    // line gains no newline.
    std::string copia = "[001]  \n"
                        "Favorecido=10,5\n"
                        "; ]nota[\n"
                        "[obs] fim\n"
                        "Valor=50,2 [sem fecho\n" +
                        std::string(119, 'x') + "[a]x\n" + "[z]";
    // Because of "[obs]", section 001 keeps only Favorecido, and the result is 17 as for the
    // absent-key rows above.
    EXPECT_EQ(17, Imprime(layout));
    // The copy can be read here only because a failed parse leaves it on disk.
    EXPECT_EQ(copia, LeArquivo(temp_));
}

// ---- the texts and the spacing ----

TEST_F(Cheque, TextFieldsAndSpacing) {
    // Each row gives the texts, the expected right-aligned 14-byte amount, and the three spacing
    // characters.
    struct Caso {
        const char* nome;
        Textos t;
        const char* montante;
        const char* esp;
    };
    // Builds Textos that differ from the defaults only in amount and spacing.
    auto textos = [](const char* valor, int esp) {
        Textos t;
        t.valor = valor;
        t.espacamento = esp;
        return t;
    };
    Textos longos;
    longos.favorecido = "FAVORECIDO COM MAIS DE TRINTA CARACTERES";
    longos.cidade = "CIDADE COM MAIS DE VINTE";
    longos.data = "01021999";
    Textos nulos;
    nulos.valor = nullptr;
    nulos.favorecido = nullptr;
    nulos.cidade = nullptr;
    nulos.data = nullptr;
    // The amount is padded on the left to 14 characters, or cut to its first 14. The spacing is a
    // zero-padded number cut to three characters: -5 gives "-05", 1234 gives "123", INT_MAX gives
    // "214" and INT_MIN gives "-21". Long texts keep their first 30, 20 and 6 characters, and null
    // texts give all-NUL fields and a blank amount.
    const Caso casos[] = {
        {"SixCharacterAmount", textos("123456", 7), "        123456", "007"},
        {"TwentyCharacterAmount", textos("12345678901234567890", 7), "12345678901234", "007"},
        {"EmptyAmount", textos("", 7), "              ", "007"},
        {"NegativeSpacing", textos("1,00", -5), "          1,00", "-05"},
        {"ZeroSpacing", textos("1,00", 0), "          1,00", "000"},
        {"FourDigitSpacing", textos("1,00", 1234), "          1,00", "123"},
        {"LargestSpacing", textos("1,00", INT_MAX), "          1,00", "214"},
        {"SmallestSpacing", textos("1,00", INT_MIN), "          1,00", "-21"},
        {"LongTextsAreCut", longos, "       1234,56", "007"},
        {"NullTextsAreEmpty", nulos, "              ", "007"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        fake::ClearCalls();
        memset(dll_Buffer, 0xEE, sizeof dll_Buffer);
        // Every row uses kBom, so the positions part of the frame is always kPos.
        EXPECT_EQ(0, Imprime(kBom, "001", c.t));
        QuadroEnviado(Quadro(kPos, c.montante, c.esp, c.t));
    }
}

// ---- files ----

TEST_F(Cheque, LayoutFileThatCannotBeOpened) {
    // A path that does not exist and a null path both give 18, send nothing, and create no copy.
    std::string ausente = raiz_ + "/nao-existe.ini";
    EXPECT_EQ(18, ImprimeCheque(&ausente[0], (char*)"1,00", (char*)"A", (char*)"B", (char*)"010203",
                                (char*)"001", 7));
    EXPECT_EQ(18, ImprimeCheque(nullptr, (char*)"1,00", (char*)"A", (char*)"B", (char*)"010203",
                                (char*)"001", 7));
    NadaEnviado();
    EXPECT_FALSE(Existe(temp_)) << "no copy without a layout file";
}

TEST_F(Cheque, ReadOnlyLayoutFile) {
    // Permission bits do not stop root, so the test is skipped there. Otherwise a 0444 layout
    // gives 18, like one that cannot be opened at all.
    if (Root()) GTEST_SKIP() << "running as root: a read-only mode does not stop root writing";
    std::string nome = Arquivo("layout.ini", kBom, 0444);
    EXPECT_EQ(18, ImprimeCheque(&nome[0], (char*)"1,00", (char*)"A", (char*)"B", (char*)"010203",
                                (char*)"001", 7));
    NadaEnviado();
}

TEST_F(Cheque, LayoutReadErrorIsNotAMissingSection) {
    // Reading a process's memory at offset 0 fails with EIO.
    FILE* f = fopen("/proc/self/mem", "r+");
    if (!f) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
    fclose(f);
    // The open succeeds but the first read fails. The result must be 18, not the 11 that a
    // readable file without the section gives.
    EXPECT_EQ(18, ImprimeCheque((char*)"/proc/self/mem", (char*)"1,00", (char*)"A", (char*)"B",
                                (char*)"010203", (char*)"001", 7));
    NadaEnviado();
}

// A layout without end (a device, a runaway file) is refused with 18 once
// a megabyte has been read, instead of copying for ever or filling the disk.
TEST_F(Cheque, EndlessLayoutIsRefused) {
    // 1 MiB plus 200 NUL bytes is just over the limit described above. /dev/zero, where it can be
    // opened, never reaches end of file.
    std::string nome = Arquivo("enorme.ini", std::string((1 << 20) + 200, '\0'));
    EXPECT_EQ(18, ImprimeCheque(&nome[0], (char*)"1,00", (char*)"A", (char*)"B", (char*)"010203",
                                (char*)"001", 7));
    FILE* zero = fopen("/dev/zero", "r+");
    if (zero) {
        fclose(zero);
        EXPECT_EQ(18, ImprimeCheque((char*)"/dev/zero", (char*)"1,00", (char*)"A", (char*)"B",
                                    (char*)"010203", (char*)"001", 7));
    }
    NadaEnviado();
}

TEST_F(Cheque, LongLayoutFileName) {
    // A 120-character directory plus a 150-character name gives a path of over 270 characters,
    // which must still parse and print normally.
    std::string dir = raiz_ + "/" + std::string(120, 'd');
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::string nome = Arquivo(std::string(120, 'd') + "/" + std::string(150, 'n') + ".ini", kBom);
    ASSERT_GT(nome.size(), 270u);
    EXPECT_EQ(0, ImprimeCheque(&nome[0], (char*)"1234,56", (char*)"FULANO DE TAL",
                               (char*)"SAO PAULO", (char*)"010203", (char*)"001", 7));
    QuadroEnviado(Quadro(kPos, "       1234,56", "007"));
}

TEST_F(Cheque, PlantedSymlinkIsNotFollowed) {
    std::string alvo = Arquivo("alvo.txt", "do not touch\n");
    // The link sits exactly where the copy will be written. The call gives 18 and the link's
    // target keeps its contents.
    ASSERT_EQ(0, symlink(alvo.c_str(), temp_.c_str()));
    EXPECT_EQ(18, Imprime(kBom));
    EXPECT_EQ("do not touch\n", LeArquivo(alvo));
    NadaEnviado();
}

// Without XDG_RUNTIME_DIR the copy goes into TMPDIR/ecf-<euid>, which is created with mode 0700.
// After a success the copy is gone.
TEST_F(Cheque, CopyGoesToTmpdirWithoutRuntimeDir) {
    xdg_.Apaga();
    std::string privado = tmp_ + "/ecf-" + std::to_string(geteuid());
    std::string temp = privado + "/chqlay.ini";
    EXPECT_EQ(0, Imprime(kBom));
    QuadroEnviado(Quadro(kPos, "       1234,56", "007"));
    struct stat st;
    ASSERT_EQ(0, lstat(privado.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_FALSE(Existe(temp));

    // A second call with no Cidade fails with 17 and leaves the copy behind, so its mode can be
    // seen to be 0600.
    fake::ClearCalls();
    EXPECT_EQ(17, Imprime(Secao("001", "10,5", "12,7,3,8", "50,2", "5,9,14", nullptr)));
    ASSERT_EQ(0, lstat(temp.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// The private directory is a symlink to a directory of our own. The call gives 18 and nothing is
// written through the link.
TEST_F(Cheque, UnsafeTemporaryDirectoryGives18) {
    xdg_.Apaga();
    std::string privado = tmp_ + "/ecf-" + std::to_string(geteuid());
    std::string outro = raiz_ + "/outro";
    ASSERT_EQ(0, mkdir(outro.c_str(), 0700));
    ASSERT_EQ(0, symlink(outro.c_str(), privado.c_str()));
    EXPECT_EQ(18, Imprime(kBom));
    EXPECT_FALSE(Existe(outro + "/chqlay.ini"));
    NadaEnviado();
}

// ---- the exchange ----

TEST_F(Cheque, ReturnsTheStatusByteAfterFifteenSecondsAtMost) {
    // The first reply byte is the status, returned as a signed char, so 0xFF gives -1.
    fake::ReplyWith("\xFF");
    EXPECT_EQ(-1, Imprime(kBom));

    // The reply is delayed 16000 ms, past the 15-second limit, so the call returns 6.
    fake::ReplyWith(std::string(1, '\0'), 16000);
    EXPECT_EQ(6, Imprime(kBom));
}

TEST_F(Cheque, PortClosedAfterAGoodLayout) {
    // With the port closed, a good layout gives 9. The copy is still removed and nothing is
    // written.
    FinalizaImpressora();
    fake::ClearCalls();
    EXPECT_EQ(9, Imprime(kBom));
    EXPECT_EQ("", fake::Hex(fake::Written()));
    EXPECT_FALSE(Existe(temp_));
}

// ---- the parsers ----

TEST(ChequeParsers, NumberLists) {
    // n selects sscanf2, sscanf3 or sscanf4. ok is the expected return value, and v is compared
    // only when ok is 1.
    struct Caso {
        const char* texto;
        int n;
        int ok;
        std::vector<int> v;
    };
    // Traced rules: blanks around numbers are skipped, a "-" is ignored so "-4" reads 4, and a
    // later blank-separated run replaces the earlier one. Empty, missing or extra fields fail. A
    // 19-digit run above INT_MAX gives INT_MAX, while 20 digits fail.
    const Caso casos[] = {
        {"10,5", 2, 1, {10, 5}},
        {" 10 , 5 ", 2, 1, {10, 5}},
        {"10,,5", 2, 0, {}},
        {"10,5,", 2, 0, {}},
        {"1 2,3", 2, 1, {2, 3}}, // a later run replaces the earlier one
        {"-4,7", 2, 1, {4, 7}},
        {"100,5", 2, 1, {100, 5}}, // range is the command's business
        {"10", 2, 0, {}},
        {",5", 2, 0, {}},
        {"", 2, 0, {}},
        {"a,b", 2, 0, {}},
        {"5,9,14", 3, 1, {5, 9, 14}},
        {"5,,14", 3, 0, {}},
        {"12,7,3,8", 4, 1, {12, 7, 3, 8}},
        {"12,7,3", 4, 0, {}},
        {"12,7,3,8,1", 4, 0, {}},
        {"9999999999999999999,1", 2, 1, {INT_MAX, 1}}, // 19 digits fit
        {"99999999999999999999,1", 2, 0, {}},          // 20 do not
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.texto);
        // Only the first n slots are compared, so slot 4 staying 0 in the two- and three-value
        // rows is never checked.
        int v[4] = {0, 0, 0, 0};
        int r = c.n == 2   ? sscanf2(c.texto, &v[0], &v[1])
                : c.n == 3 ? sscanf3(c.texto, &v[0], &v[1], &v[2])
                           : sscanf4(c.texto, &v[0], &v[1], &v[2], &v[3]);
        EXPECT_EQ(c.ok, r);
        if (c.ok) {
            EXPECT_EQ(c.v, std::vector<int>(v, v + c.n));
        }
    }
}

// A failed parse keeps what it did read: a gets 7, and b shows the -1 every slot holds before
// parsing.
TEST(ChequeParsers, SlotsStartAtMinusOne) {
    int a = 0, b = 0;
    EXPECT_EQ(0, sscanf2("7", &a, &b));
    EXPECT_EQ(7, a);
    EXPECT_EQ(-1, b);
}

} // namespace
