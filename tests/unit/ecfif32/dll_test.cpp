// The library's lifecycle and its exchange: IniciaImpressora,
// FinalizaImpressora, ExecutaComando, MapeiaErroSerial, VersaoBiblioteca.
#include <algorithm>
#include <functional>
#include <vector>

#include "ecfif32_fixture.h"

namespace {

using ExchangeTest = Ecfif32Test;

// The fixture leaves dll_fIni at 0, so every entry point answers 2 before any port call is made,
// and the exchange buffer keeps its zero.
TEST_F(ExchangeTest, CommandBeforeOpenReturns2AndTouchesNothing) {
    EXPECT_EQ(2, StatusImpressora());
    EXPECT_EQ(2, ExecutaComando(9, 1, 15, 1));
    EXPECT_TRUE(fake::Calls().empty()) << NomesChamadas();
    EXPECT_EQ(0, dll_Buffer[0]) << "nothing copied to the exchange buffer";
}

// A good open returns 0, sets dll_fIni, configures the port at 9600 with a 1024-byte receive size
// and a 522-byte transmit size, and purges the receive queue before the transmit queue.
TEST_F(ExchangeTest, OpenConfiguresAndPurgesBothQueues) {
    EXPECT_EQ(0, IniciaImpressora(S("COM2")));
    EXPECT_EQ(1, dll_fIni);
    EXPECT_EQ("COM2", fake::OpenedName());
    EXPECT_EQ(9600u, fake::Dcb().BaudRate);
    EXPECT_EQ(1024, dll_Serial.m_tamrxbuffer);
    EXPECT_EQ(522, dll_Serial.m_tamtxbuffer);
    // Collects each PurgeComm flag in call order, so the expected vector checks both the order and
    // that there are exactly two purges.
    std::vector<long long> purges;
    for (const auto& c : fake::Calls())
        if (c.fn == "PurgeComm") purges.push_back(c.args[0]);
    EXPECT_EQ((std::vector<long long>{PURGE_RXCLEAR, PURGE_TXCLEAR}), purges);
}

// Abre has already opened COM1 and cleared the log. A second open returns 1 with no port call and
// keeps COM1. Only the first close returns 0; after it the library answers 2 again.
TEST_F(ExchangeTest, SecondOpenReturns1AndSecondCloseReturns2) {
    Abre();
    EXPECT_EQ(1, IniciaImpressora(S("COM2")));
    EXPECT_TRUE(fake::Calls().empty()) << NomesChamadas();
    EXPECT_EQ("COM1", fake::OpenedName());
    EXPECT_EQ(0, FinalizaImpressora());
    EXPECT_FALSE(fake::IsOpen());
    EXPECT_EQ(0, dll_fIni);
    EXPECT_EQ(2, FinalizaImpressora());
    EXPECT_EQ(2, StatusImpressora());
}

// Open failures by cause: CreateFile fails (3, with the system text in the box), SetCommState
// fails (4, port closed again), or the name is null (3).
TEST_F(ExchangeTest, FailedOpenLeavesTheLibraryClosed) {
    EXPECT_EQ(3, IniciaImpressora(S("COM8")));
    EXPECT_EQ("DLL CreateFile error|fake system error 2\r\n", fake::LastMessageBox());
    EXPECT_EQ(0, dll_fIni);
    EXPECT_EQ(2, FinalizaImpressora());

    fake::FailNext("SetCommState");
    EXPECT_EQ(4, IniciaImpressora(S("COM1")));
    EXPECT_FALSE(fake::IsOpen());
    EXPECT_EQ(0, dll_fIni);

    EXPECT_EQ(3, IniciaImpressora(nullptr));
    // The library has already fetched SERIAL's code while mapping it, and that fetch clears it, so
    // a second fetch gives 0.
    EXPECT_EQ(0, dll_Serial.GetErro(nullptr)) << "the code was fetched";
    // After all three failures a plain open still returns 0, so none of them left the library half
    // open.
    EXPECT_EQ(0, IniciaImpressora(S("COM1")));
}

// Closing dll_Serial behind the library's back makes FinalizaImpressora fail with 5 while dll_fIni
// stays 1, so a new open is refused with 1.
TEST_F(ExchangeTest, CloseWithTheLinkAlreadyClosedReturns5AndStaysOpen) {
    Abre();
    dll_Serial.Finaliza();
    EXPECT_EQ(5, FinalizaImpressora());
    EXPECT_EQ(1, dll_fIni);
    EXPECT_EQ(1, IniciaImpressora(S("COM1")));
}

// Serial codes 1 to 18 map one by one, with some reordered: for example 2 becomes 1, 7 (CTS
// time-out) becomes 8, and 8 (transmit pending) becomes 6. Anything outside 1 to 18, negatives and
// 0 included, becomes 29.
TEST(MapeiaErroSerial, EveryRow) {
    const int esperado[][2] = {
        {-5, 29}, {-1, 29}, {0, 29},  {1, 5},   {2, 1},   {3, 3},   {4, 4},     {5, 12},
        {6, 7},   {7, 8},   {8, 6},   {9, 9},   {10, 10}, {11, 11}, {12, 13},   {13, 14},
        {14, 15}, {15, 16}, {16, 17}, {17, 18}, {18, 19}, {19, 29}, {1000, 29},
    };
    for (const auto& r : esperado)
        EXPECT_EQ(r[1], MapeiaErroSerial(r[0])) << "serial " << r[0];
}

// The first argument matches the 9 bytes written and the second the 1 byte read. The single
// receive purge comes before the write, and a successful exchange adds no purge after it.
TEST_F(ExchangeTest, ExchangePurgesSendsReadsAndReturnsTheStatus) {
    Abre();
    fake::ReplyWith("!");
    // The literal is split so that 'f' and the digits are not taken into the \x1b hex escape; the
    // 9 bytes are ESC plus eight characters, without the NUL.
    std::memcpy(dll_Comando,
                "\x1b"
                "f2300000",
                9);
    // The status is the reply byte itself: '!' is 33.
    EXPECT_EQ(33, ExecutaComando(9, 1, 15, 0));
    EXPECT_EQ("1B 66 32 33 30 30 30 30 30", fake::Hex(fake::Written()));
    int purge = AchaChamada("PurgeComm");
    int write = AchaChamada("WriteFile");
    int read = AchaChamada("ReadFile");
    ASSERT_GE(purge, 0);
    EXPECT_EQ(PURGE_RXCLEAR, fake::Calls()[purge].args[0]);
    EXPECT_LT(purge, write);
    EXPECT_LT(write, read);
    EXPECT_EQ(1, fake::Calls()[read].args[0]) << "reply length asked for";
    EXPECT_EQ(1, fake::CountCalls("PurgeComm")) << "no purge after a success";
    EXPECT_EQ('!', dll_Buffer[0]);
}

// The stale 'X' is dropped by the receive purge before the write, so the status is '!' (33) rather
// than 'X'.
TEST_F(ExchangeTest, StaleBytesAreDroppedBeforeSending) {
    Abre();
    fake::Deliver("X");
    fake::ReplyWith("!");
    EXPECT_EQ(33, StatusImpressora());
}

// The reply byte is read as a signed char: 0xC1 gives -63 and 0xFF gives -1, while 0x7F stays 127.
TEST_F(ExchangeTest, StatusByteIsSignExtended) {
    Abre();
    struct {
        const char* resposta;
        int esperado;
    } casos[] = {{"\xC1", -63}, {"\x80", -128}, {"\xFF", -1}, {"\x7F", 127}, {"\x00", 0}};
    for (const auto& c : casos) {
        // Building the string with an explicit length keeps the "\x00" case as one NUL byte
        // instead of an empty reply.
        fake::ReplyWith(std::string(c.resposta, 1));
        EXPECT_EQ(c.esperado, StatusImpressora()) << fake::Hex(c.resposta, 1);
    }
}

// Each failure of the exchange: its cause, the result, and that both queues
// were purged afterwards and the port stayed open for the next command.
TEST_F(ExchangeTest, FailuresAreMappedPurgedAndRecovered) {
    struct {
        const char* nome;
        std::function<int()> provoca;
        int esperado;
    } casos[] = {
        {"no reply", [] { return AbreGaveta(); }, 10},
        {"short reply",
         [] {
             // LeRegistradores waits for more than this one byte, so the short read fails with
             // serial 10, which maps to 10.
             fake::ReplyWith("!");
             return LeRegistradores(S("01"), nullptr);
         },
         10},
        {"CTS holds the write",
         [] {
             fake::SetCtsHold(true);
             return AbreGaveta();
         },
         8},
        {"CTS holds, nothing read",
         [] {
             fake::SetCtsHold(true);
             return StatusImpressora(); // sent without flow control
         },
         8},
        {"the write bound cuts the frame while CTS holds it",
         [] {
             // Only 3 of the frame's bytes get out. The write hook raises the CTS hold, so the cut
             // frame is reported as a CTS time-out (8) rather than the plain transmit error (9) of
             // the next case.
             fake::SetWriteLimit(3);
             fake::OnWrite([](const std::string&) { fake::SetCtsHold(true); });
             return AbreGaveta();
         },
         8},
        {"the write bound cuts the frame, CTS high",
         [] {
             fake::SetWriteLimit(3);
             return AbreGaveta();
         },
         9},
        {"transmit queue busy",
         [] {
             // One byte already queued for transmit is serial error 8, which the library reports
             // as 6.
             fake::SetOutQueue(1);
             return AbreGaveta();
         },
         6},
        {"write fails",
         [] {
             fake::FailNext("WriteFile");
             return AbreGaveta();
         },
         9},
        {"write fails on a framing error",
         [] {
             // A framing error behind the failed write turns serial 9 into 12, which maps to 13.
             fake::FailNext("WriteFile", 1, ERROR_GEN_FAILURE, CE_FRAME);
             return AbreGaveta();
         },
         13},
        {"read fails",
         [] {
             fake::FailNext("ReadFile");
             return AbreGaveta();
         },
         11},
        {"read fails on an overrun",
         [] {
             fake::FailNext("ReadFile", 1, ERROR_GEN_FAILURE, CE_OVERRUN);
             return AbreGaveta();
         },
         14},
        {"flow switch fails",
         [] {
             // StatusImpressora sends without flow control, so it must switch CTS flow off first;
             // that SetCommState fails with 4 before any write.
             fake::FailNext("SetCommState");
             return StatusImpressora();
         },
         4},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // Each case starts from a fresh port and library, because the fault set up by one case
        // would otherwise leak into the next.
        ZeraBiblioteca();
        Abre();
        EXPECT_EQ(c.esperado, c.provoca());
        int write = AchaChamada("WriteFile");
        int ultimoRx = -1, ultimoTx = -1;
        const auto& calls = fake::Calls();
        // The search starts at the first write, or at 0 when no write happened (the flow-switch
        // case), and keeps the last receive purge and the last transmit purge. The receive purge
        // must come before the transmit purge.
        for (size_t i = (size_t)std::max(write, 0); i < calls.size(); i++)
            if (calls[i].fn == "PurgeComm")
                (calls[i].args[0] == PURGE_RXCLEAR ? ultimoRx : ultimoTx) = (int)i;
        EXPECT_GE(ultimoRx, 0) << NomesChamadas();
        EXPECT_GT(ultimoTx, ultimoRx) << NomesChamadas();
        EXPECT_EQ(0, dll_Serial.GetErro(nullptr)) << "the code was fetched";
        EXPECT_EQ(1, dll_fIni);

        // Clears every fault a case may have set, so the follow-up status exchange sees a normal
        // port.
        fake::SetCtsHold(false);
        fake::SetOutQueue(0);
        fake::SetWriteLimit(0);
        fake::ReplyWith("!");
        EXPECT_EQ(33, StatusImpressora()) << "the next command goes through";
    }
}

// Every frame must have left within its command's reply time-out: the port
// gets the bound when a command's time-out differs from the one before.
TEST_F(ExchangeTest, TheWriteBoundFollowsEachCommandsReplyTimeOut) {
    struct Caso {
        const char* nome;
        std::function<int()> chama;
        long long constanteMs; // -1: the port is not changed before the write
    } casos[] = {
        {"StatusImpressora, 15 s as set up", [] { return StatusImpressora(); }, -1},
        {"AbreGaveta, 5 s", [] { return AbreGaveta(); }, 5000},
        {"ImprimeLinhaNFiscal, 120 s", [] { return ImprimeLinhaNFiscal(S("x")); }, 120000},
        {"IniciaXZ, 120 s again", [] { return IniciaXZ(S("X")); }, -1},
        {"ImprimeCabecalho, 15 s", [] { return ImprimeCabecalho(); }, 15000},
    };
    Abre();
    // One reply setting serves all five commands; each returns 33.
    fake::ReplyWith("!");
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        fake::ClearCalls();
        EXPECT_EQ(33, c.chama());
        const int write = AchaChamada("WriteFile");
        ASSERT_GE(write, 0);
        int n = 0;
        // Only SetCommTimeouts calls before the write count. Each must carry 2 ms a byte and the
        // command's own constant.
        for (int i = 0; i < write; i++) {
            const auto& call = fake::Calls()[i];
            if (call.fn != "SetCommTimeouts") continue;
            n++;
            EXPECT_EQ(2, call.args[3]) << "ms a byte";
            EXPECT_EQ(c.constanteMs, call.args[4]);
        }
        // The first and fourth commands reuse the time-out already in place (15 s from the open,
        // 120 s from ImprimeLinhaNFiscal), so they change nothing.
        EXPECT_EQ(c.constanteMs < 0 ? 0 : 1, n);
        // After the read the port still holds the write bound; in the unchanged cases it is
        // compared with the object's stored copy.
        EXPECT_EQ(c.constanteMs < 0 ? dll_Serial.m_timeouts.WriteTotalTimeoutConstant
                                    : (DWORD)c.constanteMs,
                  fake::Timeouts().WriteTotalTimeoutConstant)
            << "the read keeps the bound";
    }
}

