// ecfif32's SERIAL over the fake port: opening, the error codes from their
// causes, line-error precedence, queue operations and per-write CTS flow.
#include <functional>
#include <vector>

#include "ecfif32_fixture.h"

namespace {

// Drives a SERIAL of its own rather than the library globals, so each test sees one object against
// the fake port.
class SerialTest : public ::testing::Test {
  protected:
    void SetUp() override { fake::Reset(); }
    void TearDown() override {
        s.ZeraEstado(); // the fake port dies with Reset; never close it twice
        fake::Reset();
    }
    // Uses the same 9600 baud, 1024-byte receive size and 522-byte transmit size that the library
    // uses.
    int Abre(const char* nome = "COM1") { return s.Inicializa(S(nome), 9600, 1024, 522); }

    SERIAL s;
};

// CreateFileA gets read and write access, no sharing, OPEN_EXISTING and no flags. The DCB is 8N1
// with parity checking off and CTS output flow on.
TEST_F(SerialTest, OpensAt9600_8N1WithCtsFlowAndReadTimeouts) {
    ASSERT_EQ(1, Abre());
    ASSERT_GE(AchaChamada("CreateFileA"), 0);
    const auto& open = fake::Calls()[AchaChamada("CreateFileA")];
    EXPECT_EQ("COM1", open.data);
    EXPECT_EQ(
        (std::vector<long long>{(long long)(GENERIC_READ | GENERIC_WRITE), 0, OPEN_EXISTING, 0}),
        open.args);

    DCB d = fake::Dcb();
    EXPECT_EQ(9600u, d.BaudRate);
    EXPECT_EQ(8, d.ByteSize);
    EXPECT_EQ(NOPARITY, d.Parity);
    EXPECT_EQ(ONESTOPBIT, d.StopBits);
    EXPECT_EQ(0u, d.fParity);
    EXPECT_EQ(1u, d.fOutxCtsFlow);
    // Members the open does not set keep the port's own values.
    EXPECT_EQ(2048, d.XonLim);
    EXPECT_EQ(1u, d.fDtrControl);
    EXPECT_EQ(0x13, d.XoffChar);

    // Read time-outs: 100 ms between bytes, 100 ms a byte, and a 10 s constant.
    COMMTIMEOUTS t = fake::Timeouts();
    EXPECT_EQ(100u, t.ReadIntervalTimeout);
    EXPECT_EQ(100u, t.ReadTotalTimeoutMultiplier);
    EXPECT_EQ(10000u, t.ReadTotalTimeoutConstant);
    // The write bound of a 15 s reply: 2 ms a byte at 9600 bit/s.
    EXPECT_EQ(2u, t.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(15000u, t.WriteTotalTimeoutConstant);

    // No SetupComm call is made; the two sizes are only kept by the object, which enforces them
    // itself.
    EXPECT_EQ(0, fake::CountCalls("SetupComm"));
    EXPECT_EQ(1024, s.m_tamrxbuffer);
    EXPECT_EQ(522, s.m_tamtxbuffer);
    EXPECT_EQ(0, s.GetErro(nullptr));
}

// The port starts with another program's settings; NotCleanedUp returns an empty string when none
// of them survive the open.
TEST_F(SerialTest, OpenClearsWhatAnotherProgramLeftOnThePort) {
    const DCB left = fake::LeftOverDcb();
    fake::SetPortDcb(left);
    ASSERT_EQ(1, Abre());
    const DCB d = fake::Dcb();
    EXPECT_EQ("", fake::NotCleanedUp(left, d));
    EXPECT_EQ(9600u, d.BaudRate);
    EXPECT_EQ(1u, d.fOutxCtsFlow);
    // The per-write CTS switch keeps the port clean.
    DWORD n = 0;
    char quadro[9] = {};
    // A write with cts 0 switches flow off through SetCommState, and that switch must not bring
    // any of the old settings back.
    ASSERT_EQ(1, s.TxDados(quadro, sizeof quadro, &n, 0));
    EXPECT_EQ("", fake::NotCleanedUp(left, fake::Dcb()));
}

// A failed SetCommTimeouts during open still gives 1 and leaves no code pending.
TEST_F(SerialTest, SetCommTimeoutsFailureIsNotReported) {
    fake::FailNext("SetCommTimeouts");
    EXPECT_EQ(1, Abre());
    EXPECT_EQ(0, s.GetErro(nullptr));
}

// One row per error condition: how it is caused, the operation that fails
// and the code and text that GetErro then hands out.
struct CausaErro {
    const char* nome;
    std::function<int(SERIAL&)> provoca; // returns the failing operation's result
    int codigo;
    const char* texto;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const CausaErro& c, std::ostream* os) {
    *os << c.nome;
}

class ErroSerialTest : public SerialTest, public ::testing::WithParamInterface<CausaErro> {};

int AbreCom1(SERIAL& s) {
    return s.Inicializa(S("COM1"), 9600, 1024, 522);
}

// The static 600-byte block is large enough for the 523-byte over-limit write; the sent count is
// discarded.
int Envia(SERIAL& s, DWORD n, int cts) {
    static char bloco[600];
    DWORD env = 0;
    return s.TxDados(bloco, n, &env, cts);
}

// The static 1100-byte block holds the 1025-byte over-limit read. The count starts at 99 and the
// time-out is 1 s.
int Recebe(SERIAL& s, DWORD n) {
    static char bloco[1100];
    DWORD rec = 99;
    return s.RxDados(bloco, n, &rec, 1);
}

const CausaErro kCausas[] = {
    {"FinalizaOnClosed", [](SERIAL& s) { return s.Finaliza(); }, 1, "Serial nao inicializada"},
    {"LimpaBufferOnClosed", [](SERIAL& s) { return s.LimpaBuffer(0); }, 1,
     "Serial nao inicializada"},
    {"TemDadosOnClosed", [](SERIAL& s) { return s.TemDados(3); }, 1, "Serial nao inicializada"},
    {"VerificaCTSOnClosed", [](SERIAL& s) { return s.VerificaCTS(); }, 1,
     "Serial nao inicializada"},
    {"TxDadosOnClosed", [](SERIAL& s) { return Envia(s, 1, 0); }, 1, "Serial nao inicializada"},
    {"RxDadosOnClosed", [](SERIAL& s) { return Recebe(s, 1); }, 1, "Serial nao inicializada"},
    {"SecondOpen",
     [](SERIAL& s) {
         // The first open of COM1 succeeds, so the COM2 open meets an open port and fails with 2.
         AbreCom1(s);
         return s.Inicializa(S("COM2"), 9600, 1024, 522);
     },
     2, "Serial ja inicializada"},
    {"UnknownPort", [](SERIAL& s) { return s.Inicializa(S("COM7"), 9600, 1024, 522); }, 3,
     "Erro na Abertura"},
    {"GetCommStateFails",
     [](SERIAL& s) {
         fake::FailNext("GetCommState");
         return AbreCom1(s);
     },
     4, "Problemas na Configuracao"},
    {"SetCommStateFailsOnOpen",
     [](SERIAL& s) {
         fake::FailNext("SetCommState");
         return AbreCom1(s);
     },
     4, "Problemas na Configuracao"},
    {"SetCommStateFailsOnFlowSwitch",
     [](SERIAL& s) {
         AbreCom1(s);
         fake::FailNext("SetCommState");
         // The open leaves CTS flow on, so a write with cts 0 must call SetCommState, and that
         // call fails.
         return Envia(s, 9, 0);
     },
     4, "Problemas na Configuracao"},
    {"PurgeFails",
     [](SERIAL& s) {
         AbreCom1(s);
         fake::FailNext("PurgeComm");
         return s.LimpaBuffer(1);
     },
     5, "Erro no Flush"},
    {"TxOneOverLimit",
     [](SERIAL& s) {
         AbreCom1(s);
         // 523 is one byte over the 522 transmit size, so the write fails with 6.
         return Envia(s, 523, 1);
     },
     6, "Buffer muito pequeno para comunicacao"},
    {"RxOneOverLimit",
     [](SERIAL& s) {
         AbreCom1(s);
         return Recebe(s, 1025);
     },
     6, "Buffer muito pequeno para comunicacao"},
    {"CtsHoldsWriteWithFlow",
     [](SERIAL& s) {
         AbreCom1(s);
         fake::SetCtsHold(true);
         return Envia(s, 9, 1);
     },
     7, "Timeout de CTS"},
    {"CtsHoldsAndNothingRead",
     [](SERIAL& s) {
         AbreCom1(s);
         fake::SetCtsHold(true);
         // With CTS held and nothing received, the failed read reports 7; without the hold it
         // reports 10, as in NothingRead.
         return Recebe(s, 1);
     },
     7, "Timeout de CTS"},
    {"TransmitQueueBusy",
     [](SERIAL& s) {
         AbreCom1(s);
         // Bytes still waiting in the transmit queue stop the write with 8.
         fake::SetOutQueue(3);
         return Envia(s, 9, 1);
     },
     8, "Transmissao pendente"},
    {"WriteFileFails",
     [](SERIAL& s) {
         AbreCom1(s);
         fake::FailNext("WriteFile");
         return Envia(s, 9, 1);
     },
     9, "Erro na Transmissao"},
    {"NothingRead",
     [](SERIAL& s) {
         AbreCom1(s);
         return Recebe(s, 1);
     },
     10, "Erro desconhecido"},
    {"ShortRead",
     [](SERIAL& s) {
         AbreCom1(s);
         // Only 2 of the 3 bytes arrive, which is the same code 10 as receiving nothing.
         fake::Deliver("!!");
         return Recebe(s, 3);
     },
     10, "Erro desconhecido"},
    {"ReadFileFails",
     [](SERIAL& s) {
         AbreCom1(s);
         fake::FailNext("ReadFile");
         return Recebe(s, 1);
     },
     11, "Erro na Recepcao"},
};

// Each row's operation returns 0. GetErro then returns the code and writes its text over the 'x'
// fill, and the second call finds the code already cleared.
TEST_P(ErroSerialTest, FailsWithItsCodeAndText) {
    const CausaErro& c = GetParam();
    EXPECT_EQ(0, c.provoca(s)) << "the operation should fail";
    char texto[64];
    std::memset(texto, 'x', sizeof texto);
    EXPECT_EQ(c.codigo, s.GetErro(texto));
    EXPECT_STREQ(c.texto, texto);
    EXPECT_EQ(0, s.GetErro(nullptr)) << "GetErro clears the code";
}

// Each test is named after its row's nome, so every nome must be a valid test name.
INSTANTIATE_TEST_SUITE_P(Causas, ErroSerialTest, ::testing::ValuesIn(kCausas),
                         [](const auto& info) { return std::string(info.param.nome); });

// Both limits are inclusive: 522 bytes sent and 1024 received succeed, while 523 and 1025 fail
// before any WriteFile or ReadFile.
TEST_F(SerialTest, LimitsAreInclusive) {
    ASSERT_EQ(1, Abre());
    EXPECT_EQ(1, Envia(s, 522, 1));
    EXPECT_EQ(1, fake::Writes().size());
    fake::Deliver(std::string(1024, 'a'));
    EXPECT_EQ(1, Recebe(s, 1024));
    // One byte more fails before anything reaches the port.
    fake::ClearCalls();
    EXPECT_EQ(0, Envia(s, 523, 1));
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
    EXPECT_EQ(0, Recebe(s, 1025));
    EXPECT_EQ(0, fake::CountCalls("ReadFile"));
}

// The refused second open makes no port call and keeps the COM1 handle.
TEST_F(SerialTest, SecondOpenLeavesTheOpenPortAlone) {
    ASSERT_EQ(1, Abre());
    fake::ClearCalls();
    EXPECT_EQ(0, s.Inicializa(S("COM2"), 9600, 1024, 522));
    EXPECT_TRUE(fake::Calls().empty()) << NomesChamadas();
    EXPECT_EQ("COM1", fake::OpenedName());
    EXPECT_NE(nullptr, s.m_idcom);
}

// COM7 is not a fake port, so CreateFileA fails with ERROR_FILE_NOT_FOUND. FormatMessageA is asked
// for the neutral-language system text, and the box shows the open error text and that message
// joined by '|'.
TEST_F(SerialTest, OpenFailureShowsSystemTextAndEndsClosed) {
    EXPECT_EQ(0, Abre("COM7"));
    EXPECT_EQ(nullptr, s.m_idcom);
    EXPECT_EQ("DLL CreateFile error|fake system error 2\r\n", fake::LastMessageBox());
    const auto& box = fake::Calls()[AchaChamada("MessageBoxA")];
    EXPECT_EQ(MB_OK | MB_ICONINFORMATION, box.args[0]);
    const auto& fmt = fake::Calls()[AchaChamada("FormatMessageA")];
    EXPECT_EQ(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                  FORMAT_MESSAGE_IGNORE_INSERTS,
              fmt.args[0]);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, fmt.args[1]);
    EXPECT_EQ(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), fmt.args[2]);
    EXPECT_EQ(3, s.GetErro(nullptr));
    // Closed for good: the next open works.
    EXPECT_EQ(1, Abre());
}

