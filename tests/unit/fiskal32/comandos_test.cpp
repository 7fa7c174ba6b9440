// The command exports: one row per command (and per edge case) with its
// arguments, the exact frame, the reply length and the time-out handed to
// the exchange.
#include <algorithm>
#include <climits>
#include <functional>

#include "fiskal32_fixture.h"

namespace {

// dll_Buffer is filled with T before each row, so bytes a command leaves alone appear as 0xEE in
// the expected trailers.
const char T = '\xEE'; // what the buffer holds before each row: trailers show it

// A description of n characters.
std::string Txt(size_t n, char first = 'A') {
    // Letters from first onward, wrapping every 26: Txt(3) is "ABC", and Txt(28) ends in "AB".
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)(first + i % 26);
    return s;
}

// Lengths on either side of VendaItem's thresholds (17/18 and 24/25), plus texts longer than any
// field, to show where each field is cut.
const std::string k17 = Txt(17), k18 = Txt(18), k24 = Txt(24), k25 = Txt(25), k100 = Txt(100),
                  k30 = Txt(30, 'a'), k60 = Txt(60, 'a'), k500 = Txt(500, 'a');

// Space-padded field (CarregaCliche).
std::string Sp(const std::string& s, size_t w) {
    // Cuts to w and pads with spaces, unlike the NUL padding that the _nulls rows expect in the
    // other commands.
    std::string x = s.substr(0, w);
    x.resize(w, ' ');
    return x;
}

// One case per row. Bytes 2 and 3 of frame hold the two-character code that FrameLength looks up.
struct Row {
    const char* name;
    std::function<int()> call;
    std::string frame;
    int reply; // reply length handed to the exchange
    int delay; // time-out in seconds
};

// Output buffer for the LeRegistradores rows. It is global because the row lambdas capture
// nothing.
char g_valor[64];

// Starts a frame from the two-character code. Rows with only a 5-byte trailer total 9 bytes, so
// this start is 4 bytes: ESC, 'f' and the code.
Quadro Q(const char* code) {
    return Quadro(code);
}