// The 5 bytes received are fewer than LeRegistradores waits for, so it returns 10, but they stay
// in dll_Buffer for the caller.
TEST_F(ExchangeTest, PartialReplyStaysInTheBuffer) {
    Abre();
    fake::ReplyWith("!0123");
    EXPECT_EQ(10, LeRegistradores(S("01"), nullptr));
    EXPECT_EQ("!0123", std::string(dll_Buffer, 5));
}

// The 500-character text is cut to 480: 4 prefix bytes plus 480 text bytes plus a 5-byte "00000"
// trailer gives 489 bytes, with the trailer at offset 484.
TEST_F(ExchangeTest, LongestFrameIsSentWholeAndStaysInsideTheFrameBuffer) {
    Abre();
    fake::ReplyWith("!");
    std::string texto(500, 'T');
    EXPECT_EQ(33, ImprimeLinhaNFiscal(&texto[0]));
    ASSERT_EQ(1u, fake::Writes().size());
    const std::string frame = fake::Writes()[0];
    ASSERT_EQ(489u, frame.size());
    EXPECT_EQ("\x1b"
              "f06",
              frame.substr(0, 4));
    EXPECT_EQ(std::string(480, 'T'), frame.substr(4, 480));
    EXPECT_EQ("00000", frame.substr(484));
    // Index 489 is the byte just past the frame, where the terminating NUL is written.
    EXPECT_EQ(0, dll_Comando[489]) << "the NUL behind the trailer lands in the spare byte";
}

