// ecfif32 (the Linux .so, loaded with dlopen) against the printer emulator
// over a pseudo-terminal: every export's frame decodes back to the call's
// arguments (with the trailer "00000" checked by the emulator), the fiscal
// memory capture, and the printer's misbehaviours with the library's results.
#ifdef ECFEMU_BIN

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "ecfif32.h"
#include "emulator_harness.h"

namespace {

using emutest::Expect;
using emutest::Json;
using emutest::MonoMs;

// The exports take non-const char*, so literals and c_str() results are cast to fit.
char* S(const char* s) {
    return const_cast<char*>(s);
}

// Typing each pointer with decltype of the declaration in ecfif32.h means any change to an
// export's signature breaks the calls below at compile time.
struct Ecfif32Lib {
    void* h = nullptr;
#define FN(name) decltype(&::name) name = nullptr
    FN(IniciaImpressora);
    FN(FinalizaImpressora);
    FN(VersaoBiblioteca);
    FN(ImprimeCabecalho);
    FN(VendaItem);
    FN(CancelaItem);
    FN(DescontoItem);
    FN(Pagamento);
    FN(FechaCupom);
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
    FN(StatusImpressora);
    FN(LeRegistradores);
    FN(AutenticaDocumento);
    FN(LeituraSensor);
    FN(IdentificaComprador);
    FN(CupomStub);
    FN(SimboloMoeda);
    FN(Comando39);
    FN(Comando40);
    FN(Comando41);
    FN(Comando44);
    FN(Comando46);
    FN(Comando48);
#undef FN
    // Counts the export names dlsym could not resolve. Load succeeds only when this stays zero.
    int missing = 0;

    template <class F> void Get(F*& f, const char* name) {
        f = reinterpret_cast<F*>(dlsym(h, name));
        // Get does not stop at the first missing name, so the count covers every export.
        if (!f) ++missing;
    }
    bool Load() {
        h = dlopen(ECFIF32_SO, RTLD_NOW | RTLD_LOCAL);
        // On failure `h` stays null, so the destructor skips dlclose and every pointer stays null.
        if (!h) return false;
#define GET(name) Get(name, #name)
        GET(IniciaImpressora);
        GET(FinalizaImpressora);
        GET(VersaoBiblioteca);
        GET(ImprimeCabecalho);
        GET(VendaItem);
        GET(CancelaItem);
        GET(DescontoItem);
        GET(Pagamento);
        GET(FechaCupom);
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
        GET(StatusImpressora);
        GET(LeRegistradores);
        GET(AutenticaDocumento);
        GET(LeituraSensor);
        GET(IdentificaComprador);
        GET(CupomStub);
        GET(SimboloMoeda);
        GET(Comando39);
        GET(Comando40);
        GET(Comando41);
        GET(Comando44);
        GET(Comando46);
        GET(Comando48);
#undef GET
        return missing == 0;
    }
    ~Ecfif32Lib() {
        if (h) dlclose(h);
    }
};

class EmulatorEcfif32 : public ::testing::Test {
  protected:
    // Failures here cannot abort the tests directly. They are kept in setupError_, and each test's
    // SetUp fails with that text. One emulator and one loaded copy of the library serve the whole
    // suite.
    static void SetUpTestSuite() {
        emu_ = new emutest::Emulator;
        lib_ = new Ecfif32Lib;
        if (!emu_->Start("ecfif32", {"--lenient"})) {
            setupError_ = "the emulator did not start";
            return;
        }
        if (!lib_->Load()) {
            setupError_ = "cannot load " ECFIF32_SO;
            return;
        }
        // Plain dlopen (a link namespace of its own does not work under the
        // sanitizers): another test of this program may have left this copy's
        // port open, so close it first.
        lib_->FinalizaImpressora();
        // Any nonzero result of opening the port is recorded as the setup error.
        if (int r = lib_->IniciaImpressora(S(emu_->path().c_str())))
            setupError_ = "IniciaImpressora returned " + std::to_string(r);
    }
    static void TearDownTestSuite() {
        // Guarded because Load may have failed before FinalizaImpressora was resolved. Deleting
        // lib_ runs its dlclose.
        if (lib_->FinalizaImpressora) lib_->FinalizaImpressora();
        delete lib_;
        delete emu_;
    }
    void SetUp() override {
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        // Clears the faults and pacing another test may have set, so each test starts from the
        // emulator's defaults.
        ASSERT_EQ(emu_->Control("clear"), "ok");
        ASSERT_EQ(emu_->Control("baud 0"), "ok");
        // Skips the records already kept, so that the records read with Next start with this
        // test's traffic.
        emu_->Skip();
    }
    void TearDown() override {
        // Done again on the way out, so that a test which failed midway does not leave a fault or
        // pacing for the next one.
        emu_->Control("clear");
        emu_->Control("baud 0");
    }
    // Rules take the form of a command code, a kind and an optional argument, for example
    // "19:delay:1.5".
    void Fault(const std::string& rule) { ASSERT_EQ(emu_->Control("fault " + rule), "ok") << rule; }

