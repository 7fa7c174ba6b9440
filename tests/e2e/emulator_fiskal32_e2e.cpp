// fiskal32 (the Linux .so, loaded with dlopen) against the printer emulator
// over a pseudo-terminal. The emulator's frame tables were written apart from
// the library's frame builders: every export's frame must decode back to the
// arguments of the call. Then the printer's misbehaviours and what the
// library makes of them.
#ifdef ECFEMU_BIN

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "emulator_harness.h"
#include "fiskal32.h"

namespace {

using emutest::Expect;
using emutest::Json;
using emutest::MonoMs;

// Removes only the const qualifier, so string literals and c_str() results can go to exports whose
// text parameters are char*.
char* S(const char* s) {
    return const_cast<char*>(s);
}

// Holds the dlopen handle and one function pointer per export; every pointer stays null until Load
// resolves it.
struct Fiskal32Lib {
    void* h = nullptr;
// Each member gets the exact pointer type of the declaration in fiskal32.h and the export's own
// name, so each call in the tests is checked against the header's signature.
#define FN(name) decltype(&::name) name = nullptr
    FN(IniciaImpressora);
    FN(FinalizaImpressora);
    FN(ImprimeCabecalho);
    FN(VendaItem);
    FN(CancelaItem);
    FN(DescontoItem);
    FN(Pagamento);
    FN(FinalizaVenda);
    FN(ImprimeLinhaNFiscal);
    FN(CancelaVenda);
    FN(CancelaCupom);
    FN(AcrescSubTotal);
    FN(DescSubTotal);
    FN(IniciaXZ);
    FN(FinalizaXZ);
    FN(CarregaTabAliq);
    FN(CarregaCliche);
    FN(LeituraMemFiscal);
    FN(MensagemPromocional);
    FN(ProgramaRelogio);
    FN(AbreGaveta);
    FN(AvancoLinha);
    FN(IniciaCupomNFiscal);
    FN(FimCupomNFiscal);
    FN(StatusImpressora);
    FN(LeRegistradores);
    FN(AutenticaDocumento);
    FN(LeituraSensor);
    FN(IdentificaComprador);
    FN(CupomStub);
    FN(SimboloMoeda);
    FN(ConfiguraCabRodape);
    FN(VersaoBiblioteca);
    FN(NomeMoeda);
    FN(NaturezaOperacao);
    FN(IdentificaCompradorNF);
    FN(ConfiguraDocFiscal);
    FN(ConfiguraCamposNF);
    FN(EspacamentoLinhas);
    FN(ImprimeCheque);
#undef FN
    // Counts the names dlsym could not resolve; Load succeeds only if this is still 0 after every
    // lookup.
    int missing = 0;