// The version text is 44 characters plus its NUL, so exactly 45 bytes are written and v[45] keeps
// its 'x'. A null pointer comes back unchanged, and the port is never touched.
TEST_F(ExchangeTest, VersionFills45BytesOpenOrNot) {
    char v[64];
    std::memset(v, 'x', sizeof v);
    EXPECT_EQ(v, VersaoBiblioteca(v));
    EXPECT_STREQ("Versao 1.01 - DLL 32 bits para o ECF-IF K7RW", v);
    EXPECT_EQ('x', v[45]);
    EXPECT_EQ(nullptr, VersaoBiblioteca(nullptr));
    EXPECT_TRUE(fake::Calls().empty());
}

// Only ESC, 'f' and the first two characters of "4899" are copied, with no NUL, so bytes 4 and 5
// stay 'x' (0x78).
TEST_F(ExchangeTest, MontaPrefixoWritesFourBytesOnly) {
    char p[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    MontaPrefixo(p, "4899");
    EXPECT_EQ("1B 66 34 38 78 78", fake::Hex(p, 6));
}

// Each of the four notifications returns 1, even with a null module handle.
TEST(DllEntryPoint, AnswersOneToEveryNotification) {
    for (DWORD motivo :
         {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
        EXPECT_EQ(1, DllEntryPoint(nullptr, motivo, nullptr)) << motivo;
}

} // namespace