// Neither an invisible window station nor a failed station query shows a box. The station is still
// asked exactly once per failed open, and the code is still 3.
TEST_F(SerialTest, NoBoxWhereNobodyCouldCloseIt) {
    struct Caso {
        const char* nome;
        std::function<void()> prepara;
    } casos[] = {
        {"a service's window station", [] { fake::SetWindowStationVisible(false); }},
        {"the station cannot be asked", [] { fake::FailNext("GetUserObjectInformationA"); }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        fake::Reset();
        c.prepara();
        EXPECT_EQ(0, Abre("COM7"));
        EXPECT_EQ(0, fake::CountCalls("MessageBoxA"));
        EXPECT_EQ(1, fake::CountCalls("GetUserObjectInformationA"));
        EXPECT_EQ(nullptr, s.m_idcom);
        EXPECT_EQ(3, s.GetErro(nullptr));
        EXPECT_EQ(1, Abre()) << "closed for good";
        // Closes the port the check just opened, so the next case's COM7 open meets a closed
        // object instead of being refused as already open.
        s.Finaliza();
    }
}

// Without system text, the box falls back to "Erro " and the numeric code.
TEST_F(SerialTest, OpenFailureWithoutSystemTextShowsTheCode) {
    fake::FailNext("FormatMessageA");
    EXPECT_EQ(0, Abre("COM7"));
    EXPECT_EQ("DLL CreateFile error|Erro 2", fake::LastMessageBox());
    EXPECT_EQ(nullptr, s.m_idcom);
    EXPECT_EQ(3, s.GetErro(nullptr));
}

// A null name fails before CreateFileA is called, yet it still shows the box and gives code 3.
TEST_F(SerialTest, NullPortNameFailsToOpenWithoutCreateFile) {
    EXPECT_EQ(0, s.Inicializa(nullptr, 9600, 1024, 522));
    EXPECT_EQ(0, fake::CountCalls("CreateFileA"));
    EXPECT_EQ("DLL CreateFile error|fake system error 123\r\n", fake::LastMessageBox());
    EXPECT_EQ(3, s.GetErro(nullptr));
}

// Both configuration failures close the handle and null m_idcom, which is why the second iteration
// can open again.
TEST_F(SerialTest, ConfigurationFailureClosesTheHandle) {
    for (const char* fn : {"GetCommState", "SetCommState"}) {
        SCOPED_TRACE(fn);
        fake::FailNext(fn);
        EXPECT_EQ(0, Abre());
        EXPECT_FALSE(fake::IsOpen());
        EXPECT_EQ(nullptr, s.m_idcom);
        EXPECT_EQ(4, s.GetErro(nullptr));
    }
}

// COM12 reaches CreateFileA exactly as given.
TEST_F(SerialTest, PortNamesGoToCreateFileUnchangedHere) {
    fake::AddPort("COM12");
    EXPECT_EQ(1, Abre("COM12"));
    EXPECT_EQ("COM12", fake::OpenedName());
}

// Finaliza returns 1 and also drops the framing error left by the failed write. A second Finaliza
// on the closed port returns 0 with code 1.
TEST_F(SerialTest, FinalizaClosesAndDiscardsPendingErrors) {
    ASSERT_EQ(1, Abre());
    fake::FailNext("WriteFile", 1, ERROR_GEN_FAILURE, CE_FRAME);
    ASSERT_EQ(0, Envia(s, 9, 1));
    EXPECT_EQ(1, s.Finaliza());
    EXPECT_FALSE(fake::IsOpen());
    EXPECT_EQ(0, s.GetErro(nullptr));
    EXPECT_EQ(0, s.Finaliza());
    EXPECT_EQ(1, s.GetErro(nullptr));
}

// Leaving the scope runs the destructor, which closes the COM2 port the object still holds.
TEST_F(SerialTest, DestructorClosesAnOpenPort) {
    {
        SERIAL local;
        ASSERT_EQ(1, local.Inicializa(S("COM2"), 9600, 1024, 522));
        EXPECT_TRUE(fake::IsOpen());
    }
    EXPECT_FALSE(fake::IsOpen());
}

// Line errors behind a failed write or read, and the code GetErro makes of
// them given the code already pending (9 after a write, 11 after a read).
TEST_F(SerialTest, LineErrorPrecedence) {
    struct {
        DWORD flags;
        bool leitura;
        int esperado;
        const char* texto;
    } casos[] = {
        {CE_FRAME, false, 12, "Erro de framing"},
        {CE_OVERRUN, false, 13, "Erro de overrun"},
        {CE_BREAK, false, 14, "Break detectado na comunicacao"},
        {CE_IOE, false, 15, "Erro no device durante a comunicacao"},
        {CE_RXOVER, false, 16, "Overflow no buffer de recepcao serial"},
        {CE_RXPARITY, false, 17, "Erro de paridade"},
        {CE_TXFULL, false, 18, "Buffer de transmissao serial esta cheio"},
        {CE_FRAME | CE_TXFULL, false, 18, "Buffer de transmissao serial esta cheio"},
        {CE_BREAK | CE_FRAME, false, 12, "Erro de framing"},
        {CE_BREAK | CE_IOE, false, 15, "Erro no device durante a comunicacao"},
        {CE_RXPARITY | CE_TXFULL, false, 18, "Buffer de transmissao serial esta cheio"},
        {CE_RXOVER | CE_RXPARITY | CE_OVERRUN, false, 17, "Erro de paridade"},
        {0x1FF | CE_IOE | CE_MODE, true, 18, "Buffer de transmissao serial esta cheio"},
        {CE_OVERRUN | CE_RXPARITY, true, 17, "Erro de paridade"},
        {CE_MODE, false, 9, "Erro na Transmissao"},
        {CE_MODE, true, 11, "Erro na Recepcao"},
        {0, true, 11, "Erro na Recepcao"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
        fake::Reset();
        // fake::Reset destroys the port, so the object's handle is cleared first; otherwise the
        // next open would be refused.
        s.ZeraEstado();
        ASSERT_EQ(1, Abre());
        // The rows show these pairs: CE_TXFULL (18) wins over every other flag; parity (17) wins
        // over overrun and receive overflow; framing (12) and device error (15) each win over
        // break. CE_MODE alone keeps the pending 9 or 11.
        fake::FailNext(c.leitura ? "ReadFile" : "WriteFile", 1, ERROR_GEN_FAILURE, c.flags);
        ASSERT_EQ(0, c.leitura ? Recebe(s, 1) : Envia(s, 9, 1));
        char texto[64];
        EXPECT_EQ(c.esperado, s.GetErro(texto));
        EXPECT_STREQ(c.texto, texto);
        // The line flags are read once when the code is first fetched, so the second fetch finds
        // nothing.
        EXPECT_EQ(0, s.GetErro(nullptr)) << "the flags are folded in only once";
    }
}

// The queue poll clears the framing error the fake reported, so the later failed write reports
// plain 9 instead of 12.
TEST_F(SerialTest, QueuePollsDropLineErrors) {
    ASSERT_EQ(1, Abre());
    fake::AddLineErrors(CE_FRAME);
    EXPECT_EQ(0, s.TemDados(1));
    fake::FailNext("WriteFile");
    ASSERT_EQ(0, Envia(s, 9, 1));
    EXPECT_EQ(9, s.GetErro(nullptr));
}

// With nothing pending only the NUL is written. A code with no text of its own, such as 77, gets
// "Erro desconhecido".
TEST_F(SerialTest, GetErroCopiesOnlyTheNulWhenNothingIsPending) {
    char texto[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(0, s.GetErro(texto));
    EXPECT_EQ(0, texto[0]);
    EXPECT_EQ('x', texto[1]);
    s.m_err = 77;
    char outro[64];
    EXPECT_EQ(77, s.GetErro(outro));
    EXPECT_STREQ("Erro desconhecido", outro);
}

// 0 purges receive then transmit, 1 only receive, 2 only transmit; 3 and -1 purge nothing. Every
// case returns 1.
TEST_F(SerialTest, LimpaBufferPurgesTheChosenQueuesReceiveFirst) {
    ASSERT_EQ(1, Abre());
    struct {
        int buffer;
        std::vector<long long> flags;
    } casos[] = {
        {0, {PURGE_RXCLEAR, PURGE_TXCLEAR}},
        {1, {PURGE_RXCLEAR}},
        {2, {PURGE_TXCLEAR}},
        {3, {}},
        {-1, {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.buffer);
        fake::ClearCalls();
        EXPECT_EQ(1, s.LimpaBuffer(c.buffer));
        std::vector<long long> feitos;
        for (const auto& call : fake::Calls())
            if (call.fn == "PurgeComm") feitos.push_back(call.args[0]);
        EXPECT_EQ(c.flags, feitos);
    }
}

// With the first purge failing, the transmit purge is never tried and code 5 is left.
TEST_F(SerialTest, LimpaBufferStopsAtTheFirstFailedPurge) {
    ASSERT_EQ(1, Abre());
    fake::FailNext("PurgeComm");
    EXPECT_EQ(0, s.LimpaBuffer(0));
    EXPECT_EQ(1, fake::CountCalls("PurgeComm"));
    EXPECT_EQ(5, s.GetErro(nullptr));
}

// Queue 0 answers 1 only when both queues hold bytes, 1 checks input and 2 checks output. Any
// other value, such as 7 or -1, answers 1 even with both queues empty.
TEST_F(SerialTest, TemDadosAsksTheChosenQueues) {
    ASSERT_EQ(1, Abre());
    struct {
        int fila;
        size_t entrada;
        DWORD saida;
        int esperado;
    } casos[] = {
        {0, 3, 0, 0}, {0, 0, 3, 0}, {0, 3, 3, 1}, {1, 3, 0, 1},  {1, 0, 3, 0},
        {2, 0, 3, 1}, {2, 3, 0, 0}, {7, 0, 0, 1}, {-1, 0, 0, 1},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(testing::Message()
                     << "fila " << c.fila << " in " << c.entrada << " out " << c.saida);
        fake::SetInQueueOverride((long long)c.entrada);
        fake::SetOutQueue(c.saida);
        EXPECT_EQ(c.esperado, s.TemDados(c.fila));
    }
    EXPECT_EQ(0, s.GetErro(nullptr)) << "an answer no is not a failure";
}

TEST_F(SerialTest, VerificaCtsFollowsTheHold) {
    ASSERT_EQ(1, Abre());
    EXPECT_EQ(1, s.VerificaCTS());
    fake::SetCtsHold(true);
    EXPECT_EQ(0, s.VerificaCTS());
}

// The open leaves flow on, so each change of cts costs one SetCommState and a repeat costs none.
// Any switch must come before WriteFile.
TEST_F(SerialTest, FlowControlIsSetOnlyWhenCtsChanges) {
    ASSERT_EQ(1, Abre());
    struct {
        int cts;
        int setCommStates;
    } passos[] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {0, 1}};
    for (const auto& p : passos) {
        fake::ClearCalls();
        ASSERT_EQ(1, Envia(s, 9, p.cts));
        EXPECT_EQ(p.setCommStates, fake::CountCalls("SetCommState")) << NomesChamadas();
        EXPECT_EQ((DWORD)p.cts, fake::Dcb().fOutxCtsFlow);
        EXPECT_LT(AchaChamada("SetCommState"), AchaChamada("WriteFile"));
    }
}

// The hold stops only a write with cts 1, which fails with 7 before WriteFile. The same frame with
// cts 0 is written.
TEST_F(SerialTest, CtsHoldBlocksOnlyAWriteWithFlowControl) {
    ASSERT_EQ(1, Abre());
    fake::SetCtsHold(true);
    EXPECT_EQ(0, Envia(s, 9, 1));
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
    EXPECT_EQ(7, s.GetErro(nullptr));
    EXPECT_EQ(1, Envia(s, 9, 0));
    EXPECT_EQ(1, fake::Writes().size());
}

TEST_F(SerialTest, FailedFlowSwitchKeepsTheNewBit) {
    ASSERT_EQ(1, Abre());
    fake::FailNext("SetCommState");
    EXPECT_EQ(0, Envia(s, 9, 0));
    // m_dcb keeps flow off even though the port did not take it.
    EXPECT_EQ(0u, s.m_dcb.fOutxCtsFlow);
    fake::ClearCalls();
    // The object believes flow control is off, so it does not set it again.
    EXPECT_EQ(1, Envia(s, 9, 0));
    EXPECT_EQ(0, fake::CountCalls("SetCommState"));
}

// The 15 s read sets the receive constant to 15000 before ReadFile; the arguments follow
// COMMTIMEOUTS field order. That value stays in both the object and the port after the read.
TEST_F(SerialTest, ReadTimeoutIsSetBeforeTheReadAndKept) {
    ASSERT_EQ(1, Abre());
    fake::ClearCalls();
    char c = 0;
    DWORD rec = 99;
    uint64_t inicio = fake::NowMs();
    EXPECT_EQ(0, s.RxDados(&c, 1, &rec, 15));
    EXPECT_EQ(0u, rec);
    EXPECT_EQ(10, s.GetErro(nullptr));
    int set = AchaChamada("SetCommTimeouts");
    ASSERT_GE(set, 0);
    EXPECT_LT(set, AchaChamada("ReadFile"));
    EXPECT_EQ((std::vector<long long>{100, 100, 15000, 2, 15000}), fake::Calls()[set].args);
    EXPECT_EQ(15000u, s.m_timeouts.ReadTotalTimeoutConstant);
    EXPECT_EQ(15000u, fake::Timeouts().ReadTotalTimeoutConstant);
    // 15 s plus 100 ms for the one byte asked for.
    EXPECT_EQ(15100u, fake::NowMs() - inicio);
}

// Asking for 5 bytes and getting 2 returns 0 with the count at 2, the two bytes copied and code
// 10.
TEST_F(SerialTest, ShortReadHandsOutWhatArrived) {
    ASSERT_EQ(1, Abre());
    fake::Deliver("AB");
    char buf[8] = {};
    DWORD rec = 0;
    EXPECT_EQ(0, s.RxDados(buf, 5, &rec, 1));
    EXPECT_EQ(2u, rec);
    EXPECT_EQ("AB", std::string(buf, 2));
    EXPECT_EQ(10, s.GetErro(nullptr));
    // A null count is allowed.
    fake::Deliver("C");
    EXPECT_EQ(1, s.RxDados(buf, 1, nullptr, 1));
    EXPECT_EQ('C', buf[0]);
}

// A read that got some bytes reports the short read (10) even with CTS held; only an empty read
// under the hold becomes 7.
TEST_F(SerialTest, ReadWithBytesWhileCtsHoldsIsNotACtsError) {
    ASSERT_EQ(1, Abre());
    fake::SetCtsHold(true);
    fake::Deliver("A");
    char buf[4];
    DWORD rec = 0;
    EXPECT_EQ(0, s.RxDados(buf, 2, &rec, 1));
    EXPECT_EQ(10, s.GetErro(nullptr));
}

// A later successful write does not clear the purge failure's code 5.
TEST_F(SerialTest, SuccessLeavesAnEarlierErrorPending) {
    ASSERT_EQ(1, Abre());
    fake::FailNext("PurgeComm");
    ASSERT_EQ(0, s.LimpaBuffer(1));
    ASSERT_EQ(1, Envia(s, 9, 1));
    EXPECT_EQ(5, s.GetErro(nullptr));
}

} // namespace