    // A missing symbol leaves f null and bumps the count without stopping the other lookups, so
    // the count covers the whole table.
    template <class F> void Get(F*& f, const char* name) {
        f = reinterpret_cast<F*>(dlsym(h, name));
        if (!f) ++missing;
    }
    bool Load() {
        // RTLD_NOW resolves the library's own undefined symbols at load time, so a broken .so
        // fails here rather than at its first call; RTLD_LOCAL keeps its symbols out of the global
        // scope.
        h = dlopen(FISKAL32_SO, RTLD_NOW | RTLD_LOCAL);
        if (!h) return false;
#define GET(name) Get(name, #name)
        GET(IniciaImpressora);
        GET(FinalizaImpressora);
        GET(ImprimeCabecalho);
        GET(VendaItem);
        GET(CancelaItem);
        GET(DescontoItem);
        GET(Pagamento);
        GET(FinalizaVenda);
        GET(ImprimeLinhaNFiscal);
        GET(CancelaVenda);
        GET(CancelaCupom);
        GET(AcrescSubTotal);
        GET(DescSubTotal);
        GET(IniciaXZ);
        GET(FinalizaXZ);
        GET(CarregaTabAliq);
        GET(CarregaCliche);
        GET(LeituraMemFiscal);
        GET(MensagemPromocional);
        GET(ProgramaRelogio);
        GET(AbreGaveta);
        GET(AvancoLinha);
        GET(IniciaCupomNFiscal);
        GET(FimCupomNFiscal);
        GET(StatusImpressora);
        GET(LeRegistradores);
        GET(AutenticaDocumento);
        GET(LeituraSensor);
        GET(IdentificaComprador);
        GET(CupomStub);
        GET(SimboloMoeda);
        GET(ConfiguraCabRodape);
        GET(VersaoBiblioteca);
        GET(NomeMoeda);
        GET(NaturezaOperacao);
        GET(IdentificaCompradorNF);
        GET(ConfiguraDocFiscal);
        GET(ConfiguraCamposNF);
        GET(EspacamentoLinhas);
        GET(ImprimeCheque);
#undef GET
        // Returns false even though the pointers that were found are set, so setup reports the
        // library as unusable instead of running tests against a partial table.
        return missing == 0;
    }
    ~Fiskal32Lib() {
        if (h) dlclose(h);
    }
};

// One emulator process and one loaded library serve every test of the suite; each test starts from
// a cleared emulator and a log reader moved past earlier records.
class EmulatorFiskal32 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        emu_ = new emutest::Emulator;
        lib_ = new Fiskal32Lib;
        // A failure is only recorded here; each test's SetUp then fails with this text, so the
        // suite reports the cause instead of crashing on null pointers.
        if (!emu_->Start("fiskal32", {"--lenient"})) {
            setupError_ = "the emulator did not start";
            return;
        }
        if (!lib_->Load()) {
            setupError_ = "cannot load " FISKAL32_SO;
            return;
        }
        // Plain dlopen (a link namespace of its own does not work under the
        // sanitizers): another test of this program may have left this copy's
        // port open, so close it first.
        lib_->FinalizaImpressora();
        // The port is the pseudo-terminal path the emulator printed when it started; a nonzero
        // result is kept in the message.
        if (int r = lib_->IniciaImpressora(S(emu_->path().c_str())))
            setupError_ = "IniciaImpressora returned " + std::to_string(r);
    }
    // FinalizaImpressora is still null when dlopen or its lookup failed, hence the check; the port
    // is closed and the library unloaded before the emulator is stopped.
    static void TearDownTestSuite() {
        if (lib_->FinalizaImpressora) lib_->FinalizaImpressora();
        delete lib_;
        delete emu_;
    }
    void SetUp() override {
        // A setup failure turns every test into a failure with the same message.
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        // Drops faults and status overrides left by an earlier test; Skip then moves the log
        // reader past the records already written, so Next returns only this test's frames.
        ASSERT_EQ(emu_->Control("clear"), "ok");
        emu_->Skip();
    }
    // Runs even after a failed assertion in the test body, so a fault never leaks into the next
    // test.
    void TearDown() override { emu_->Control("clear"); }

    // Applies a fault; the emulator answers "ok" once it is in force.
    void Fault(const std::string& rule) { ASSERT_EQ(emu_->Control("fault " + rule), "ok") << rule; }

    // Static because SetUpTestSuite runs once for the suite while gtest builds a new fixture
    // object for each test.
    static emutest::Emulator* emu_;
    static Fiskal32Lib* lib_;
    static std::string setupError_;
};

emutest::Emulator* EmulatorFiskal32::emu_ = nullptr;
Fiskal32Lib* EmulatorFiskal32::lib_ = nullptr;
std::string EmulatorFiskal32::setupError_;

// Keeps the first w characters, and a shorter string comes back whole; e.g. Cut(longDescr, 22)
// gives the first 22 of its 34 characters.
std::string Cut(const std::string& s, size_t w) {
    return s.substr(0, w);
}