    static std::string ReadAll(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The capture file with its CR LF line ends taken back to LF.
    static std::string Captured(const std::string& path) {
        std::string s = ReadAll(path), out;
        for (size_t i = 0; i < s.size(); ++i)
            if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
        return out;
    }

    static emutest::Emulator* emu_;
    static Ecfif32Lib* lib_;
    static std::string setupError_;
};

emutest::Emulator* EmulatorEcfif32::emu_ = nullptr;
Ecfif32Lib* EmulatorEcfif32::lib_ = nullptr;
std::string EmulatorEcfif32::setupError_;

TEST_F(EmulatorEcfif32, EveryCommandDecodesBackToItsArguments) {
    Ecfif32Lib& L = *lib_;
    // Longer than the 66-character description field, so the second VendaItem case expects only
    // the first 66 characters back.
    const std::string d66(70, 'D');
    struct Case {
        std::function<int()> call;
        Expect e;
    } cases[] = {
        {[&] { return L.ImprimeCabecalho(); }, {"00", "ImprimeCabecalho", {}}},
        {[&] {
             return L.VendaItem(S("7891234567890"), S("ARROZ 5KG"), S("1"), S("1990"), S("T1"),
                                S("UN"), S("0"));
         },
         {"01",
          "VendaItem",
          {{"codigo", "7891234567890"},
           {"descr", "ARROZ 5KG"},
           {"qtd", "1"},
           {"preco", "1990"},
           {"st", "T1"},
           {"un", "UN"},
           {"form", "0"}}}},
        {[&] {
             // Each argument is over its field width: the 14-digit code comes back as 13 digits,
             // quantity as 7, price as 9 and "12" as "1". DescSubTotal keeps 10 characters and
             // CancelaVenda keeps 8.
             return L.VendaItem(S("12345678901234"), S(d66.c_str()), S("12345678"), S("1234567890"),
                                S("T"), S("U"), S("12"));
         },
         {"01",
          "VendaItem",
          {{"codigo", "1234567890123"},
           {"descr", d66.substr(0, 66)},
           {"qtd", "1234567"},
           {"preco", "123456789"},
           {"st", "T"},
           {"un", "U"},
           {"form", "1"}}}},
        {[&] { return L.CancelaItem(S("FEIJAO"), S("2")); },
         {"02", "CancelaItem", {{"descr", "FEIJAO"}, {"trans", "2"}}}},
        {[&] { return L.DescontoItem(S("D"), S("DESCONTO"), S("100")); },
         {"03", "DescontoItem", {{"c", "D"}, {"descr", "DESCONTO"}, {"valor", "100"}}}},
        {[&] { return L.AcrescSubTotal(S("%"), S("ACRESCIMO"), S("1000")); },
         {"09", "AcrescSubTotal", {{"c", "%"}, {"descr", "ACRESCIMO"}, {"valor", "1000"}}}},
        {[&] { return L.DescSubTotal(S("D"), S("DESCONTO SUBTOTAL"), S("50")); },
         {"10", "DescSubTotal", {{"c", "D"}, {"descr", "DESCONTO S"}, {"valor", "50"}}}},
        {[&] { return L.Pagamento(S("01"), S("DINHEIRO"), S("5000"), S("0")); },
         {"04",
          "Pagamento",
          {{"codigo", "01"}, {"descr", "DINHEIRO"}, {"valor", "5000"}, {"c", "0"}}}},
        {[&] { return L.FechaCupom(S("CAIXA01")); },
         {"05", "FechaCupom", {{"zero", "0"}, {"oper", "CAIXA01"}}}},
        {[&] { return L.CancelaCupom(S("C"), S("GERENTE")); },
         {"08", "CancelaCupom", {{"c", "C"}, {"oper", "GERENTE"}}}},
        {[&] { return L.CancelaVenda(S("OPERADOR9")); },
         {"07", "CancelaVenda", {{"oper", "OPERADOR"}}}},
        {[&] { return L.ImprimeLinhaNFiscal(S("SANGRIA R$ 100,00")); },
         {"06", "ImprimeLinhaNFiscal", {{"texto", "SANGRIA R$ 100,00"}}}},
        {[&] { return L.IniciaXZ(S("X")); }, {"11", "IniciaXZ", {{"t", "X"}}}},
        {[&] { return L.FinalizaXZ(S("CAIXA01")); }, {"12", "FinalizaXZ", {{"oper", "CAIXA01"}}}},
        {[&] { return L.CarregaTabAliq(S("3"), S("1200")); },
         {"13", "CarregaTabAliq", {{"aliq", "3"}, {"valor", "1200"}}}},
        {[&] {
             // The empty first argument is expected to decode as one NUL byte.
             return L.CarregaCliche(S(""), S("MERCADO EXEMPLO"), S("RUA A, 1"), S(""), S("001"),
                                    S("2"), S("12.345.678/0001-90"), S("123.456"), S("N"));
         },
         {"15",
          "CarregaCliche",
          {{"vasil", std::string(1, '\0')},
           {"linha1", "MERCADO EXEMPLO"},
           {"linha2", "RUA A, 1"},
           {"linha3", ""},
           {"loja", "001"},
           {"seq", "2"},
           {"cgc", "12.345.678/0001-90"},
           {"ie", "123.456"},
           {"c", "N"}}}},
        {[&] { return L.LeituraMemFiscal(S("0"), S("010126"), S("311226"), S("unused")); },
         {"16", "LeituraMemFiscal", {{"tipo", "0"}, {"inicio", "010126"}, {"fim", "311226"}}}},
        {[&] { return L.LeituraMemFiscal(S("1"), S("1"), S("12"), S("unused")); },
         {"16", "LeituraMemFiscal", {{"tipo", "1"}, {"inicio", "1"}, {"fim", "12"}}}},
        {[&] { return L.MensagemPromocional(S("1"), S("VOLTE SEMPRE")); },
         {"17", "MensagemPromocional", {{"atrib", "1"}, {"texto", "VOLTE SEMPRE"}}}},
        {[&] { return L.ProgramaRelogio(S("0"), S("241226"), S("101500")); },
         {"18", "ProgramaRelogio", {{"tipo", "0"}, {"data", "241226"}, {"hora", "101500"}}}},
        {[&] { return L.ProgramaRelogio(S("1"), S("241226"), S("101500")); },
         {"18", "ProgramaRelogio", {{"tipo", "1"}, {"data", "000000"}, {"hora", "000000"}}}},
        {[&] { return L.AbreGaveta(); }, {"19", "AbreGaveta", {}}},
        {[&] { return L.AvancoLinha(S("5")); }, {"20", "AvancoLinha", {{"linhas", "05"}}}},
        {[&] { return L.AvancoLinha(S("150")); }, {"20", "AvancoLinha", {{"linhas", "15"}}}},
        {[&] { return L.AvancoLinha(S("-3")); }, {"20", "AvancoLinha", {{"linhas", "-0"}}}},
        {[&] { return L.AvancoLinha(S(" 7")); }, {"20", "AvancoLinha", {{"linhas", "07"}}}},
        {[&] { return L.AvancoLinha(S("A")); }, {"20", "AvancoLinha", {{"linhas", "00"}}}},
        {[&] { return L.StatusImpressora(); }, {"23", "StatusImpressora", {}}},
        {[&] { return L.AutenticaDocumento(); }, {"25", "AutenticaDocumento", {}}},
        {[&] { return L.LeituraSensor(S("P")); }, {"27", "LeituraSensor", {{"sensor", "P"}}}},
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
        {[&] { return L.Comando39(S("1"), S("ABC")); },
         {"39", "Comando39", {{"campo1", "1"}, {"campo2", "ABC"}}}},
        {[&] { return L.Comando40(S("12"), S("TEXTO DO CAMPO DOIS")); },
         {"40", "Comando40", {{"campo1", "12"}, {"campo2", "TEXTO DO CAMPO DOIS"}}}},
        {[&] { return L.Comando41(S("3"), S("VINTE"), S("123")); },
         {"41", "Comando41", {{"campo1", "3"}, {"campo2", "VINTE"}, {"campo3", "123"}}}},
        {[&] { return L.Comando44(S("123456"), S("7")); },
         {"44", "Comando44", {{"campo1", "123456"}, {"campo2", "7"}}}},
        {[&] { return L.Comando46(S("99"), S("1"), S("22")); },
         {"46", "Comando46", {{"campo1", "99"}, {"campo2", "1"}, {"campo3", "22"}}}},
        {[&] { return L.Comando48(S("Z")); }, {"48", "Comando48", {{"campo1", "Z"}}}},
    };
    // For each case, the call must succeed, the emulator's next record must match the expected
    // code, name and fields (Mismatch gives "" on a match), and the frame must end with "00000".
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), ECFIF32_SUCESSO) << c.e.name;
        Json rec = emu_->Next();
        EXPECT_EQ(emutest::Mismatch(rec, c.e), "");
        EXPECT_EQ(rec["trailer"].s, emutest::Hex("00000")) << c.e.name;
    }
}

