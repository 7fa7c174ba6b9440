// The command exports: the frame each one puts on the wire and the reply
// length, time-out and flow control of its exchange.
#include <algorithm>
#include <functional>
#include <vector>

#include "ecfif32_fixture.h"

namespace {

// Right-pads fields in the expected frames: text fields are filled with spaces up to their width,
// as in sp(57) after the 9-character description in VendaItem.
std::string sp(size_t n) {
    return std::string(n, ' ');
}
std::string nul(size_t n) {
    return std::string(n, '\0');
}
// A whole frame: ESC 'f', the code, the fields, the trailer.
std::string F(const char* codigo, const std::string& campos) {
    // The header ("\x1b" "f" plus the two-digit code) and the "00000" trailer add 9 bytes to the
    // fields, so F("00", "") is 9 bytes long, which is the L of ImprimeCabecalho and AbreGaveta.
    return std::string("\x1b"
                       "f") +
           codigo + campos + "00000";
}

// One row per command export; FrameAndExchange runs each row once against a freshly opened port.
struct Linha {
    const char* nome;
    std::function<int()> chama;
    std::string frame;
    // Expected size of the single write; every row's L equals the length of its frame, e.g.
    // VendaItem's 100 bytes of fields plus 9 gives 109.
    int L;
    // Byte count asked for by the ReadFile call: 1 for a status-only reply, 22 for
    // LeRegistradores.
    int resposta;
    // In seconds; compared with the SetCommTimeouts argument in milliseconds.
    int timeout;
    // Expected fOutxCtsFlow in the DCB when the frame is written: 0 only for StatusImpressora and
    // LeituraSensor.
    int cts;
};

// Every row expects result 33, the '!' status byte that FrameAndExchange scripts as the reply.
const Linha kTabela[] = {
    {"ImprimeCabecalho", [] { return ImprimeCabecalho(); }, F("00", ""), 9, 1, 15, 1},
    {"VendaItem",
     [] {
         // VendaItem's fields: code 13 and description 66, left-aligned with spaces; quantity 7
         // and price 9, right-aligned; then 2, 2 and 1 bytes.
         return VendaItem(S("7891234567890"), S("ARROZ 5KG"), S("1"), S("1990"), S("T1"), S("UN"),
                          S("0"));
     },
     F("01", "7891234567890"
             "ARROZ 5KG" +
                 sp(57) + sp(6) + "1" + sp(5) +
                 "1990"
                 "T1"
                 "UN"
                 "0"),
     109, 1, 15, 1},
    {"VendaItemCutAndPadded",
     [] {
         // Too-long values keep their leftmost characters: the description is cut to 66, the
         // quantity "123456789" to "1234567" and the price to "123456789". Short ones are padded:
         // "1" becomes " 1", "K" becomes "K ". The empty last argument leaves a single NUL.
         return VendaItem(S("123"),
                          S("DESCRICAO MUITO LONGA QUE PASSA DOS SESSENTA E SEIS "
                            "CARACTERES DO CAMPO XYZ"),
                          S("123456789"), S("1234567890"), S("1"), S("K"), S(""));
     },
     F("01", "123" + sp(10) + "DESCRICAO MUITO LONGA QUE PASSA DOS SESSENTA E SEIS CARACTERES DO " +
                 "1234567" +
                 "123456789"
                 " 1"
                 "K " +
                 nul(1)),
     109, 1, 15, 1},
    {"CancelaItem", [] { return CancelaItem(S("LATA"), S("2")); }, F("02", "LATA" + sp(18) + "  2"),
     34, 1, 15, 1},
    {"DescontoItem", [] { return DescontoItem(S("D"), S("DESCONTO"), S("100")); },
     F("03", "D"
             "DESCONTO" +
                 sp(18) + sp(8) + "100"),
     47, 1, 15, 1},
    {"Pagamento", [] { return Pagamento(S("1"), S("DINHEIRO"), S("5000"), S("0")); },
     F("04", " 1"
             "DINHEIRO" +
                 sp(9) + sp(7) +
                 "5000"
                 "0"),
     40, 1, 20, 1},
    {"FechaCupom", [] { return FechaCupom(S("CAIXA01")); },
     F("05", "0"
             "CAIXA01 "),
     18, 1, 20, 1},
    {"ImprimeLinhaNFiscal", [] { return ImprimeLinhaNFiscal(S("LINHA")); },
     F("06", "LINHA" + sp(475)), 489, 1, 120, 1},
    {"CancelaVenda", [] { return CancelaVenda(S("OPER")); }, F("07", "OPER    "), 17, 1, 20, 1},
    {"CancelaCupom", [] { return CancelaCupom(S("1"), S("OPERADOR9")); },
     F("08", "1"
             "OPERADOR"),
     18, 1, 60, 1},
    {"AcrescSubTotal", [] { return AcrescSubTotal(S("A"), S("ACRESC"), S("250")); },
     F("09", "A"
             "ACRESC    "
             "       250"),
     30, 1, 15, 1},
    {"DescSubTotal", [] { return DescSubTotal(S("D"), S("DESC"), S("12345678901")); },
     F("10", "D"
             "DESC      "
             "1234567890"),
     30, 1, 15, 1},
    {"IniciaXZ", [] { return IniciaXZ(S("X")); }, F("11", "X"), 10, 1, 120, 1},
    {"FinalizaXZ", [] { return FinalizaXZ(S("OP")); }, F("12", "OP      "), 17, 1, 15, 1},
    {"CarregaTabAliq", [] { return CarregaTabAliq(S("1"), S("1800")); },
     F("13", " 1"
             "1800"),
     15, 1, 5, 1},
    {"CarregaCliche",
     [] {
         // Three 48-byte text fields (7 + 41, 8 + 40, 6 + 42), two 3-byte right-aligned numbers,
         // 18 bytes, 15 bytes (11 + 4) and 1 byte: 185 field bytes, 194 in all.
         return CarregaCliche(S("1"), S("MERCADO"), S("RUA A, 1"), S("CIDADE"), S("7"), S("12"),
                              S("12.345.678/0001-90"), S("123.456.789"), S("N"));
     },
     F("15", "1"
             "MERCADO" +
                 sp(41) + "RUA A, 1" + sp(40) + "CIDADE" + sp(42) +
                 "  7"
                 " 12" +
                 "12.345.678/0001-90" + "123.456.789" + sp(4) + "N"),
     194, 1, 15, 1},
    {"LeituraMemFiscalDates",
     [] { return LeituraMemFiscal(S("0"), S("010126"), S("3112"), S("")); },
     F("16", "0"
             "010126"
             "  3112"
             "0000"
             "0000"),
     30, 1, 240, 1},
    {"LeituraMemFiscalReductions",
     [] { return LeituraMemFiscal(S("1"), S("1"), S("12345"), S("")); },
     F("16", "1"
             "000000"
             "000000"
             "   1"
             "1234"),
     30, 1, 240, 1},
    {"LeituraMemFiscalUnknownMode",
     [] { return LeituraMemFiscal(S("9"), S("010126"), S("311226"), S("")); },
     F("16", "9" + nul(20)), 30, 1, 240, 1},
    {"MensagemPromocional", [] { return MensagemPromocional(S("1"), S("ABC")); },
     F("17", "1"
             "ABC" +
                 nul(189)),
     202, 1, 15, 1},
    {"MensagemPromocionalLong",
     [] {
         // 195 characters for a 192-byte text field: the frame keeps the 100 'a's and 92 'b's and
         // drops "ccc". The 1-byte mode brings the fields to 193, and the frame to 202.
         static std::string texto = std::string(100, 'a') + std::string(92, 'b') + "ccc";
         // LeRegistradores receives a writable char*. The static string keeps its buffer alive
         // across runs of the lambda.
         return MensagemPromocional(S("2"), &texto[0]);
     },
     F("17", "2" + std::string(100, 'a') + std::string(92, 'b')), 202, 1, 15, 1},
    {"ProgramaRelogioSet", [] { return ProgramaRelogio(S("0"), S("311226"), S("2359")); },
     F("18", "0"
             "311226"
             "  2359"),
     22, 1, 15, 1},
    {"ProgramaRelogioMode1", [] { return ProgramaRelogio(S("1"), S("311226"), S("235959")); },
     F("18", "1"
             "000000"
             "000000"),
     22, 1, 15, 1},
    {"ProgramaRelogioMode2", [] { return ProgramaRelogio(S("2"), S("311226"), S("235959")); },
     F("18", "2"
             "000000"
             "000000"),
     22, 1, 15, 1},
    {"ProgramaRelogioUnknownMode", [] { return ProgramaRelogio(S("5"), S("311226"), S("235959")); },
     F("18", "5" + nul(12)), 22, 1, 15, 1},
    {"AbreGaveta", [] { return AbreGaveta(); }, F("19", ""), 9, 1, 5, 1},
    {"AvancoLinha", [] { return AvancoLinha(S("5")); },
     F("20", "0"
             "05"),
     12, 1, 15, 1},
    {"StatusImpressora", [] { return StatusImpressora(); }, F("23", ""), 9, 1, 15, 0},
    {"LeRegistradores",
     [] {
         // Large enough for the 22 bytes (21 register bytes and a NUL) that LeRegistradores copies
         // out on status 33.
         static char valor[32];
         return LeRegistradores(S("7"), valor);
     },
     F("24", " 7"), 11, 22, 15, 1},
    {"AutenticaDocumento", [] { return AutenticaDocumento(); }, F("25", ""), 9, 1, 15, 1},
    {"LeituraSensor", [] { return LeituraSensor(S("1")); }, F("27", "1"), 10, 1, 15, 0},
    {"IdentificaComprador",
     [] {
         return IdentificaComprador(S("FULANO DE TAL"), S("F"), S("123.456.789-00"), S("RUA B"),
                                    S("CENTRO"));
     },
     F("34", "FULANO DE TAL" + sp(29) + "F" + "123.456.789-00" + sp(4) + "RUA B" + sp(37) +
                 "CENTRO" + sp(36)),
     154, 1, 15, 1},
    {"CupomStub", [] { return CupomStub(S("OP1")); }, F("35", "OP1     "), 17, 1, 20, 1},
    {"SimboloMoeda", [] { return SimboloMoeda(S("R$")); }, F("37", "R$  "), 13, 1, 15, 1},
    {"Comando39", [] { return Comando39(S("1"), S("CAMPO")); },
     F("39", " 1"
             "CAMPO     "),
     21, 1, 5, 1},
    {"Comando40", [] { return Comando40(S("123"), S("X")); },
     F("40", "12"
             "X" +
                 sp(29)),
     41, 1, 5, 1},
    {"Comando41", [] { return Comando41(S("1"), S("NOME"), S("100")); },
     F("41", " 1"
             "NOME" +
                 sp(16) + "      100"),
     40, 1, 20, 1},
    {"Comando44", [] { return Comando44(S("1"), S("2")); },
     F("44", "     1"
             " 2"),
     17, 1, 20, 1},
    {"Comando46", [] { return Comando46(S("100"), S("1"), S("2")); },
     F("46", "      100"
             " 1"
             " 2"),
     22, 1, 30, 1},
    {"Comando48", [] { return Comando48(S("9")); }, F("48", "9"), 10, 1, 5, 1},
};

// Lets gtest print a row by its name instead of dumping the struct's bytes, which include a
// std::function.
void PrintTo(const Linha& l, std::ostream* os) {
    *os << l.nome;
}

class ComandoTest : public Ecfif32Test, public ::testing::WithParamInterface<Linha> {};

TEST_P(ComandoTest, FrameAndExchange) {
    const Linha& l = GetParam();
    Abre();
    // Marks every byte, so one the command forgets to write shows on the wire.
    std::memset(dll_Comando, '#', sizeof dll_Comando);
    // 22 bytes cover the longest reply any row asks for. Because '!' is 33, shorter reads also
    // start with status 33.
    fake::ReplyWith(std::string(22, '!'));

    EXPECT_EQ(33, l.chama());

    ASSERT_EQ(1u, fake::Writes().size());
    const std::string enviado = fake::Writes()[0];
    EXPECT_EQ(fake::Hex(l.frame), fake::Hex(enviado));
    EXPECT_EQ((size_t)l.L, enviado.size());
    // A negative index means no ReadFile was made. The call's first argument is the requested
    // reply length.
    int read = AchaChamada("ReadFile");
    ASSERT_GE(read, 0);
    EXPECT_EQ(l.resposta, fake::Calls()[read].args[0]) << "reply length";
    // Uses the last SetCommTimeouts issued before the read, e.g. 120000 ms for
    // ImprimeLinhaNFiscal's 120 s.
    int timeouts = -1;
    for (int i = 0; i < read; i++)
        if (fake::Calls()[i].fn == "SetCommTimeouts") timeouts = i;
    ASSERT_GE(timeouts, 0);
    EXPECT_EQ(l.timeout * 1000LL, fake::Calls()[timeouts].args[2]) << "time-out";
    EXPECT_EQ((DWORD)l.cts, fake::Dcb().fOutxCtsFlow) << "flow control at the write";
}

// Names each instance by nome. The names must stay unique and made of letters, digits and
// underscores for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Tabela, ComandoTest, ::testing::ValuesIn(kTabela),
                         [](const auto& info) { return std::string(info.param.nome); });