// The file lands in the emulator's temporary directory, which Stop removes with everything in it;
// the temporary ofstream is flushed and closed at the end of its statement, before the path is
// returned.
std::string WriteFile(const std::string& dir, const char* name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST_F(EmulatorFiskal32, EveryCommandDecodesBackToItsArguments) {
    Fiskal32Lib& L = *lib_;
    // The descriptions are 17, 18, 24, 25 and 100 characters long; in the cases below the expected
    // command code goes from 01 to 36 past 17 characters and from 36 to 49 past 24.
    const std::string d17 = "ARROZ TIPO 1 5KG.", d18 = "FEIJAO CARIOCA 1KG",
                      d24 = "ACUCAR REFINADO UNIAO 1K", d25 = "OLEO DE SOJA REFINADO 900",
                      d100(100, 'D');
    // 34 characters; CancelaItem's frame is expected to carry only the first 22.
    const std::string longDescr = "DESCRICAO DE ITEM CANCELADO COM 30";
    // The two lines are expected back in ConfiguraCamposNF's texto field with each \n turned into
    // \r.
    std::string form = WriteFile(emu_->dir(), "form.txt", "CAMPO1 01 05\nCAMPO2 02 10\n");
    // Each key's numbers reappear in the ImprimeCheque frame as two-digit fields, e.g.
    // Extenso=10,4,3,5 gives extenso1_col 10, extenso1_lin 04, extenso2_col 03 and extenso2_lin
    // 05.
    std::string layout = WriteFile(emu_->dir(), "cheque.ini",
                                   "[001]\nValor=60,2\nExtenso=10,4,3,5\nFavorecido=8,6\n"
                                   "Cidade=30,8\nData=50,53,56\n");
    // Each case pairs one export call with the one frame it must put on the line; Expect lists
    // only the fields that are checked, so fields left out of it may hold anything.
    struct Case {
        std::function<int()> call;
        Expect e;
    } cases[] = {
        {[&] { return L.ImprimeCabecalho(); }, {"00", "ImprimeCabecalho", {}}},
        {[&] {
             // The first sale checks every field; the later sales list just the fields that differ
             // or get cut.
             return L.VendaItem(S("7891234567890"), S(d17.c_str()), S("1"), S("1990"), S("T1"),
                                S("UN"), S("0"));
         },
         {"01",
          "VendaItem",
          {{"codigo", "7891234567890"},
           {"descr", d17},
           {"qtd", "1"},
           {"preco", "1990"},
           {"st", "T1"},
           {"un", "UN"},
           {"form", "0"}}}},
        {[&] {
             // A quantity written with a comma, "2,500", is expected to pass through unchanged.
             return L.VendaItem(S("7891234567891"), S(d18.c_str()), S("2,500"), S("899"), S("T2"),
                                S("KG"), S("1"));
         },
         {"36",
          "VendaItem",
          {{"descr", d18}, {"qtd", "2,500"}, {"preco", "899"}, {"un", "KG"}, {"form", "1"}}}},
        {[&] {
             // A one-digit codigo is expected in the frame as "1", not padded.
             return L.VendaItem(S("1"), S(d24.c_str()), S("1"), S("450"), S("T1"), S("UN"), S("0"));
         },
         {"36", "VendaItem", {{"codigo", "1"}, {"descr", d24}}}},
        {[&] {
             return L.VendaItem(S("2"), S(d25.c_str()), S("1"), S("749"), S("F1"), S("UN"), S("0"));
         },
         {"49", "VendaItem", {{"descr", d25}, {"st", "F1"}}}},
        {[&] {
             // Every argument is longer than its field, and the expected values show each cut: 17
             // digits of codigo to 13, 100 characters of descr to 90, 9 digits of qtd to 7, 11 of
             // preco to 9, and T1X, UNX and 01 to T1, UN and 0.
             return L.VendaItem(S("12345678901234567"), S(d100.c_str()), S("123456789"),
                                S("12345678901"), S("T1X"), S("UNX"), S("01"));
         },
         {"49",
          "VendaItem",
          {{"codigo", "1234567890123"},
           {"descr", Cut(d100, 90)},
           {"qtd", "1234567"},
           {"preco", "123456789"},
           {"st", "T1"},
           {"un", "UN"},
           {"form", "0"}}}},
        {[&] { return L.VendaItem(S(""), S(""), S(""), S(""), S(""), S(""), S("")); },
         {"01", "VendaItem", {{"codigo", ""}, {"descr", ""}, {"form", ""}}}},
        {[&] { return L.CancelaItem(S(longDescr.c_str()), S("002")); },
         {"02", "CancelaItem", {{"descr", Cut(longDescr, 22)}, {"trans", "002"}}}},
        {[&] { return L.DescontoItem(S("D"), S("DESCONTO"), S("100")); },
         {"03", "DescontoItem", {{"c", "D"}, {"descr", "DESCONTO"}, {"valor", "100"}}}},
        {[&] { return L.AcrescSubTotal(S("%"), S("ACRESCIMO"), S("1000")); },
         {"09", "AcrescSubTotal", {{"c", "%"}, {"descr", "ACRESCIMO"}, {"valor", "1000"}}}},
        {[&] { return L.DescSubTotal(S("D"), S("DESCONTO NO SUBTOTAL 20+"), S("50")); },
         {"10", "DescSubTotal", {{"c", "D"}, {"descr", "DESCONTO NO SUBTOTAL"}, {"valor", "50"}}}},
        {[&] { return L.Pagamento(S("DINHEIRO"), S("5000")); },
         {"04", "Pagamento", {{"descr", "DINHEIRO"}, {"valor", "5000"}}}},
        {[&] { return L.FinalizaVenda(S("0"), S("CAIXA01")); },
         {"05", "FinalizaVenda", {{"byte", "0"}, {"oper", "CAIXA01"}}}},
        {[&] { return L.CancelaCupom(S("GERENTE")); },
         {"08", "CancelaCupom", {{"oper", "GERENTE"}}}},
        {[&] { return L.CancelaVenda(S("OPERADOR9")); },
         {"07", "CancelaVenda", {{"oper", "OPERADOR"}}}},
        {[&] { return L.IniciaCupomNFiscal(); }, {"21", "IniciaCupomNFiscal", {}}},
        {[&] { return L.ImprimeLinhaNFiscal(S("SANGRIA R$ 100,00")); },
         {"06", "ImprimeLinhaNFiscal", {{"texto", "SANGRIA R$ 100,00"}}}},
        {[&] { return L.FimCupomNFiscal(); }, {"22", "FimCupomNFiscal", {}}},
        {[&] { return L.IniciaXZ(S("X")); }, {"11", "IniciaXZ", {{"t", "X"}}}},
        {[&] { return L.FinalizaXZ(S("CAIXA01")); }, {"12", "FinalizaXZ", {{"oper", "CAIXA01"}}}},
        {[&] { return L.CarregaTabAliq(S("03"), S("1200")); },
         {"13", "CarregaTabAliq", {{"aliq", "03"}, {"valor", "1200"}}}},
        {[&] { return L.NomeMoeda(S("REAL"), S("REAIS")); },
         {"14", "NomeMoeda", {{"singular", "REAL"}, {"plural", "REAIS"}}}},
        {[&] {
             // The NUL first argument is expected as a space in vasil, and the empty third line
             // stays empty rather than being dropped.
             return L.CarregaCliche('\0', S("MERCADO EXEMPLO"), S("RUA A, 1"), S(""), S("0001"),
                                    S("02"), S("12.345.678/0001-90"), S("123.456.789.110"));
         },
         {"15",
          "CarregaCliche",
          {{"vasil", " "},
           {"linha1", "MERCADO EXEMPLO"},
           {"linha2", "RUA A, 1"},
           {"linha3", ""},
           {"loja", "0001"},
           {"seq", "02"},
           {"cgc", "12.345.678/0001-90"},
           {"ie", "123.456.789.110"}}}},
        {[&] { return L.LeituraMemFiscal(S("0"), S("010126"), S("311226"), S("0001"), S("0009")); },
         {"16",
          "LeituraMemFiscal",
          {{"tipo", "0"},
           {"datain", "010126"},
           {"dataf", "311226"},
           {"redin", "0001"},
           {"redfin", "0009"}}}},
        {[&] { return L.MensagemPromocional(S("1"), S("VOLTE SEMPRE")); },
         {"17", "MensagemPromocional", {{"atrib", "1"}, {"texto", "VOLTE SEMPRE"}}}},
        {[&] { return L.ProgramaRelogio('0', S("241226"), S("101500")); },
         {"18", "ProgramaRelogio", {{"tipo", "0"}, {"data", "241226"}, {"hora", "101500"}}}},
        {[&] { return L.AbreGaveta(); }, {"19", "AbreGaveta", {}}},
        {[&] { return L.AvancoLinha(7, 5); },
         {"20", "AvancoLinha", {{"estacao", "0"}, {"linhas", "05"}}}},
        {[&] { return L.AvancoLinha(0, 123); }, {"20", "AvancoLinha", {{"linhas", "12"}}}},
        {[&] { return L.StatusImpressora(); }, {"23", "StatusImpressora", {}}},
        {[&] { return L.AutenticaDocumento(S("AUTENTICACAO 123")); },
         {"25", "AutenticaDocumento", {{"linha", "AUTENTICACAO 123"}}}},
        {[&] { return L.LeituraSensor('P'); }, {"27", "LeituraSensor", {{"sensor", "P"}}}},
        {[&] { return L.EspacamentoLinhas(3); }, {"28", "EspacamentoLinhas", {{"tipoespac", "3"}}}},
        {[&] {
             return L.IdentificaComprador(S("FULANO DE TAL"), S("F"), S("123.456.789-00"),
                                          S("RUA B, 2"), S("SAO PAULO"));
         },
         {"34",
          "IdentificaComprador",
          {{"nome", "FULANO DE TAL"},
           {"tipo", "F"},
           {"cpfcgc", "123.456.789-00"},
           {"linha1", "RUA B, 2"},
           {"linha2", "SAO PAULO"}}}},
        {[&] { return L.CupomStub(S("CAIXA01")); }, {"35", "CupomStub", {{"oper", "CAIXA01"}}}},
        {[&] { return L.SimboloMoeda(S("R$")); }, {"37", "SimboloMoeda", {{"simbmoeda", "R$"}}}},
        {[&] { return L.ConfiguraCabRodape('1'); }, {"38", "ConfiguraCabRodape", {{"flag", "1"}}}},
        {[&] { return L.NaturezaOperacao(S("VENDA A VISTA")); },
         {"42", "NaturezaOperacao", {{"descricao", "VENDA A VISTA"}}}},
        {[&] { return L.IdentificaCompradorNF(S("FULANO DE TAL, CPF 123")); },
         {"43", "IdentificaCompradorNF", {{"texto", "FULANO DE TAL, CPF 123"}}}},
        {[&] { return L.ConfiguraDocFiscal(10); }, {"47", "ConfiguraDocFiscal", {{"tipo", "10"}}}},
        {[&] { return L.ConfiguraCamposNF(S(form.c_str())); },
         {"48", "ConfiguraCamposNF", {{"texto", "CAMPO1 01 05\rCAMPO2 02 10\r"}}}},
        {[&] {
             // The spacing 7 comes back as the three digits "007"; the date goes whole into
             // datacheque, while the layout's Data=50,53,56 supplies the day, month and year
             // columns.
             return L.ImprimeCheque(S(layout.c_str()), S("123,45"), S("FULANO DE TAL"),
                                    S("SAO PAULO"), S("241226"), S("001"), 7);
         },
         {"29",
          "ImprimeCheque",
          {{"valor_col", "60"},
           {"valor_lin", "02"},
           {"extenso1_col", "10"},
           {"extenso1_lin", "04"},
           {"extenso2_col", "03"},
           {"extenso2_lin", "05"},
           {"favorecido_col", "08"},
           {"favorecido_lin", "06"},
           {"cidade_col", "30"},
           {"cidade_lin", "08"},
           {"dia_col", "50"},
           {"mes_col", "53"},
           {"ano_col", "56"},
           {"valor", "123,45"},
           {"favorecido", "FULANO DE TAL"},
           {"cidade", "SAO PAULO"},
           {"datacheque", "241226"},
           {"espacamento", "007"}}}},
    };
    // For each case the export must return 0, the next log record must be its frame with no decode
    // errors or warnings, and the emulator's reply, logged in hex, must be "00", a single zero
    // byte.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.e.name;
        Json rec = emu_->Next();
        EXPECT_EQ(emutest::Mismatch(rec, c.e), "");
        EXPECT_EQ(rec["reply"].s, "00") << c.e.name;
    }
}