// Most frames end in five untouched T bytes, and VendaItem frames end in two. A null argument
// leaves its field all NUL, or all spaces for CarregaCliche, and a long one is cut to the field
// width. The reply length is 1 except for LeRegistradores (22). Time-outs are 15 s, except 60 s
// for ImprimeLinhaNFiscal, IniciaXZ and MensagemPromocional, and 120 s for LeituraMemFiscal.
const Row kRows[] = {
    {"StatusImpressora", [] { return StatusImpressora(); }, Q("23").bytes(5, T).b, 1, 15},
    {"ImprimeCabecalho", [] { return ImprimeCabecalho(); }, Q("00").bytes(5, T).b, 1, 15},
    // VendaItem: the description's length picks code and width.
    {"VendaItem_descr0",
     [] { return VendaItem(S("7891234567890"), S(""), S("1.000"), S("1990"), S("T1"), S("UN"),
                           S("0")); },
     Q("01").t("7891234567890", 13).t("", 17).t("1.000", 7).t("1990", 9).t("T1", 2).t("UN", 2)
         .t("0", 1).bytes(2, T).b,
     1, 15},
    {"VendaItem_descr17",
     [] { return VendaItem(S("789"), S(k17.c_str()), S("2"), S("5"), S("F"), S("KG"), S("1")); },
     Q("01").t("789", 13).t(k17, 17).t("2", 7).t("5", 9).t("F", 2).t("KG", 2).t("1", 1)
         .bytes(2, T).b,
     1, 15},
    {"VendaItem_descr18",
     [] { return VendaItem(S("789"), S(k18.c_str()), S("2"), S("5"), S("F"), S("KG"), S("1")); },
     Q("36").t("789", 13).t(k18, 34).t("2", 7).t("5", 9).t("F", 2).t("KG", 2).t("1", 1)
         .bytes(2, T).b,
     1, 15},
    {"VendaItem_descr24",
     [] { return VendaItem(S("789"), S(k24.c_str()), S("2"), S("5"), S("F"), S("KG"), S("1")); },
     Q("36").t("789", 13).t(k24, 34).t("2", 7).t("5", 9).t("F", 2).t("KG", 2).t("1", 1)
         .bytes(2, T).b,
     1, 15},
    {"VendaItem_descr25",
     [] { return VendaItem(S("789"), S(k25.c_str()), S("2"), S("5"), S("F"), S("KG"), S("1")); },
     Q("49").t("789", 13).t(k25, 90).t("2", 7).t("5", 9).t("F", 2).t("KG", 2).t("1", 1)
         .bytes(2, T).b,
     1, 15},
    {"VendaItem_descr100_longFieldsCut",
     [] { return VendaItem(S("78912345678901234"), S(k100.c_str()), S("123456789"),
                           S("12345678901"), S("T10"), S("UNI"), S("01")); },
     Q("49").t("7891234567890", 13).t(k100.substr(0, 90), 90).t("1234567", 7)
         .t("123456789", 9).t("T1", 2).t("UN", 2).t("0", 1).bytes(2, T).b,
     1, 15},
    {"VendaItem_nulls",
     [] { return VendaItem(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
     Q("01").bytes(51, 0).bytes(2, T).b, 1, 15},
    {"CancelaItem_descr30",
     [] { return CancelaItem(S(k30.c_str()), S("0012")); },
     Q("02").t(k30, 22).t("001", 3).bytes(5, T).b, 1, 15},
    {"CancelaItem_nulls", [] { return CancelaItem(nullptr, nullptr); },
     Q("02").bytes(25, 0).bytes(5, T).b, 1, 15},
    {"DescontoItem", [] { return DescontoItem(S("%"), S("DESCONTO FIDELIDADE"), S("150")); },
     Q("03").t("%", 1).t("DESCONTO FIDELIDADE", 26).t("150", 11).bytes(5, T).b, 1, 15},
    {"DescontoItem_nulls", [] { return DescontoItem(nullptr, nullptr, nullptr); },
     Q("03").bytes(38, 0).bytes(5, T).b, 1, 15},
    {"Pagamento", [] { return Pagamento(S("DINHEIRO"), S("5000")); },
     Q("04").t("DINHEIRO", 25).t("5000", 16).bytes(5, T).b, 1, 15},
    {"Pagamento_long", [] { return Pagamento(S(k30.c_str()), S(k30.c_str())); },
     Q("04").t(k30, 25).t(k30, 16).bytes(5, T).b, 1, 15},
    {"Pagamento_nulls", [] { return Pagamento(nullptr, nullptr); },
     Q("04").bytes(41, 0).bytes(5, T).b, 1, 15},
    {"FinalizaVenda", [] { return FinalizaVenda(S("1"), S("CAIXA001")); },
     Q("05").t("1", 1).t("CAIXA001", 8).bytes(5, T).b, 1, 15},
    {"FinalizaVenda_empty", [] { return FinalizaVenda(S(""), S("OP")); },
     Q("05").t("", 1).t("OP", 8).bytes(5, T).b, 1, 15},
    {"FinalizaVenda_nulls", [] { return FinalizaVenda(nullptr, nullptr); },
     Q("05").bytes(9, 0).bytes(5, T).b, 1, 15},
    {"ImprimeLinhaNFiscal", [] { return ImprimeLinhaNFiscal(S("OBRIGADO PELA PREFERENCIA")); },
     Q("06").t("OBRIGADO PELA PREFERENCIA", 480).bytes(5, T).b, 1, 60},
    {"ImprimeLinhaNFiscal_long", [] { return ImprimeLinhaNFiscal(S(k500.c_str())); },
     Q("06").t(k500, 480).bytes(5, T).b, 1, 60},
    {"ImprimeLinhaNFiscal_null", [] { return ImprimeLinhaNFiscal(nullptr); },
     Q("06").bytes(480, 0).bytes(5, T).b, 1, 60},
    {"CancelaVenda", [] { return CancelaVenda(S("OPERADOR1")); },
     Q("07").t("OPERADOR", 8).bytes(5, T).b, 1, 15},
    {"CancelaVenda_null", [] { return CancelaVenda(nullptr); }, Q("07").bytes(8, 0).bytes(5, T).b,
     1, 15},
    {"CancelaCupom", [] { return CancelaCupom(S("OP2")); }, Q("08").t("OP2", 8).bytes(5, T).b, 1,
     15},
    {"CancelaCupom_null", [] { return CancelaCupom(nullptr); }, Q("08").bytes(8, 0).bytes(5, T).b,
     1, 15},
    {"AcrescSubTotal", [] { return AcrescSubTotal(S("$"), S("ACRESCIMO"), S("100")); },
     Q("09").t("$", 1).t("ACRESCIMO", 20).t("100", 10).bytes(5, T).b, 1, 15},
    {"AcrescSubTotal_nulls", [] { return AcrescSubTotal(nullptr, nullptr, nullptr); },
     Q("09").bytes(31, 0).bytes(5, T).b, 1, 15},
    {"DescSubTotal", [] { return DescSubTotal(S("%"), S(k30.c_str()), S("12345678901")); },
     Q("10").t("%", 1).t(k30, 20).t("1234567890", 10).bytes(5, T).b, 1, 15},
    {"DescSubTotal_nulls", [] { return DescSubTotal(nullptr, nullptr, nullptr); },
     Q("10").bytes(31, 0).bytes(5, T).b, 1, 15},
    {"IniciaXZ", [] { return IniciaXZ(S("Z")); }, Q("11").t("Z", 1).bytes(5, T).b, 1, 60},
    {"IniciaXZ_null", [] { return IniciaXZ(nullptr); }, Q("11").bytes(1, 0).bytes(5, T).b, 1, 60},
    {"FinalizaXZ", [] { return FinalizaXZ(S("OPER")); }, Q("12").t("OPER", 8).bytes(5, T).b, 1,
     15},
    {"FinalizaXZ_null", [] { return FinalizaXZ(nullptr); }, Q("12").bytes(8, 0).bytes(5, T).b, 1,
     15},
    {"CarregaTabAliq", [] { return CarregaTabAliq(S("T1"), S("1800")); },
     Q("13").t("T1", 2).t("1800", 4).bytes(5, T).b, 1, 15},
    {"CarregaTabAliq_nulls", [] { return CarregaTabAliq(nullptr, nullptr); },
     Q("13").bytes(6, 0).bytes(5, T).b, 1, 15},
    {"NomeMoeda", [] { return NomeMoeda(S("REAL"), S("REAIS")); },
     Q("14").t("REAL", 15).t("REAIS", 17).bytes(5, T).b, 1, 15},
    {"NomeMoeda_nulls", [] { return NomeMoeda(nullptr, nullptr); },
     Q("14").bytes(32, 0).bytes(5, T).b, 1, 15},
    // CarregaCliche: every zero byte of the field area goes out as a space.
    {"CarregaCliche_shortLine_zeroVasil",
     [] { return CarregaCliche('\0', S("ABC"), S(""), S(k60.c_str()), S("0001"), S("12"),
                               S("12.345.678/0001-90"), S("123456789")); },
     Q("15").c(' ').b + Sp("ABC", 48) + Sp("", 48) + Sp(k60, 48) + Sp("0001", 4) + Sp("12", 4) +
         Sp("12.345.678/0001-90", 18) + Sp("123456789", 15) + std::string(5, T),
     1, 15},
    {"CarregaCliche_vasil",
     [] { return CarregaCliche('S', S("LOJA"), S("RUA"), S("CIDADE"), S("1"), S("2"), S("3"),
                               S("4")); },
     Q("15").c('S').b + Sp("LOJA", 48) + Sp("RUA", 48) + Sp("CIDADE", 48) + Sp("1", 4) +
         Sp("2", 4) + Sp("3", 18) + Sp("4", 15) + std::string(5, T),
     1, 15},
    {"CarregaCliche_nulls",
     [] { return CarregaCliche('N', nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr); },
     Q("15").c('N').bytes(185, ' ').bytes(5, T).b, 1, 15},
    {"LeituraMemFiscal",
     [] { return LeituraMemFiscal(S("D"), S("010199"), S("311299"), S("0001"), S("0099")); },
     Q("16").t("D", 1).t("010199", 6).t("311299", 6).t("0001", 4).t("0099", 4).bytes(5, T).b, 1,
     120},
    {"LeituraMemFiscal_nulls",
     [] { return LeituraMemFiscal(nullptr, nullptr, nullptr, nullptr, nullptr); },
     Q("16").bytes(21, 0).bytes(5, T).b, 1, 120},
    {"MensagemPromocional", [] { return MensagemPromocional(S("1"), S(k500.c_str())); },
     Q("17").t("1", 1).t(k500, 192).bytes(5, T).b, 1, 60},
    {"MensagemPromocional_nulls", [] { return MensagemPromocional(nullptr, nullptr); },
     Q("17").bytes(193, 0).bytes(5, T).b, 1, 60},
    {"ProgramaRelogio", [] { return ProgramaRelogio('\x80', S("311299"), S("235959")); },
     Q("18").c('\x80').t("311299", 6).t("235959", 6).bytes(5, T).b, 1, 15},
    {"ProgramaRelogio_nulls", [] { return ProgramaRelogio('\0', nullptr, nullptr); },
     Q("18").bytes(13, 0).bytes(5, T).b, 1, 15},
    {"AbreGaveta", [] { return AbreGaveta(); }, Q("19").bytes(5, T).b, 1, 15},
    // AvancoLinha: "%02d", first two characters; offset 4 is always "0".
    {"AvancoLinha_3", [] { return AvancoLinha(1, 3); }, Q("20").t("003", 3).bytes(5, T).b, 1, 15},
    {"AvancoLinha_0", [] { return AvancoLinha(-5, 0); }, Q("20").t("000", 3).bytes(5, T).b, 1,
     15},
    {"AvancoLinha_150", [] { return AvancoLinha(0, 150); }, Q("20").t("015", 3).bytes(5, T).b, 1,
     15},
    {"AvancoLinha_minus3", [] { return AvancoLinha(2, -3); }, Q("20").t("0-3", 3).bytes(5, T).b,
     1, 15},
    {"AvancoLinha_9999", [] { return AvancoLinha(0, 9999); }, Q("20").t("099", 3).bytes(5, T).b,
     1, 15},
    {"AvancoLinha_minus999", [] { return AvancoLinha(0, -999); },
     Q("20").t("0-9", 3).bytes(5, T).b, 1, 15},
    // Past the five-byte work string: the first two characters all the same.
    {"AvancoLinha_10000", [] { return AvancoLinha(0, 10000); }, Q("20").t("010", 3).bytes(5, T).b,
     1, 15},
    {"AvancoLinha_minus1000", [] { return AvancoLinha(0, -1000); },
     Q("20").t("0-1", 3).bytes(5, T).b, 1, 15},
    {"AvancoLinha_INT_MAX", [] { return AvancoLinha(0, INT_MAX); },
     Q("20").t("021", 3).bytes(5, T).b, 1, 15},
    {"AvancoLinha_INT_MIN", [] { return AvancoLinha(0, INT_MIN); },
     Q("20").t("0-2", 3).bytes(5, T).b, 1, 15},
    {"IniciaCupomNFiscal", [] { return IniciaCupomNFiscal(); }, Q("21").bytes(5, T).b, 1, 15},
    {"FimCupomNFiscal", [] { return FimCupomNFiscal(); }, Q("22").bytes(5, T).b, 1, 15},
    {"LeRegistradores", [] { return LeRegistradores(S("01"), g_valor); },
     Q("24").t("01", 2).bytes(5, T).b, 22, 15},
    {"LeRegistradores_nulls", [] { return LeRegistradores(nullptr, nullptr); },
     Q("24").bytes(2, 0).bytes(5, T).b, 22, 15},
    {"AutenticaDocumento", [] { return AutenticaDocumento(S(k60.c_str())); },
     Q("25").t(k60, 48).bytes(5, T).b, 1, 15},
    {"AutenticaDocumento_null", [] { return AutenticaDocumento(nullptr); },
     Q("25").bytes(48, 0).bytes(5, T).b, 1, 15},
    {"LeituraSensor", [] { return LeituraSensor('\xFF'); }, Q("27").c('\xFF').bytes(5, T).b, 1,
     15},
    // Digit fields: low byte plus 48, modulo 256.
    {"EspacamentoLinhas_7", [] { return EspacamentoLinhas(7); }, Q("28").c('7').bytes(5, T).b, 1,
     15},
    {"EspacamentoLinhas_10", [] { return EspacamentoLinhas(10); }, Q("28").c(':').bytes(5, T).b,
     1, 15},
    {"EspacamentoLinhas_263", [] { return EspacamentoLinhas(256 + 7); },
     Q("28").c('7').bytes(5, T).b, 1, 15},
    {"EspacamentoLinhas_208", [] { return EspacamentoLinhas(208); },
     Q("28").c('\0').bytes(5, T).b, 1, 15},
    {"EspacamentoLinhas_minus1", [] { return EspacamentoLinhas(-1); },
     Q("28").c('/').bytes(5, T).b, 1, 15},
    {"IdentificaComprador",
     [] { return IdentificaComprador(S("FULANO DE TAL"), S("F"), S("123.456.789-09"),
                                     S(k60.c_str()), S("BAIRRO")); },
     Q("34").t("FULANO DE TAL", 42).t("F", 1).t("123.456.789-09", 18).t(k60, 42)
         .t("BAIRRO", 42).bytes(5, T).b,
     1, 15},
    {"IdentificaComprador_nulls",
     [] { return IdentificaComprador(nullptr, nullptr, nullptr, nullptr, nullptr); },
     Q("34").bytes(145, 0).bytes(5, T).b, 1, 15},
    {"CupomStub", [] { return CupomStub(S("CAIXA")); }, Q("35").t("CAIXA", 8).bytes(5, T).b, 1,
     15},
    {"CupomStub_null", [] { return CupomStub(nullptr); }, Q("35").bytes(8, 0).bytes(5, T).b, 1,
     15},
    {"SimboloMoeda", [] { return SimboloMoeda(S("R$")); }, Q("37").t("R$", 4).bytes(5, T).b, 1,
     15},
    {"SimboloMoeda_null", [] { return SimboloMoeda(nullptr); }, Q("37").bytes(4, 0).bytes(5, T).b,
     1, 15},
    {"ConfiguraCabRodape", [] { return ConfiguraCabRodape('1'); }, Q("38").c('1').bytes(5, T).b,
     1, 15},
    {"NaturezaOperacao", [] { return NaturezaOperacao(S("VENDA A VISTA")); },
     Q("42").t("VENDA A VISTA", 15).bytes(5, T).b, 1, 15},
    {"NaturezaOperacao_null", [] { return NaturezaOperacao(nullptr); },
     Q("42").bytes(15, 0).bytes(5, T).b, 1, 15},
    {"IdentificaCompradorNF", [] { return IdentificaCompradorNF(S(k500.c_str())); },
     Q("43").t(k500, 200).bytes(5, T).b, 1, 15},
    {"IdentificaCompradorNF_null", [] { return IdentificaCompradorNF(nullptr); },
     Q("43").bytes(200, 0).bytes(5, T).b, 1, 15},
    {"ConfiguraDocFiscal_7", [] { return ConfiguraDocFiscal(7); }, Q("47").c('7').bytes(5, T).b,
     1, 15},
    {"ConfiguraDocFiscal_10", [] { return ConfiguraDocFiscal(10); },
     Q("47").c(':').bytes(5, T).b, 1, 15},
};

// Frame lengths of the command table, so that a wrong expectation above is
// caught too.
size_t FrameLength(const std::string& code, const std::string& name) {
    // Length per code is 4 header bytes, then the fields, then the trailer: "23" is 4+5 = 9 and
    // "01" is 4+51+2 = 57. An unknown code gives 0, which no real row's size can match.
    static const std::map<std::string, size_t> k = {
        {"00", 9},   {"02", 34}, {"03", 47},  {"04", 50}, {"05", 18}, {"06", 489}, {"07", 17},
        {"08", 17},  {"09", 40}, {"10", 40},  {"11", 10}, {"12", 17}, {"13", 15},  {"14", 41},
        {"15", 195}, {"16", 30}, {"17", 202}, {"18", 22}, {"19", 9},  {"20", 12},  {"21", 9},
        {"22", 9},   {"23", 9},  {"24", 11},  {"25", 57}, {"27", 10}, {"28", 10},  {"34", 154},
        {"35", 17},  {"36", 74}, {"37", 13},  {"38", 10}, {"42", 24}, {"43", 209}, {"47", 10},
        {"49", 130}, {"01", 57}};
    auto it = k.find(code);
    return it == k.end() ? 0 : it->second;
}

// Each parameter is a Row. Fill restores the T pattern that the expected trailers rely on.
class Command : public Fiskal32Test, public ::testing::WithParamInterface<Row> {
  protected:
    void Fill() { memset(dll_Buffer, T, sizeof dll_Buffer); }
};

TEST_P(Command, SendsItsFrameAndAwaitsItsReplyLength) {
    const Row& r = GetParam();
    // Checks the row against the independent length table first, so a wrong expected frame cannot
    // pass just by agreeing with the command.
    ASSERT_EQ(FrameLength(r.frame.substr(2, 2), r.name), r.frame.size()) << "table row";
    Open();
    Fill();
    // A reply longer than any: the exchange reads exactly its own length.
    fake::ReplyWith(std::string(1, '\0') + std::string(40, 'r'));
    EXPECT_EQ(0, r.call());
    EXPECT_EQ(fake::Hex(r.frame), OnlyFrame());
    // Exactly one read must happen, and its first argument must equal the row's reply length.
    int reads = 0;
    for (auto& c : fake::Calls())
        if (c.fn == "ReadFile") {
            reads++;
            EXPECT_EQ(r.reply, c.args[0]) << "reply length";
        }
    EXPECT_EQ(1, reads);
}

// The call must return 6 after its own delay. Time spent must lie between delay−1 s and delay s
// plus 5 ms, e.g. 14000 to 15005 ms for 15 s, and the frame must be written only once.
TEST_P(Command, TimesOutAfterItsDelay) {
    const Row& r = GetParam();
    Open();
    uint64_t spent = Spent([&] { EXPECT_EQ(6, r.call()); });
    EXPECT_GE(spent, (uint64_t)(r.delay - 1) * 1000);
    EXPECT_LE(spent, (uint64_t)r.delay * 1000 + 5);
    EXPECT_EQ(1u, fake::Writes().size());
}

TEST_P(Command, ReturnsTheStatusByte) {
    Open();
    // Every byte is 0xC8, so the status is 0xC8 whatever the reply length. As a signed char that
    // is 200−256 = −56.
    fake::ReplyWith(std::string(22, '\xC8'));
    EXPECT_EQ(-56, GetParam().call());
}

TEST_P(Command, Returns9BeforeThePortIsOpen) {
    // Before Open the call returns 9 and nothing reaches the port. dll_Buffer still begins with
    // ESC and 'f' after the refused call.
    EXPECT_EQ(9, GetParam().call());
    EXPECT_TRUE(fake::Calls().empty());
    EXPECT_EQ(0x1B, dll_Buffer[0]);
    EXPECT_EQ('f', dll_Buffer[1]);
}

// Each row's name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, Command, ::testing::ValuesIn(kRows),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- rules that span calls or look at the reply ----

using Commands = Fiskal32Test;

// Collects the code of every row. A code from the list below that no row uses fails, with the code
// in the message.
TEST_F(Commands, EveryCommandCodeIsInTheTable) {
    std::vector<std::string> codes;
    for (const auto& r : kRows)
        codes.push_back(r.frame.substr(2, 2));
    // 29 (ImprimeCheque) and 48 (ConfiguraCamposNF) have tests of their own.
    for (const char* c :
         {"00", "01", "36", "49", "02", "03", "04", "05", "06", "07", "08", "09", "10",
          "11", "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23",
          "24", "25", "27", "28", "34", "35", "37", "38", "42", "43", "47"})
        EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), c)) << c;
}

