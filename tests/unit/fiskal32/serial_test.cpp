// The SERIAL class over the fake port: its error codes, its waits, GetErro.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "serial.h"
#include "fakeport.h"

namespace {

// Reaches the protected state the class keeps.
struct Serial : SERIAL {
    using SERIAL::VerificaCTS;
    // Tests compare this handle with nullptr to tell an open object from a closed one; Finaliza
    // and every failed open leave it null.
    HANDLE Handle() const { return m_idcom; }
    // Holds the receive size given to Inicializa, which is also the largest block RxDados accepts;
    // Finaliza sets it back to 0.
    int TamRx() const { return m_tamrxbuffer; }
    // Holds the transmit size given to Inicializa, which is also the largest block TxDados
    // accepts; Finaliza sets it back to 0.
    int TamTx() const { return m_tamtxbuffer; }
    // Writes the pending code directly, so GetErroTexts can walk every code without making a port
    // call fail.
    void SetErr(DWORD e) { m_err = e; }
    // Sets the saved line flags, which GetErro folds over the pending code (CE_FRAME gives 212,
    // CE_OVERRUN gives 213).
    void SetErr2(DWORD e) { m_err2 = e; }
    // Returns the class's own copy of the settings, unlike fake::Dcb(), which reads the state the
    // fake port holds.
    DCB Dcb() const { return m_dcb; }
};

class SerialTest : public ::testing::Test {
  protected:
    // Each test starts from a reset fake, so recorded calls, queues, the virtual clock and any
    // queued failure from the previous test do not carry over.
    void SetUp() override { fake::Reset(); }
    // Receive size 1024 and transmit size 3072 are the figures later tests check, for example the
    // 3072-byte output queue in the transmit wait test.
    void Open() { ASSERT_EQ(1, s.Inicializa("COM1", 9600, 1024, 3072)); }
    // Virtual ms spent by `f`.
    template <class F> uint64_t Spent(F f) {
        // Measures on the fake's virtual clock, so waits inside SERIAL cost no real time; a result
        // of 0 means nothing in `f` advanced the clock.
        uint64_t t0 = fake::NowMs();
        f();
        return fake::NowMs() - t0;
    }
    Serial s;
};

TEST_F(SerialTest, OpensExclusiveAt9600_8N1WithCtsFlowAndKeepsOtherSettings) {
    Open();
    ASSERT_NE(nullptr, s.Handle());
    EXPECT_EQ(1024, s.TamRx());
    EXPECT_EQ(3072, s.TamTx());
    // The first recorded call must be the open of the named port, with read/write access, share
    // mode 0, OPEN_EXISTING and no flags.
    const fake::Call& cf = fake::Calls()[0];
    ASSERT_EQ("CreateFileA", cf.fn);
    EXPECT_EQ("COM1", cf.data);
    EXPECT_EQ(
        (std::vector<long long>{(long long)(GENERIC_READ | GENERIC_WRITE), 0, OPEN_EXISTING, 0}),
        cf.args);
    // SetupComm must run exactly once, taking the receive and transmit sizes in the order
    // Inicializa received them.
    ASSERT_EQ(1, fake::CountCalls("SetupComm"));
    for (auto& c : fake::Calls()) {
        if (c.fn == "SetupComm") {
            EXPECT_EQ((std::vector<long long>{1024, 3072}), c.args);
        }
    }
    // The port ends at 8N1 with the requested rate, parity checking off and CTS output flow on.
    DCB d = fake::Dcb();
    EXPECT_EQ(9600u, d.BaudRate);
    EXPECT_EQ(8, d.ByteSize);
    EXPECT_EQ(NOPARITY, d.Parity);
    EXPECT_EQ(ONESTOPBIT, d.StopBits);
    EXPECT_EQ(0u, d.fParity);
    EXPECT_EQ(1u, d.fOutxCtsFlow);
    // What the port had stays: DTR/RTS control, XON/XOFF limits and characters.
    EXPECT_EQ(1u, d.fDtrControl);
    EXPECT_EQ(1u, d.fRtsControl);
    EXPECT_EQ(2048, d.XonLim);
    EXPECT_EQ(512, d.XoffLim);
    EXPECT_EQ(0x11, d.XonChar);
    // The write bound of a 15 s reply (2 ms a byte at 9600 bit/s), and the
    // port's own read time-outs: every read is of bytes already queued.
    ASSERT_EQ(1, fake::CountCalls("SetCommTimeouts"));
    // Windows bounds a write at multiplier × bytes + constant, so a full 3072-byte block may take
    // 2 × 3072 + 15000 = 21144 ms; zero read fields make ReadFile return at once with what is
    // queued.
    const COMMTIMEOUTS t = fake::Timeouts();
    EXPECT_EQ(0u, t.ReadIntervalTimeout);
    EXPECT_EQ(0u, t.ReadTotalTimeoutMultiplier);
    EXPECT_EQ(0u, t.ReadTotalTimeoutConstant);
    EXPECT_EQ(2u, t.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(15000u, t.WriteTotalTimeoutConstant);
    // A clean open leaves no pending code.
    EXPECT_EQ(0, s.GetErro(nullptr));
}

TEST_F(SerialTest, OpenClearsWhatAnotherProgramLeftOnThePort) {
    // The fake's DCB carries settings another program left; NotCleanedUp names every field that
    // still holds them and returns an empty string when none do.
    const DCB left = fake::LeftOverDcb();
    fake::SetPortDcb(left);
    Open();
    const DCB d = fake::Dcb();
    EXPECT_EQ("", fake::NotCleanedUp(left, d));
    EXPECT_EQ(9600u, d.BaudRate);
    EXPECT_EQ(1u, d.fOutxCtsFlow);
}

// Each failing open leaves the object closed with no handle held, and a
// later open may succeed.
struct OpenFault {
    // Becomes the test name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    const char* fn; // call made to fail, or null for an unknown port name
    int code;
    int closes; // CloseHandle calls the failure makes
};

class SerialOpenFault : public SerialTest, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(SerialOpenFault, LeavesObjectClosedWithItsCode) {
    const OpenFault& f = GetParam();
    if (f.fn) fake::FailNext(f.fn);
    // With no function to fail, COM7 is used, a name the fake has no port for, so the open itself
    // is refused.
    EXPECT_EQ(0, s.Inicializa(f.fn ? "COM1" : "COM7", 9600, 1024, 3072));
    EXPECT_EQ(nullptr, s.Handle());
    EXPECT_FALSE(fake::IsOpen());
    // Failures after CreateFileA succeeded must close the handle they got (one CloseHandle);
    // failures at or before the open have nothing to close.
    EXPECT_EQ(f.closes, fake::CountCalls("CloseHandle"));
    EXPECT_EQ(f.code, s.GetErro(nullptr));
    // Opening again after the failure shows the object is usable afterwards.
    Open();
}

// A bad name, a refused CreateFile and a refused SetupComm each give 202 ("Erro na Abertura"); a
// refused SetCommState gives 201 ("Problemas na Configuracao").
INSTANTIATE_TEST_SUITE_P(Codes, SerialOpenFault,
                         ::testing::Values(OpenFault{"UnknownName", nullptr, 202, 0},
                                           OpenFault{"CreateFile", "CreateFileA", 202, 0},
                                           OpenFault{"SetupComm", "SetupComm", 202, 1},
                                           OpenFault{"SetCommState", "SetCommState", 201, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SerialTest, RefusedGetCommStateStillAppliesTheSettings) {
    // A refused read of the current state is not fatal: the class still writes its own rate and
    // flow settings, and the open returns 1.
    fake::FailNext("GetCommState");
    Open();
    EXPECT_EQ(9600u, fake::Dcb().BaudRate);
    EXPECT_EQ(1u, fake::Dcb().fOutxCtsFlow);
}

TEST_F(SerialTest, SecondOpenFails204AndPortStaysUsable) {
    Open();
    fake::ClearCalls();
    // A second open on an open object gives 204 without calling CreateFileA, and it keeps the
    // first open's sizes and handle.
    EXPECT_EQ(0, s.Inicializa("COM2", 4800, 10, 10));
    EXPECT_EQ(0, fake::CountCalls("CreateFileA"));
    EXPECT_EQ(204, s.GetErro(nullptr));
    EXPECT_EQ(1024, s.TamRx());
    EXPECT_EQ(1, s.TxDados("ab", 2));
    EXPECT_EQ("ab", fake::Written());
}

TEST_F(SerialTest, EveryOperationOnAClosedObjectFails203WithoutTouchingThePort) {
    char b[4] = {};
    DCB d{};
    int rec = 77;
    // Each call runs once, in order, while the array is built and before the loop checks the
    // results.
    struct {
        const char* what;
        int result;
    } cases[] = {
        {"Finaliza", s.Finaliza()},         {"TxDados", s.TxDados(b, 1)},
        {"RxDados", s.RxDados(b, 1, &rec)}, {"TemDados(1)", s.TemDados(1)},
        {"TemDados(0)", s.TemDados(0)},     {"LimpaBuffer", s.LimpaBuffer(1)},
        {"SetDCB", s.SetDCB(&d)},           {"VerificaCTS", s.VerificaCTS()},
    };
    for (auto& c : cases) {
        EXPECT_EQ(0, c.result) << c.what;
    }
    // Every call set the same code, so a single fetch shows 203.
    EXPECT_EQ(203, s.GetErro(nullptr));
    // A refused read leaves the caller's count untouched.
    EXPECT_EQ(77, rec);
    EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(SerialTest, FinalizaClosesAndDiscardsPendingCodeAndFlags) {
    Open();
    // The failed write leaves 207 pending, with CE_FRAME saved, which GetErro would report as 212.
    fake::FailNext("WriteFile", 1, ERROR_GEN_FAILURE, CE_FRAME);
    EXPECT_EQ(0, s.TxDados("x", 1));
    EXPECT_EQ(1, s.Finaliza());
    EXPECT_FALSE(fake::IsOpen());
    EXPECT_EQ(nullptr, s.Handle());
    EXPECT_EQ(0, s.TamRx());
    EXPECT_EQ(0, s.TamTx());
    // Finaliza drops both the pending code and the saved flags, so GetErro gives 0 here, not 212.
    EXPECT_EQ(0, s.GetErro(nullptr));
    // Closing twice fails with 203 ("Serial nao inicializada").
    EXPECT_EQ(0, s.Finaliza());
    EXPECT_EQ(203, s.GetErro(nullptr));
}

TEST_F(SerialTest, DestructorClosesAnOpenPort) {
    {
        Serial local;
        ASSERT_EQ(1, local.Inicializa("COM2", 9600, 1024, 3072));
        EXPECT_TRUE(fake::IsOpen());
    }
    // The destructor of an open object closes its port.
    EXPECT_FALSE(fake::IsOpen());
    { Serial closed; } // 203 ignored, nothing called
    // The destructor of a never-opened object makes no CloseHandle, so the count stays at the one
    // from `local`.
    EXPECT_EQ(1, fake::CountCalls("CloseHandle"));
}

TEST_F(SerialTest, SizeLimitsAreInclusive) {
    // With receive size 8 and transmit size 6, a block equal to the size passes and one byte more
    // gets 210 before any port call.
    ASSERT_EQ(1, s.Inicializa("COM1", 9600, 8, 6));
    static char buf[16] = "0123456789";
    fake::ClearCalls();
    EXPECT_EQ(0, s.TxDados(buf, 7));
    EXPECT_EQ(210, s.GetErro(nullptr));
    EXPECT_TRUE(fake::Calls().empty()) << "a refused block touches no port function";
    EXPECT_EQ(1, s.TxDados(buf, 6));
    EXPECT_EQ("012345", fake::Written());

    fake::Deliver("ABCDEFGHI");
    fake::ClearCalls();
    EXPECT_EQ(0, s.RxDados(buf, 9, nullptr));
    EXPECT_EQ(210, s.GetErro(nullptr));
    EXPECT_TRUE(fake::Calls().empty());
    int rec = -1;
    EXPECT_EQ(1, s.RxDados(buf, 8, &rec));
    EXPECT_EQ(8, rec);
    // The read replaced bytes 0 to 7 ("ABCDEFGH"), while buf[8] still holds the '8' of the
    // original "0123456789".
    EXPECT_EQ(0, memcmp(buf, "ABCDEFGH8", 9)) << "bytes past the count stay as they were";
    EXPECT_EQ(1u, fake::InQueue()) << "bytes beyond the block stay queued";
}

TEST_F(SerialTest, CtsHoldRefusesBothDirectionsAtOnce211) {
    Open();
    // While CTS is held, both directions fail at once with 211 ("Timeout de CTS"), neither
    // ReadFile nor WriteFile is called, and VerificaCTS returns 0 until the hold is lifted.
    fake::SetCtsHold(true);
    fake::Deliver("Z");
    char b;
    uint64_t spent = Spent([&] {
        EXPECT_EQ(0, s.TxDados("x", 1));
        EXPECT_EQ(211, s.GetErro(nullptr));
        EXPECT_EQ(0, s.RxDados(&b, 1, nullptr));
        EXPECT_EQ(211, s.GetErro(nullptr));
        EXPECT_EQ(0, s.VerificaCTS());
    });
    EXPECT_EQ(0u, spent) << "no waiting for CTS";
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
    EXPECT_EQ(0, fake::CountCalls("ReadFile"));
    fake::SetCtsHold(false);
    EXPECT_EQ(1, s.VerificaCTS());
}

TEST_F(SerialTest, FailedWriteSaves207AndLineFlagsFoldInGetErro) {
    // Saved flags -> code GetErro reports; overrun wins over framing; flags
    // that map to nothing leave the write's code and are dropped.
    struct {
        DWORD flags;
        int code;
        const char* text;
    } cases[] = {
        {0, 207, "Erro na Transmissao"},
        {CE_FRAME, 212, "Erro de framing"},
        {CE_OVERRUN, 213, "Erro de overrun"},
        {CE_FRAME | CE_OVERRUN, 213, "Erro de overrun"},
        {CE_RXPARITY, 207, "Erro na Transmissao"},
        {CE_BREAK | CE_RXOVER, 207, "Erro na Transmissao"},
    };
    Open();
    for (auto& c : cases) {
        // The write fails once with ERROR_GEN_FAILURE, and the fake reports c.flags as the line
        // flags the class saves.
        fake::FailNext("WriteFile", 1, ERROR_GEN_FAILURE, c.flags);
        EXPECT_EQ(0, s.TxDados("x", 1));
        char text[64];
        // Filling the buffer with 'x' makes STREQ prove that GetErro wrote a complete, terminated
        // text.
        memset(text, 'x', sizeof text);
        EXPECT_EQ(c.code, s.GetErro(text)) << "flags " << c.flags;
        EXPECT_STREQ(c.text, text);
        // One fetch clears both the code and the flags, so the second call sees 0.
        EXPECT_EQ(0, s.GetErro(nullptr)) << "flags dropped with the code";
    }
}

TEST_F(SerialTest, FailedReadSaves206StoresCountAndFoldsFlags) {
    Open();
    fake::Deliver("AB");
    fake::FailNext("ReadFile", 1, ERROR_GEN_FAILURE, CE_FRAME);
    char b[2];
    int rec = 99;
    // A failed read still stores a count of 0 over the caller's 99, and the saved CE_FRAME turns
    // 206 into 212.
    EXPECT_EQ(0, s.RxDados(b, 2, &rec));
    EXPECT_EQ(0, rec);
    EXPECT_EQ(212, s.GetErro(nullptr));

    fake::FailNext("ReadFile");
    EXPECT_EQ(0, s.RxDados(b, 2, nullptr));
    // With no flags saved, the read's own code 206 ("Erro na Recepcao") is reported.
    EXPECT_EQ(206, s.GetErro(nullptr));
}

TEST_F(SerialTest, ReadWithNullCountSucceeds) {
    Open();
    fake::Deliver("Q");
    char b = 0;
    // A null count pointer is accepted; only the bytes are returned.
    EXPECT_EQ(1, s.RxDados(&b, 1, nullptr));
    EXPECT_EQ('Q', b);
}

TEST_F(SerialTest, PurgeFailure209AndOtherSelectorsPurgeNothing) {
    Open();
    fake::ClearCalls();
    // Selector 1 purges the receive side and 0 the transmit side; 2 and -1 return 1 without
    // calling PurgeComm, so only two calls are recorded.
    EXPECT_EQ(1, s.LimpaBuffer(1));
    EXPECT_EQ(1, s.LimpaBuffer(0));
    EXPECT_EQ(1, s.LimpaBuffer(2));
    EXPECT_EQ(1, s.LimpaBuffer(-1));
    ASSERT_EQ(2, fake::CountCalls("PurgeComm"));
    EXPECT_EQ(PURGE_RXCLEAR, fake::Calls()[0].args[0]);
    EXPECT_EQ(PURGE_TXCLEAR, fake::Calls()[1].args[0]);
    fake::FailNext("PurgeComm");
    // A refused purge returns 0 and leaves 209 ("Erro no Flush").
    EXPECT_EQ(0, s.LimpaBuffer(0));
    EXPECT_EQ(209, s.GetErro(nullptr));
}

TEST_F(SerialTest, TemDadosLooksAtTheChosenQueue) {
    Open();
    // Selector 1 looks at the input queue and 0 at the output queue; any other selector returns 0
    // without setting a code.
    EXPECT_EQ(0, s.TemDados(1));
    EXPECT_EQ(0, s.TemDados(0));
    fake::Deliver("x");
    fake::SetOutQueue(3);
    EXPECT_EQ(1, s.TemDados(1));
    EXPECT_EQ(1, s.TemDados(0));
    EXPECT_EQ(0, s.TemDados(2));
    EXPECT_EQ(0, s.GetErro(nullptr));
}

// Leaves 0xFF bytes where the next call's locals will lie.
__attribute__((noinline)) void SujaPilha() {
    // Fills 4 KB of stack with 0xFF so a COMSTAT in the next call's frame holds nonzero counts and
    // hold bits unless ClearCommError fills it; `volatile` and noinline keep the writes from being
    // optimised away.
    volatile unsigned char lixo[4096];
    for (auto& b : lixo)
        b = 0xFF;
}

TEST_F(SerialTest, AFailedQueueLookReadsAsEmptyQueuesWithoutCtsHold) {
    // ClearCommError fails on a removed device and fills nothing in: the
    // class must not act on whatever its own COMSTAT held before the call.
    struct {
        const char* what;
        std::function<int(Serial&)> call;
        int result;
    } cases[] = {
        {"TemDados(1)", [](Serial& p) { return p.TemDados(1); }, 0},
        {"TemDados(0)", [](Serial& p) { return p.TemDados(0); }, 0},
        {"VerificaCTS", [](Serial& p) { return p.VerificaCTS(); }, 1},
    };
    // Expected for each case: empty queues, CTS not held (VerificaCTS returns 1), and no pending
    // code.
    Open();
    for (auto& c : cases) {
        fake::FailNext("ClearCommError");
        SujaPilha();
        EXPECT_EQ(c.result, c.call(s)) << c.what;
        EXPECT_EQ(0, s.GetErro(nullptr)) << c.what;
    }
}

TEST_F(SerialTest, SetDCBRefused208OrApplied) {
    Open();
    DCB d = fake::Dcb();
    d.BaudRate = 19200;
    fake::FailNext("SetCommState");
    // A refused SetCommState gives 208 and leaves the class's own copy at 9600.
    EXPECT_EQ(0, s.SetDCB(&d));
    EXPECT_EQ(208, s.GetErro(nullptr));
    EXPECT_EQ(9600u, s.Dcb().BaudRate);
    // An accepted call updates both the class's copy and the port.
    EXPECT_EQ(1, s.SetDCB(&d));
    EXPECT_EQ(19200u, s.Dcb().BaudRate);
    EXPECT_EQ(19200u, fake::Dcb().BaudRate);
}

TEST_F(SerialTest, PendingCodeSurvivesLaterSuccessesUntilFetched) {
    Open();
    fake::FailNext("PurgeComm");
    // The 209 from this purge outlives the successful calls after it, since success never clears
    // the pending code.
    EXPECT_EQ(0, s.LimpaBuffer(1));
    EXPECT_EQ(1, s.TxDados("ok", 2));
    EXPECT_EQ(1, s.LimpaBuffer(1));
    EXPECT_EQ(209, s.GetErro(nullptr));
    EXPECT_EQ(0, s.GetErro(nullptr));
    // A later failure overwrites an earlier one.
    fake::FailNext("PurgeComm");
    EXPECT_EQ(0, s.LimpaBuffer(1));
    // Inicializa on the open object sets 204, which replaces the earlier 209.
    EXPECT_EQ(0, s.Inicializa("COM1", 9600, 1, 1));
    EXPECT_EQ(204, s.GetErro(nullptr));
}

TEST_F(SerialTest, GetErroTexts) {
    const char* texts[] = {
        "Erro de Timeout",
        "Problemas na Configuracao",
        "Erro na Abertura",
        "Serial nao inicializada",
        "Serial ja inicializada",
        "Erro no Fechamento",
        "Erro na Recepcao",
        "Erro na Transmissao",
        "Parametros invalidos na Cofiguracao",
        "Erro no Flush",
        "Buffer muito pequeno para comunicacao",
        "Timeout de CTS",
        "Erro de framing",
        "Erro de overrun",
    };
    char text[64];
    // Codes 200 to 213 map in order to texts[code - 200]; for example, 210 is "Buffer muito
    // pequeno para comunicacao".
    for (int code = 200; code <= 213; code++) {
        s.SetErr(code);
        memset(text, 'x', sizeof text);
        EXPECT_EQ(code, s.GetErro(text));
        EXPECT_STREQ(texts[code - 200], text);
    }
    // Any other nonzero code, including 1 and the largest DWORD, gives "Erro desconhecido".
    for (DWORD code : {1u, 199u, 214u, 0xFFFFFFFFu}) {
        s.SetErr(code);
        s.GetErro(text);
        EXPECT_STREQ("Erro desconhecido", text) << code;
    }
    memset(text, 'x', sizeof text);
    // Code 0 writes only the terminator; the byte after it keeps its 'x'.
    EXPECT_EQ(0, s.GetErro(text));
    EXPECT_EQ('\0', text[0]);
    EXPECT_EQ('x', text[1]);
    // The longest text fits 38 bytes.
    s.SetErr(210);
    s.GetErro(text);
    // 37 characters plus the terminator make the 38 bytes.
    EXPECT_EQ(37u, strlen(text));
    // Saved flags replace the code even without a failed transfer.
    s.SetErr(200);
    s.SetErr2(CE_FRAME);
    // Flags saved with code 200 pending still make GetErro report 212.
    EXPECT_EQ(212, s.GetErro(nullptr));
}

// ---- the waits: bounded by time on the line's rate, and never spinning ----

TEST_F(SerialTest, ReceiveWaitsForATricklingBlockByTimeNotPollCount) {
    Open();
    // 21 bytes, one every 40 ms: far more queue looks than the old count
    // allowed on a fast machine, well inside the time the block may take.
    for (int i = 0; i < 21; i++)
        fake::DeliverAt(std::string(1, (char)('a' + i)), 40 * i + 40);
    char b[21];
    int rec = 0;
    EXPECT_EQ(1, s.RxDados(b, 21, &rec));
    EXPECT_EQ(21, rec);
    EXPECT_EQ(0, memcmp(b, "abcdefghijklmnopqrstu", 21));
    EXPECT_LE(fake::NowMs(), 840u + 2) << "returns within a couple of ms of the last byte";
}

TEST_F(SerialTest, ReceiveWaitEndsWith200AfterLineTimePlusMargin) {
    // 1024 bytes at 9600 bit/s need 1067 ms; the margin is one second.
    struct {
        unsigned baud;
        int bytes;
        uint64_t lineMs;
    } cases[] = {{9600, 1, 2}, {9600, 22, 23}, {9600, 1024, 1067}, {1200, 100, 834}};
    for (auto& c : cases) {
        fake::Reset();
        Serial p;
        ASSERT_EQ(1, p.Inicializa("COM1", c.baud, 1024, 3072));
        // The queue holds one byte fewer than requested, so the wait can only end by timing out.
        fake::Deliver(std::string(c.bytes - 1, 'x')); // one byte short
        static char b[1024];
        fake::ClearCalls();
        uint64_t spent = Spent([&] { EXPECT_EQ(0, p.RxDados(b, c.bytes, nullptr)); });
        EXPECT_EQ(200, p.GetErro(nullptr));
        // The wait may not end before line time plus the one-second margin, nor more than 5 ms
        // after it.
        EXPECT_GE(spent, c.lineMs + 1000) << c.baud << " " << c.bytes;
        EXPECT_LE(spent, c.lineMs + 1000 + 5) << c.baud << " " << c.bytes;
        // Every look at the queue but the first follows a pause.
        EXPECT_LE(fake::CountCalls("ClearCommError"), (int)(spent / 2) + 3);
        EXPECT_EQ(0, fake::CountCalls("ReadFile"));
        EXPECT_EQ((size_t)c.bytes - 1, fake::InQueue()) << "a failed wait leaves the queue";
    }
}

TEST_F(SerialTest, ReceiveWaitBlocksOnInputWhileQueueIsEmpty) {
    Open();
    // The queue stays empty until 700 ms; RxDados should block in PlatWaitInput and return exactly
    // when the bytes land.
    fake::DeliverAt("xyz", 700);
    char b[3];
    fake::ClearCalls();
    EXPECT_EQ(1, s.RxDados(b, 3, nullptr));
    EXPECT_EQ(700u, fake::NowMs());
    EXPECT_GT(fake::CountCalls("PlatWaitInput"), 0);
    EXPECT_LE(fake::CountCalls("ClearCommError"), 700 / 2 + 3);
}

TEST_F(SerialTest, TransmitWaitsForRoomThenGivesUp200AfterDrainTime) {
    Open();
    // Room is enough when queue size minus block is at least what is queued.
    fake::SetOutQueue(3072 - 9);
    EXPECT_EQ(1, s.TxDados("123456789", 9));
    // With one byte more queued, the block no longer fits, so TxDados waits and makes no WriteFile
    // call.
    fake::SetOutQueue(3072 - 8);
    fake::ClearCalls();
    uint64_t spent = Spent([&] { EXPECT_EQ(0, s.TxDados("123456789", 9)); });
    EXPECT_EQ(200, s.GetErro(nullptr));
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
    // A full 3072-byte queue drains in 3200 ms at 9600 bit/s; plus the margin.
    EXPECT_GE(spent, 4200u);
    EXPECT_LE(spent, 4205u);
    // The transmit side waits by sleeping between looks, since an input wait cannot report room in
    // the output queue.
    EXPECT_GT(fake::CountCalls("PlatSleepMs"), 0);
    EXPECT_LE(fake::CountCalls("ClearCommError"), (int)(spent / 2) + 3);
}

} // namespace