TEST_F(EmulatorEcfif32, RegisterReadingHandsOutTheReplyAndVersionSendsNothing) {
    char valor[40];
    std::memset(valor, 'x', sizeof valor);
    // The single-character register number "3" is expected to decode unchanged.
    ASSERT_EQ(lib_->LeRegistradores(S("3"), valor), ECFIF32_SUCESSO);
    Json rec = emu_->Next();
    ASSERT_EQ(emutest::Mismatch(rec, {"24", "LeRegistradores", {{"regist", "3"}}}), "");
    std::string reply = emutest::Unhex(rec["reply"].s);
    // The reply is the status byte and then 21 register bytes.
    ASSERT_EQ(reply.size(), 22u);
    // The library copies the 21 bytes after the status and writes a NUL at index 21. It leaves
    // index 22 untouched, so the buffer needs at least 22 bytes.
    EXPECT_EQ(std::string(valor, 21), reply.substr(1));
    EXPECT_EQ(valor[21], '\0');
    EXPECT_EQ(valor[22], 'x');
    // A null buffer still gets a success, and Next consumes the record of that frame.
    EXPECT_EQ(lib_->LeRegistradores(S("01"), nullptr), ECFIF32_SUCESSO);
    emu_->Next();

    // Another status: valor stays as it was.
    ASSERT_EQ(emu_->Control("status 0x30"), "ok");
    std::memset(valor, 'x', sizeof valor);
    // A status other than 33 is returned as it is, and the buffer is not written at all.
    EXPECT_EQ(lib_->LeRegistradores(S("01"), valor), 0x30);
    EXPECT_EQ(std::string(valor, sizeof valor), std::string(sizeof valor, 'x'));
    // Puts back the status 33 that the other tests expect.
    ASSERT_EQ(emu_->Control("status 33"), "ok");

    char v[64];
    std::memset(v, 'x', sizeof v);
    // The result is the very pointer passed in.
    EXPECT_EQ(lib_->VersaoBiblioteca(v), v);
    emu_->Skip();
    // After skipping the records so far, nothing new must arrive within 200 ms.
    EXPECT_EQ(emu_->Next(200).type, Json::Null) << "VersaoBiblioteca put a frame on the line";
}