// The 100-character description fills more of dll_Buffer than the next command uses. The following
// 480-byte line must still be NUL-padded all the way, with nothing of the description showing
// through. The last five bytes are left out of the comparison.
TEST_F(Commands, NonFiscalLineAfterAnItemIsNulPaddedOverAll480Bytes) {
    Open();
    fake::ReplyWith(kNul);
    EXPECT_EQ(0, VendaItem(S("7891234567890"), S(k100.c_str()), S("1"), S("1"), S("T1"), S("UN"),
                           S("0")));
    fake::ClearCalls();
    EXPECT_EQ(0, ImprimeLinhaNFiscal(S("X")));
    auto w = fake::Writes();
    ASSERT_EQ(1u, w.size());
    ASSERT_EQ(489u, w[0].size());
    EXPECT_EQ(fake::Hex(Quadro("06").t("X", 480).b), fake::Hex(w[0].substr(0, 484)));
}

// The buffer is zeroed so zeros stay visible. Offset 189, the last field byte, goes out as a space
// (0x20), while the trailer at 190 to 194 stays zero.
TEST_F(Commands, ClicheTrailerIsNotTurnedIntoSpaces) {
    Open();
    memset(dll_Buffer, 0, sizeof dll_Buffer);
    fake::ReplyWith(kNul);
    EXPECT_EQ(0, CarregaCliche('V', S("A"), S("B"), S("C"), S("D"), S("E"), S("F"), S("G")));
    auto w = fake::Writes();
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ("20 00 00 00 00 00", fake::Hex(w[0].substr(189)));
}