TEST_F(EmulatorFiskal32, RegisterReadingHandsOutTheReplyAndVersionSendsNothing) {
    char valor[40];
    // Filling with 'x' shows exactly which bytes the library wrote.
    std::memset(valor, 'x', sizeof valor);
    ASSERT_EQ(lib_->LeRegistradores(S("03"), valor), 0);
    Json rec = emu_->Next();
    ASSERT_EQ(emutest::Mismatch(rec, {"24", "LeRegistradores", {{"regist", "03"}}}), "");
    // The log keeps the reply in hex; Unhex gives back its 22 raw bytes.
    std::string reply = emutest::Unhex(rec["reply"].s);
    ASSERT_EQ(reply.size(), 22u);
    // valor gets reply bytes 1 to 21, dropping the first byte, then a NUL at index 21; index 22
    // still holding 'x' shows that exactly 22 bytes were written.
    EXPECT_EQ(std::string(valor, 21), reply.substr(1));
    EXPECT_EQ(valor[21], '\0');
    EXPECT_EQ(valor[22], 'x');

    char v[32];
    std::memset(v, 'x', sizeof v);
    // The version string comes from the library alone: the 200 ms wait for a log record must end
    // with the Null that Next returns when none comes.
    EXPECT_EQ(lib_->VersaoBiblioteca(v), 0);
    EXPECT_STREQ(v, "3.00 - 32 bits");
    EXPECT_EQ(emu_->Next(200).type, Json::Null) << "VersaoBiblioteca put a frame on the line";
}