using ComandosTest = Ecfif32Test;

TEST_F(ComandosTest, EveryExportIsInTheTable) {
    std::vector<std::string> codigos;
    // Characters 2 and 3 of a frame are the command code that follows ESC 'f'.
    for (const auto& l : kTabela)
        codigos.push_back(l.frame.substr(2, 2));
    // Fails for any code listed here that no row of the table sends. A row with an unlisted code
    // still passes.
    for (const char* c : {"00", "01", "02", "03", "04", "05", "06", "07", "08", "09", "10",
                          "11", "12", "13", "15", "16", "17", "18", "19", "20", "23", "24",
                          "25", "27", "34", "35", "37", "39", "40", "41", "44", "46", "48"})
        EXPECT_NE(codigos.end(), std::find(codigos.begin(), codigos.end(), c)) << c;
}

// The line count becomes a 2-character field after a fixed "0". The cases cover non-digits, signs,
// an empty string, values too large for an int, and null.
TEST_F(ComandosTest, AvancoLinhaReadsItsTextLikeAtoi) {
    struct {
        const char* linhas;
        const char* campo;
    } casos[] = {
        {"5", "05"},           {"150", "15"},          {"a", "00"},     {" 7", "07"},
        {"-3", "-0"},          {"+4", "04"},           {"", "00"},      {"12x", "12"},
        {"99999999999", "21"}, {"-99999999999", "-2"}, {nullptr, "00"},
    };
    Abre();
    fake::ReplyWith("!");
    for (const auto& c : casos) {
        // Clears the record so that Written() holds only this call's frame.
        fake::ClearCalls();
        EXPECT_EQ(33, AvancoLinha(const_cast<char*>(c.linhas)));
        EXPECT_EQ(fake::Hex(F("20", std::string("0") + c.campo)), fake::Hex(fake::Written()))
            << (c.linhas ? c.linhas : "(null)");
    }
}