// Opens the port and fills valor with 'x', so bytes LeRegistradores writes and bytes it must leave
// alone can both be seen.
class Registers : public Fiskal32Test {
  protected:
    void SetUp() override {
        Fiskal32Test::SetUp();
        Open();
        memset(valor, 'x', sizeof valor);
    }
    char valor[32];
};

TEST_F(Registers, StatusZeroCopiesUpToTheFirstZeroByteAndTerminatesAt21) {
    // The 22-byte reply is status 0, "12345", a zero byte, then 15 letters that must not be
    // copied.
    fake::ReplyWith(std::string("\x00"
                                "12345\x00"
                                "ABCDEFGHIJKLMNO",
                                22));
    EXPECT_EQ(0, LeRegistradores(S("05"), valor));
    // valor is "12345" followed by NULs through index 21: 22 bytes in all, with nothing after the
    // first zero byte copied.
    EXPECT_EQ(fake::Hex(std::string("12345") + std::string(17, '\0')), fake::Hex(valor, 22));
    EXPECT_EQ('x', valor[22]) << "22 bytes written, no more";
}

TEST_F(Registers, StatusZeroWithAFullRegister) {
    // Status 0 and a 21-character register: all 21 characters are copied, and valor[21] is the
    // terminator.
    fake::ReplyWith(std::string("\x00"
                                "000000000012345678901",
                                22));
    EXPECT_EQ(0, LeRegistradores(S("05"), valor));
    EXPECT_STREQ("000000000012345678901", valor);
    EXPECT_EQ('x', valor[22]);
}