TEST_F(EmulatorEcfif32, FiscalMemoryReportIsCapturedUpToEtx) {
    // Tipo "2" is asked with a date range and tipo "3" with a numeric range.
    for (const char* tipo : {"2", "3"}) {
        std::string file = emu_->dir() + "/memoria" + tipo + ".txt";
        bool dates = std::string(tipo) == "2";
        int64_t t0 = MonoMs();
        EXPECT_EQ(lib_->LeituraMemFiscal(S(tipo), S(dates ? "010100" : "1"),
                                         S(dates ? "311299" : "9999"), S(file.c_str())),
                  ECFIF32_SUCESSO);
        // Ending in under 5 s shows that the ETX ended the capture, not the quiet limit.
        EXPECT_LT(MonoMs() - t0, 5000) << "the capture did not end at the ETX";
        Json rec = emu_->Next();
        ASSERT_EQ(rec["name"].s, "LeituraMemFiscal");
        ASSERT_TRUE(rec["report_etx"].b);
        std::string got = Captured(file);
        // The capture is the '!' status byte and then the report_len bytes the emulator sent, once
        // CR LF is taken back to LF.
        ASSERT_EQ(got.size(), 1 + size_t(rec["report_len"].n)) << got;
        EXPECT_EQ(got[0], '!');
        EXPECT_EQ(got.back(), '\x03');
        EXPECT_NE(got.find("LEITURA DA MEMORIA FISCAL"), std::string::npos);
    }
}