// With null arguments every field is formatted as if empty: VendaItem gives 99 bytes of spaces (13
// + 66 + 7 + 9 + 2 + 2) and one NUL.
TEST_F(ComandosTest, NullStringsReadAsEmpty) {
    Abre();
    fake::ReplyWith("!");
    EXPECT_EQ(33, VendaItem(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(fake::Hex(F("01", sp(99) + nul(1))), fake::Hex(fake::Written()));

    fake::ClearCalls();
    // Null is not a known mode, so all 193 field bytes (1 + 192) are NUL.
    EXPECT_EQ(33, MensagemPromocional(nullptr, nullptr));
    EXPECT_EQ(fake::Hex(F("17", nul(193))), fake::Hex(fake::Written()));

    fake::ClearCalls();
    // 13 NULs, the same frame as ProgramaRelogioUnknownMode.
    EXPECT_EQ(33, ProgramaRelogio(nullptr, nullptr, nullptr));
    EXPECT_EQ(fake::Hex(F("18", nul(13))), fake::Hex(fake::Written()));

    fake::ClearCalls();
    // Null dates give two 6-byte fields of spaces ahead of the eight '0's.
    EXPECT_EQ(33, LeituraMemFiscal(S("0"), nullptr, nullptr, nullptr));
    EXPECT_EQ(fake::Hex(F("16", "0" + sp(12) + "00000000")), fake::Hex(fake::Written()));
}

// No port is open, so no kernel call is recorded. The frame is still formatted into dll_Comando;
// "12" is right-aligned to " 12" in its 3-byte field.
TEST_F(ComandosTest, ClosedPortReturns2AndKeepsTheFrame) {
    EXPECT_EQ(2, CancelaItem(S("LATA"), S("12")));
    EXPECT_TRUE(fake::Calls().empty());
    const std::string esperado = F("02", "LATA" + sp(18) + " 12");
    EXPECT_EQ(fake::Hex(esperado), fake::Hex(dll_Comando, esperado.size()));
}

// The 489-byte frame puts 'L' at bytes 4 through 483. StatusImpressora then writes only bytes 0 to
// 9, the 9-byte frame and its NUL, so bytes 10 to 483 still hold 474 'L's.
TEST_F(ComandosTest, ShortFrameLeavesTheLongerOnesTailAlone) {
    std::string texto(480, 'L');
    EXPECT_EQ(2, ImprimeLinhaNFiscal(&texto[0]));
    EXPECT_EQ(2, StatusImpressora());
    EXPECT_EQ(fake::Hex(F("23", "")), fake::Hex(dll_Comando, 9));
    // Formatting's NUL behind the trailer, then the earlier frame's bytes.
    EXPECT_EQ(0, dll_Comando[9]);
    EXPECT_EQ(std::string(474, 'L'), std::string(dll_Comando + 10, 474));
}

// The reply is the status byte followed by 21 register bytes. valor is written only when the
// status is '!'.
TEST_F(ComandosTest, LeRegistradoresHandsOutTheRegistersOnlyOn33) {
    Abre();
    const std::string registros = "000000001234567890ABC"; // 21 bytes
    struct {
        const char* nome;
        std::string resposta;
        int esperado;
        bool copia;
    } casos[] = {
        {"status 33", "!" + registros, 33, true},
        {"another status", "0" + registros, '0', false},
        {"short reply", "!0001", 10, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        fake::ReplyWith(c.resposta);
        char valor[30];
        std::memset(valor, 'x', sizeof valor);
        EXPECT_EQ(c.esperado, LeRegistradores(S("01"), valor));
        if (c.copia) {
            EXPECT_EQ(registros, std::string(valor, 21));
            EXPECT_EQ(0, valor[21]);
            EXPECT_EQ('x', valor[22]) << "22 bytes at most";
        } else {
            EXPECT_EQ(std::string(30, 'x'), std::string(valor, 30)) << "valor untouched";
        }
    }
    fake::ReplyWith("!" + registros);
    // A null destination is accepted and the call still returns the status.
    EXPECT_EQ(33, LeRegistradores(S("01"), nullptr));
}

} // namespace