TEST_F(Registers, OtherStatusLeavesValorUntouched) {
    // The statuses 1, 0x80 and 0xFF come back as signed chars (1, −128 and −1), and valor keeps
    // every 'x'.
    for (char status : {'\x01', '\x80', '\xFF'}) {
        fake::ReplyWith(std::string(1, status) + std::string(21, '7'));
        EXPECT_EQ((signed char)status, LeRegistradores(S("05"), valor));
        EXPECT_EQ(std::string(32, 'x'), std::string(valor, 32));
    }
}

TEST_F(Registers, FailedExchangeLeavesValorUntouched) {
    // Status byte in time, the rest never comes: 12.
    fake::ReplyWith(std::string(1, '\0'));
    EXPECT_EQ(12, LeRegistradores(S("05"), valor));
    EXPECT_EQ(std::string(32, 'x'), std::string(valor, 32));
    fake::OnWrite(nullptr);
    // The call then gives 6, the time-out code, and valor is still all 'x'.
    EXPECT_EQ(6, LeRegistradores(S("05"), valor));
    EXPECT_EQ(std::string(32, 'x'), std::string(valor, 32));
}

TEST_F(Registers, NullValorIsAllowed) {
    // With status 0 and a null output pointer the call must still return 0.
    fake::ReplyWith(std::string(22, '\0'));
    EXPECT_EQ(0, LeRegistradores(S("05"), nullptr));
}

} // namespace