TEST_F(EmulatorEcfif32, ReportPacedAt9600BitsTakesItsLineTime) {
    ASSERT_EQ(emu_->Control("baud 9600"), "ok");
    std::string file = emu_->dir() + "/memoria_9600.txt";
    int64_t t0 = MonoMs();
    EXPECT_EQ(lib_->LeituraMemFiscal(S("3"), S("1"), S("9999"), S(file.c_str())), ECFIF32_SUCESSO);
    int64_t took = MonoMs() - t0;
    Json rec = emu_->Next();
    // 960 bytes a second: the report cannot have come faster than that.
    EXPECT_GE(took, int64_t(rec["report_len"].n * 1000 / 960 * 9 / 10));
    EXPECT_EQ(Captured(file).size(), 1 + size_t(rec["report_len"].n));
}

TEST_F(EmulatorEcfif32, ReportWithoutEtxEndsAfterFiveQuietSeconds) {
    Fault("16:noetx");
    std::string file = emu_->dir() + "/memoria_noetx.txt";
    int64_t t0 = MonoMs();
    EXPECT_EQ(lib_->LeituraMemFiscal(S("2"), S("010100"), S("311299"), S(file.c_str())),
              ECFIF32_SUCESSO);
    int64_t took = MonoMs() - t0;
    // Without an ETX, the call returns only after the quiet limit, within 5 to 8 s.
    EXPECT_GE(took, 5000);
    EXPECT_LE(took, 8000);
    Json rec = emu_->Next();
    ASSERT_FALSE(rec["report_etx"].b);
    std::string got = Captured(file);
    EXPECT_EQ(got.size(), 1 + size_t(rec["report_len"].n));
    EXPECT_EQ(got.find('\x03'), std::string::npos);
}