TEST_F(EmulatorFiskal32, StatusBytesComeBackAsSignedChars) {
    // Each row pairs a status byte with the value StatusImpressora must return, the byte read as a
    // signed char: 0xC1 is 193, and 193 - 256 = -63; 0x80 gives -128; 6 and 127 come back
    // unchanged.
    struct {
        const char* byte;
        int result;
    } rows[] = {{"0xC1", -63}, {"0xFF", -1}, {"0x80", -128}, {"6", 6}, {"127", 127}};
    for (const auto& r : rows) {
        ASSERT_EQ(emu_->Control(std::string("status ") + r.byte), "ok");
        EXPECT_EQ(lib_->StatusImpressora(), r.result) << r.byte;
    }
    // Resets the global status, so the 0x41 below can only come from the per-command fault.
    ASSERT_EQ(emu_->Control("status 0"), "ok");
    // A per-command status leaves the others alone.
    Fault("23:status:0x41");
    // The fault names code 23, StatusImpressora's, so AbreGaveta's reply still carries status 0.
    EXPECT_EQ(lib_->StatusImpressora(), 0x41);
    EXPECT_EQ(lib_->AbreGaveta(), 0);
}

TEST_F(EmulatorFiskal32, ExtraReplyBytesArePurgedBeforeTheNextCommand) {
    // The reply to StatusImpressora carries extra bytes after its status byte, and the call must
    // still return 0.
    Fault("23:long:5");
    EXPECT_EQ(lib_->StatusImpressora(), 0);
    // Clearing before the next command keeps the fault away from LeRegistradores' own reply, so
    // only the stale bytes are left to deal with.
    ASSERT_EQ(emu_->Control("clear"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // extra bytes land in the queue
    char valor[32];
    std::memset(valor, 'x', sizeof valor);
    EXPECT_EQ(lib_->LeRegistradores(S("04"), valor), 0);
    // The first record is StatusImpressora's frame, unread since SetUp's Skip; the second is
    // LeRegistradores'.
    emu_->Next();
    Json rec = emu_->Next();
    // Had the stale bytes been taken as part of this reply, valor would not match the reply logged
    // for this frame.
    EXPECT_EQ(std::string(valor, 21), emutest::Unhex(rec["reply"].s).substr(1));
}

TEST_F(EmulatorFiskal32, ShortRegisterReplyFailsAndLeavesValorAlone) {
    // Code 24 is LeRegistradores', so only its reply is cut short.
    Fault("24:short:10");
    char valor[32];
    std::memset(valor, 'x', sizeof valor);
    // All 32 bytes must still be 'x': on a short reply nothing is copied, not even a terminator.
    EXPECT_EQ(lib_->LeRegistradores(S("01"), valor), FISKAL32_ERRO_SERIAL);
    EXPECT_EQ(std::string(valor, sizeof valor), std::string(sizeof valor, 'x'));
    ASSERT_EQ(emu_->Control("clear"), "ok");
    EXPECT_EQ(lib_->StatusImpressora(), 0); // the line is usable again
}

TEST_F(EmulatorFiskal32, LateReplyWithinTheTimeOutIsTaken) {
    // Two faults on code 23 at once: one delays the reply and the other makes it 0x41, so getting
    // 0x41 back shows the late reply itself was taken.
    Fault("23:delay:1");
    Fault("23:status:0x41");
    int64_t t0 = MonoMs();
    EXPECT_EQ(lib_->StatusImpressora(), 0x41);
    // 900 leaves a 100 ms margin under the one-second delay.
    EXPECT_GE(MonoMs() - t0, 900);
}

// The one test here that waits out fiskal32's 15-second time-out.
TEST_F(EmulatorFiskal32, ReplyAfterTheTimeOutGives6AndIsDroppedByTheNextCommand) {
    // Sixteen seconds is past the 15-second time-out, so the reply arrives only after the call has
    // given up.
    Fault("23:delay:16");
    Fault("23:status:0x41");
    int64_t t0 = MonoMs();
    EXPECT_EQ(lib_->StatusImpressora(), FISKAL32_TIMEOUT);
    int64_t waited = MonoMs() - t0;
    // The window of 13.9 to 16 seconds leaves slack on both sides of the 15-second time-out.
    EXPECT_GE(waited, 13900);
    EXPECT_LE(waited, 16000);
    ASSERT_EQ(emu_->Control("clear"), "ok");
    // Once the late byte is in the queue, the next command's purge drops it.
    std::this_thread::sleep_for(std::chrono::milliseconds(16500 - (MonoMs() - t0)));
    // A result of 0 shows that AbreGaveta took its own reply and not the stale status byte 0x41.
    EXPECT_EQ(lib_->AbreGaveta(), 0);
}

} // namespace

#endif // ECFEMU_BIN