TEST_F(EmulatorEcfif32, StatusBytesComeBackAsSignedChars) {
    struct {
        const char* byte;
        int result;
    } rows[] = {{"0xC1", -63}, {"0xFF", -1}, {"10", 10}, {"0", 0}, {"33", 33}};
    for (const auto& r : rows) {
        ASSERT_EQ(emu_->Control(std::string("status ") + r.byte), "ok");
        EXPECT_EQ(lib_->StatusImpressora(), r.result) << r.byte;
    }
}

TEST_F(EmulatorEcfif32, SilentPrinterGives10AfterTheCommandsTimeOut) {
    Fault("19:noreply"); // AbreGaveta waits 5 s
    int64_t t0 = MonoMs();
    EXPECT_EQ(lib_->AbreGaveta(), ECFIF32_TIMEOUT);
    int64_t took = MonoMs() - t0;
    // Bounds the 5 s wait from below with 100 ms slack and from above with 2 s.
    EXPECT_GE(took, 4900);
    EXPECT_LE(took, 7000);
    EXPECT_EQ(lib_->StatusImpressora(), ECFIF32_SUCESSO); // the port stays usable
}

TEST_F(EmulatorEcfif32, LateReplyWithinTheTimeOutIsTaken) {
    Fault("19:delay:1.5");
    int64_t t0 = MonoMs();
    EXPECT_EQ(lib_->AbreGaveta(), ECFIF32_SUCESSO);
    // A reply 1.5 s late is still within the wait, and the call's duration shows it really waited.
    EXPECT_GE(MonoMs() - t0, 1400);
}

TEST_F(EmulatorEcfif32, ExtraReplyBytesArePurgedBeforeTheNextCommand) {
    Fault("23:long:5");
    EXPECT_EQ(lib_->StatusImpressora(), ECFIF32_SUCESSO);
    // Stops the long replies, then waits 100 ms so that the surplus bytes have reached the port
    // before the next command.
    ASSERT_EQ(emu_->Control("clear"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char valor[32];
    std::memset(valor, 'x', sizeof valor);
    // If the surplus bytes were not discarded, they would be read as the start of this reply and
    // `valor` would not match the emulator's record.
    EXPECT_EQ(lib_->LeRegistradores(S("03"), valor), ECFIF32_SUCESSO);
    // The first record is the earlier StatusImpressora and the second is this LeRegistradores.
    emu_->Next();
    Json rec = emu_->Next();
    EXPECT_EQ(std::string(valor, 21), emutest::Unhex(rec["reply"].s).substr(1));
}

TEST_F(EmulatorEcfif32, ShortOrTrickledRegisterReplies) {
    struct {
        const char* fault;
        int result;
    } rows[] = {
        {"24:short:10", ECFIF32_TIMEOUT},    // fewer bytes than asked: 10
        {"24:trickle:10", ECFIF32_SUCESSO},  // gaps well inside the 100 ms interval
        {"24:trickle:150", ECFIF32_TIMEOUT}, // a gap past the interval ends the read short
    };
    for (const auto& r : rows) {
        // Cleared before each row so that only that row's fault is active.
        ASSERT_EQ(emu_->Control("clear"), "ok");
        Fault(r.fault);
        char valor[32];
        std::memset(valor, 'x', sizeof valor);
        EXPECT_EQ(lib_->LeRegistradores(S("01"), valor), r.result) << r.fault;
        Json rec = emu_->Next();
        // On success the buffer holds the reply without its status byte. On timeout it must still
        // be all 'x'.
        if (r.result == ECFIF32_SUCESSO)
            EXPECT_EQ(std::string(valor, 21), emutest::Unhex(rec["reply"].s).substr(1));
        else
            EXPECT_EQ(std::string(valor, sizeof valor), std::string(sizeof valor, 'x')) << r.fault;
    }
    ASSERT_EQ(emu_->Control("clear"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(3400)); // the slow trickle's tail
    // Once the late bytes are over, a fresh command must get its own reply, which shows the port
    // was left usable.
    EXPECT_EQ(lib_->StatusImpressora(), ECFIF32_SUCESSO);
}

} // namespace

#endif // ECFEMU_BIN
