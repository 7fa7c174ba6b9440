// The library's lifecycle and the exchange of one frame and its reply.
#include <functional>

#include "fiskal32_fixture.h"

namespace {

using Lifecycle = Fiskal32Test;
using Exchange = Fiskal32Test;

TEST_F(Lifecycle, OpensAt9600WithQueues1024And3072ThenPurgesTxThenRx) {
    // The fixture's SetUp cleared the call log, so every call and purge checked in this test comes
    // from this open alone.
    EXPECT_EQ(0, IniciaImpressora(S("COM2")));
    EXPECT_EQ(1, dll_fIni);
    EXPECT_EQ("COM2", fake::OpenedName());
    EXPECT_EQ(9600u, fake::Dcb().BaudRate);
    EXPECT_EQ(8, fake::Dcb().ByteSize);
    EXPECT_EQ(NOPARITY, fake::Dcb().Parity);
    EXPECT_EQ(ONESTOPBIT, fake::Dcb().StopBits);
    EXPECT_EQ(1u, fake::Dcb().fOutxCtsFlow);
    // The queue sizes are checked on whichever SetupComm call appears; later tests show that 1024
    // bounds the reply and 3072 bounds the frame.
    for (auto& c : fake::Calls()) {
        if (c.fn == "SetupComm") {
            EXPECT_EQ((std::vector<long long>{1024, 3072}), c.args);
        }
    }
    // Purges() keeps call order, so the transmit queue must be cleared before the receive queue.
    EXPECT_EQ((std::vector<long long>{PURGE_TXCLEAR, PURGE_RXCLEAR}), Purges());
    EXPECT_EQ(0, FinalizaImpressora());
    EXPECT_EQ(0, dll_fIni);
    EXPECT_FALSE(fake::IsOpen());
}

TEST_F(Lifecycle, DoubleOpenIs8AndDoubleCloseIs9) {
    Open();
    // Open() has already opened COM1 and cleared the log, so an empty log and the COM1 name show
    // that the refused second open did nothing to the port.
    EXPECT_EQ(8, IniciaImpressora(S("COM2")));
    EXPECT_TRUE(fake::Calls().empty()) << "the open port is left as it is";
    EXPECT_EQ("COM1", fake::OpenedName());
    // Exchanging a frame after the refused open shows that the port is still usable.
    fake::ReplyWith(kNul, 0);
    EXPECT_EQ(0, StatusImpressora());
    EXPECT_EQ(0, FinalizaImpressora());
    // Once the port is closed, a further close gives 9, which is the same code a command gets
    // before any open.
    EXPECT_EQ(9, FinalizaImpressora());
    // Open again, under another name.
    EXPECT_EQ(0, IniciaImpressora(S("COM2")));
    EXPECT_EQ("COM2", fake::OpenedName());
}

TEST_F(Lifecycle, BadPortIs10WithSerialCodePendingThenAGoodOneOpens) {
    struct {
        const char* name;
        const char* fail;
        int code;
    } cases[] = {{"COM9", nullptr, 202},
                 {"", nullptr, 202},
                 {"COM1", "SetupComm", 202},
                 {"COM1", "SetCommState", 201}};
    for (auto& c : cases) {
        // SetUp runs again for each case because the good open at the end of the previous case
        // left the library's port open.
        SetUp();
        if (c.fail) fake::FailNext(c.fail);
        EXPECT_EQ(10, IniciaImpressora(S(c.name))) << c.name << " " << (c.fail ? c.fail : "");
        EXPECT_EQ(0, dll_fIni);
        EXPECT_FALSE(fake::IsOpen());
        // After a failed open, the serial error code stays pending in dll_Serial until GetErro
        // fetches it here.
        EXPECT_EQ(c.code, dll_Serial.GetErro(nullptr));
        // The failed attempt leaves no state behind that would block a later good open.
        EXPECT_EQ(0, IniciaImpressora(S("COM1")));
    }
}

TEST_F(Lifecycle, NullPortNameIsAnEmptyNameAndFails10) {
    EXPECT_EQ(10, IniciaImpressora(nullptr));
    ASSERT_EQ(1, fake::CountCalls("CreateFileA"));
    // Only one call is logged, so entry 0 is the CreateFileA call; its data is the name, and a
    // null name reaches it as an empty string.
    EXPECT_EQ("", fake::Calls()[0].data);
    EXPECT_EQ(0, dll_fIni);
}

TEST_F(Lifecycle, PortNamesGoToTheOpenUnchangedHere) {
    // The fake port has to know COM12 before it can open it; the two-digit name then reaches the
    // open exactly as given.
    fake::AddPort("COM12");
    EXPECT_EQ(0, IniciaImpressora(S("COM12")));
    EXPECT_EQ("COM12", fake::OpenedName());
}

TEST_F(Lifecycle, VersionWorksWithThePortClosed) {
    char v[32];
    // Filling the buffer with 'x' shows how far the call writes: 14 characters of text plus the
    // terminator fill bytes 0 to 14.
    memset(v, 'x', sizeof v);
    EXPECT_EQ(0, VersaoBiblioteca(v));
    EXPECT_STREQ("3.00 - 32 bits", v);
    EXPECT_EQ('x', v[15]) << "15 bytes with the terminator, no more";
    EXPECT_EQ(0, VersaoBiblioteca(nullptr)) << "a null buffer is not written to";
    EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(Lifecycle, EntryPointReturnsTrueForEveryReasonAndTouchesNothing) {
    Open();
    // The value 77 is not a defined reason code; it checks that an unknown reason still gives
    // TRUE.
    for (DWORD reason : std::initializer_list<DWORD>{DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH,
                                                     DLL_THREAD_DETACH, DLL_PROCESS_DETACH, 77u})
        EXPECT_EQ(TRUE, DllEntryPoint(nullptr, reason, nullptr));
    EXPECT_TRUE(fake::Calls().empty());
    // The flag and the open port survive every reason code, including process detach.
    EXPECT_EQ(1, dll_fIni);
}

// ---- the exchange ----

TEST_F(Exchange, CommandBeforeOpenIs9WithoutTouchingAPortButWritesEscF) {
    // The bytes are seeded so the test can see that the command writes ESC 'f' into the buffer
    // before it checks whether the port is open.
    dll_Buffer[0] = 'a';
    dll_Buffer[1] = 'b';
    EXPECT_EQ(9, StatusImpressora());
    EXPECT_EQ(0x1B, dll_Buffer[0]);
    EXPECT_EQ('f', dll_Buffer[1]);
    EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(Exchange, StatusSendsPurgesRxFirstAndReturnsTheReplyByte) {
    Open();
    // The stale bytes sit in the receive queue; the receive purge that comes first discards them,
    // so the reply read is the 05 delivered afterwards.
    fake::Deliver("stale");
    fake::ReplyWith("\x05");
    EXPECT_EQ(5, StatusImpressora());
    ASSERT_GE(fake::Calls().size(), 2u);
    EXPECT_EQ("PurgeComm", fake::Calls()[0].fn);
    EXPECT_EQ(PURGE_RXCLEAR, fake::Calls()[0].args[0]);
    // The first 11 hex characters are ESC, 'f' and the code "23"; the other 5 of the 9 bytes form
    // the trailer that the Trailer tests examine.
    EXPECT_EQ("1B 66 32 33", OnlyFrame().substr(0, 11));
    EXPECT_EQ(9u, fake::Writes()[0].size());
    EXPECT_EQ(5, dll_Buffer[0]) << "the reply replaces the ESC";
}

TEST_F(Exchange, StatusByteComesBackAsSignedChar) {
    struct {
        unsigned char status;
        int result;
    } cases[] = {{0x00, 0},  {0x02, 2},   {0x06, 6},    {0x09, 9},
                 {0x0C, 12}, {0x7F, 127}, {0x80, -128}, {0xFF, -1}};
    Open();
    for (auto& c : cases) {
        fake::ReplyWith(std::string(1, (char)c.status));
        EXPECT_EQ(c.result, StatusImpressora()) << (int)c.status;
    }
}

TEST_F(Exchange, CtsHoldIs2AtOnceWithBothQueuesPurgedAndNothingSent) {
    Open();
    fake::SetCtsHold(true);
    // A CTS hold is reported on the first look, with no virtual time spent and no WriteFile.
    uint64_t spent = Spent([] { EXPECT_EQ(2, StatusImpressora()); });
    EXPECT_EQ(0u, spent);
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
    // The first purge is the receive purge made before the send; the transmit and receive pair
    // comes from the failure path.
    EXPECT_EQ((std::vector<long long>{PURGE_RXCLEAR, PURGE_TXCLEAR, PURGE_RXCLEAR}), Purges());
    // GetErro returns 0 here because the exchange has already fetched, and so cleared, the pending
    // code.
    EXPECT_EQ(0, dll_Serial.GetErro(nullptr)) << "the exchange fetched the code";
    EXPECT_EQ(1, dll_fIni);
}

TEST_F(Exchange, CtsHoldWhileTheReplyIsReadIs2) {
    Open();
    // The hook runs at the write, so the frame goes out, and the CTS hold is only seen while the
    // reply is being read, even though a reply byte is waiting.
    fake::OnWrite([](const std::string&) {
        fake::SetCtsHold(true);
        fake::Deliver(kNul);
    });
    EXPECT_EQ(2, StatusImpressora());
    EXPECT_EQ((std::vector<long long>{PURGE_RXCLEAR, PURGE_TXCLEAR, PURGE_RXCLEAR}), Purges());
}

// The write bound cut the frame short (the port dropped the rest): CTS
// holding it is 2, anything else a failed send.
TEST_F(Exchange, AFrameCutShortIs2WhenCtsHoldsItElse12) {
    struct Case {
        const char* name;
        bool ctsHolds;
        int result;
    } cases[] = {{"CTS dropped mid-frame", true, 2}, {"CTS high", false, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Open();
        // Only 5 of the 9 frame bytes leave; the hook then decides whether CTS is holding at the
        // moment of the short write.
        fake::SetWriteLimit(5);
        const bool hold = c.ctsHolds;
        // The bool is captured by value because the hook outlives this loop iteration's Case
        // reference.
        fake::OnWrite([hold](const std::string&) { fake::SetCtsHold(hold); });
        EXPECT_EQ(c.result, StatusImpressora());
        EXPECT_EQ((std::vector<long long>{PURGE_RXCLEAR, PURGE_TXCLEAR, PURGE_RXCLEAR}), Purges());
        EXPECT_EQ(0, dll_Serial.GetErro(nullptr)) << "the exchange fetched the code";
    }
}

// Every frame must have left within its command's reply time-out: the port
// gets the bound when a command's time-out differs from the one before.
TEST_F(Exchange, TheWriteBoundFollowsEachCommandsReplyTimeOut) {
    struct Case {
        const char* name;
        std::function<int()> call;
        long long constantMs; // -1: the port is not changed
    } cases[] = {
        {"StatusImpressora, 15 s as set up", [] { return StatusImpressora(); }, -1},
        {"ImprimeLinhaNFiscal, 60 s", [] { return ImprimeLinhaNFiscal(S("x")); }, 60000},
        {"IniciaXZ, 60 s again", [] { return IniciaXZ(S("X")); }, -1},
        {"LeituraMemFiscal, 120 s",
         [] { return LeituraMemFiscal(S("0"), S(""), S(""), S(""), S("")); }, 120000},
        {"AbreGaveta, 15 s", [] { return AbreGaveta(); }, 15000},
    };
    // The cases depend on their order: the port keeps the last time-out set, so IniciaXZ needs no
    // change after ImprimeLinhaNFiscal and AbreGaveta needs one after LeituraMemFiscal.
    Open();
    fake::ReplyWith(kNul);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::ClearCalls();
        EXPECT_EQ(0, c.call());
        int n = 0;
        // Only SetCommTimeouts calls made before the frame's first WriteFile count; any made later
        // could not bound that frame.
        for (const auto& call : fake::Calls()) {
            if (call.fn == "WriteFile") break;
            if (call.fn != "SetCommTimeouts") continue;
            n++;
            EXPECT_EQ(2, call.args[3]) << "ms a byte";
            EXPECT_EQ(c.constantMs, call.args[4]);
        }
        // For example, after 120 s a 15 s command must set the port exactly once, while a repeated
        // 60 s command must set nothing.
        EXPECT_EQ(c.constantMs < 0 ? 0 : 1, n);
    }
}

TEST_F(Exchange, OtherSerialFailuresAre12WithBothQueuesPurged) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"write fails", [] { fake::FailNext("WriteFile"); }},
        {"write fails with framing",
         [] { fake::FailNext("WriteFile", 1, ERROR_GEN_FAILURE, CE_FRAME); }},
        {"no room to send", [] { fake::SetOutQueue(3072); }},
        // A write time-out left on the port cuts the frame short.
        {"short write", [] { fake::SetWriteLimit(5); }},
        {"read fails",
         [] {
             // A reply is queued so that the exchange reaches ReadFile, which is the call made to
             // fail.
             fake::ReplyWith(kNul);
             fake::FailNext("ReadFile", 1, ERROR_GEN_FAILURE, CE_OVERRUN);
         }},
        // The code fetched is the one left after the purges: a purge that
        // fails after a CTS hold replaces 211.
        {"purge after CTS hold fails",
         [] {
             fake::SetCtsHold(true);
             fake::FailNext("PurgeComm", 2);
         }},
    };
    for (auto& c : cases) {
        SetUp();
        Open();
        c.arrange();
        EXPECT_EQ(12, StatusImpressora()) << c.name;
        auto p = Purges();
        ASSERT_GE(p.size(), 2u) << c.name;
        // Whatever purges come earlier, the failure path always ends with a transmit purge
        // followed by a receive purge.
        EXPECT_EQ(PURGE_TXCLEAR, p[p.size() - 2]) << c.name;
        EXPECT_EQ(PURGE_RXCLEAR, p[p.size() - 1]) << c.name;
        EXPECT_EQ(0, dll_Serial.GetErro(nullptr)) << c.name;
    }
}

TEST_F(Exchange, FrameLongerThanTheTransmitQueueIs12) {
    Open();
    // 3073 is one byte over the 3072-byte transmit queue, so it is refused before any write, while
    // 3072 itself is sent.
    EXPECT_EQ(12, EnviaComando(3073));
    EXPECT_EQ(0, fake::CountCalls("WriteFile"));
    EXPECT_EQ(0, EnviaComando(3072));
}

TEST_F(Exchange, ReplyLongerThanTheReceiveQueueIs12) {
    Open();
    // 1025 bytes is one over the 1024-byte receive queue.
    fake::Deliver(std::string(1025, 'r'));
    EXPECT_EQ(12, RecebeResposta(1025, 15));
}

TEST_F(Exchange, NoReplyIs6AfterTheTimeOutWithBothQueuesPurged) {
    // Wherever the second boundary falls, delay s of whole-second clock end
    // after between delay-1 and delay s (plus the pass, a few ms).
    for (uint64_t phase : {0u, 1u, 250u, 999u}) {
        SetUp();
        // The phase moves the virtual clock within its second, so the whole-second count of 15
        // ends somewhere between 14000 and 15000 ms.
        fake::SetWallPhaseMs(phase);
        Open();
        uint64_t spent = Spent([] { EXPECT_EQ(6, StatusImpressora()); });
        EXPECT_GE(spent, 14000u) << "phase " << phase;
        EXPECT_LE(spent, 15005u) << "phase " << phase;
        auto p = Purges();
        // Three purges: the receive purge before the send, then the transmit and receive pair on
        // the time-out.
        ASSERT_EQ(3u, p.size());
        EXPECT_EQ(PURGE_TXCLEAR, p[1]);
        EXPECT_EQ(PURGE_RXCLEAR, p[2]);
        EXPECT_EQ(0, fake::CountCalls("ReadFile"));
    }
}

TEST_F(Exchange, TimeOutWaitBlocksBetweenLooks) {
    Open();
    EXPECT_EQ(6, StatusImpressora());
    // 15 s in passes of a few ms each, not a spin.
    EXPECT_GT(fake::CountCalls("PlatWaitInput"), 0);
    // At most 15000/4 + 10 = 3760 and at least 1500 looks at the queue over 15 s means each pass
    // waits roughly 4 to 10 ms.
    EXPECT_LE(fake::CountCalls("ClearCommError"), 15000 / 4 + 10);
    EXPECT_GE(fake::CountCalls("ClearCommError"), 15000 / 10);
}

TEST_F(Exchange, ReplyIsReadWithinMillisecondsOfItsArrival) {
    Open();
    fake::ReplyWith("\x07", 3333);
    uint64_t spent = Spent([] { EXPECT_EQ(7, StatusImpressora()); });
    // The reply arrives at 3333 ms and must be read within 2 ms.
    EXPECT_GE(spent, 3333u);
    EXPECT_LE(spent, 3335u);
}

TEST_F(Exchange, ZeroOrNegativeDelayIs6AtOnceWithoutLookingAtTheQueue) {
    Open();
    for (int delay : {0, -1, -120}) {
        // The byte is queued before each call; the failure purge must then remove it, leaving the
        // receive queue empty.
        fake::Deliver(kNul);
        fake::ClearCalls();
        uint64_t spent = Spent([&] { EXPECT_EQ(6, RecebeResposta(1, delay)); });
        EXPECT_EQ(0u, spent);
        EXPECT_EQ(0, fake::CountCalls("ClearCommError")) << delay;
        EXPECT_EQ((std::vector<long long>{PURGE_TXCLEAR, PURGE_RXCLEAR}), Purges());
        EXPECT_EQ(0u, fake::InQueue());
    }
}

TEST_F(Exchange, AByteSeenInThePassThatReadTheLastSecondIsLate) {
    Open();
    // The clock steps from 0 to 1 s exactly when the byte arrives.
    fake::DeliverAt(kNul, 1000);
    EXPECT_EQ(6, RecebeResposta(1, 1));
    EXPECT_EQ(0, fake::CountCalls("ReadFile"));
    EXPECT_EQ(0u, fake::InQueue());
    // One ms earlier it is in time.
    fake::Reset();
    SetUp();
    Open();
    fake::DeliverAt("\x2A", 999);
    EXPECT_EQ(0, RecebeResposta(1, 1));
    EXPECT_EQ(0x2A, dll_Buffer[0]);
}

TEST_F(Exchange, ReceiveDoesNotLookAtTheOpenFlag) {
    Open();
    // The open flag is cleared while the port stays open, so only the port state decides whether
    // the receive reads.
    dll_fIni = 0;
    fake::Deliver("\x11");
    EXPECT_EQ(0, RecebeResposta(1, 15));
    EXPECT_EQ(0x11, dll_Buffer[0]);
}

TEST_F(Exchange, ReplyBytesPastTheLengthStayQueuedUntilTheNextSendPurgesThem) {
    Open();
    dll_Buffer[1] = 'k';
    fake::Deliver(std::string("\x00\x09\x09", 3));
    EXPECT_EQ(0, RecebeResposta(1, 15));
    // Only the one requested byte is read; the two 09 bytes remain queued and buffer byte 1 keeps
    // 'k'.
    EXPECT_EQ(2u, fake::InQueue());
    EXPECT_EQ('k', dll_Buffer[1]) << "bytes past the reply length keep their contents";
    fake::ReplyWith("\x03");
    // The send purges the receive queue first, so the stale 09 bytes never become the status.
    EXPECT_EQ(3, StatusImpressora()) << "not the stale 09";
    EXPECT_EQ(0u, fake::InQueue());
}

TEST_F(Exchange, LongReplyTricklingWithGapsIsReadWhole) {
    Open();
    // 22 bytes with 30 ms between them: the rest of the block takes 630 ms.
    fake::OnWrite([](const std::string&) {
        for (int i = 0; i < 22; i++)
            fake::DeliverAt(std::string(1, i ? (char)('A' + i) : '\0'), fake::NowMs() + 30 * i);
    });
    char valor[22];
    EXPECT_EQ(0, LeRegistradores(S("01"), valor));
    EXPECT_STREQ("BCDEFGHIJKLMNOPQRSTUV", valor);
}

TEST_F(Exchange, AfterAFailureTheBufferHoldsTheFrameSent) {
    Open();
    // With no reply the call ends at the time-out with 6, and the buffer is still the 12-byte
    // frame: ESC, 'f', "08" and the operator field.
    EXPECT_EQ(6, CancelaCupom(S("OPER0001")));
    EXPECT_EQ(0, memcmp(dll_Buffer,
                        "\x1B"
                        "f08OPER0001",
                        12));
}

// The trailer is never written: it carries what the buffer held.
class Trailer : public Fiskal32Test {
  protected:
    void SetUp() override {
        Fiskal32Test::SetUp();
        // The buffer is zeroed so that the trailer bytes do not depend on what earlier tests left
        // in it.
        memset(dll_Buffer, 0, sizeof dll_Buffer); // as after load
    }
};

TEST_F(Trailer, FirstStatusAfterLoadSendsFiveNuls) {
    Open();
    fake::ReplyWith(kNul);
    EXPECT_EQ(0, StatusImpressora());
    EXPECT_EQ("1B 66 32 33 00 00 00 00 00", OnlyFrame());
}

TEST_F(Trailer, StatusAfterCancelaVendaCarriesThatFieldsFirstFiveBytes) {
    Open();
    fake::ReplyWith(kNul);
    EXPECT_EQ(0, CancelaVenda(S("CAIXA-07")));
    fake::ClearCalls();
    EXPECT_EQ(0, StatusImpressora());
    // CancelaVenda left "CAIXA-07" at buffer byte 4, after ESC, 'f' and the code; the status
    // trailer repeats bytes 4 to 8, which are "CAIXA".
    EXPECT_EQ("1B 66 32 33 43 41 49 58 41", OnlyFrame());
}

TEST_F(Trailer, ReplyBytesLandInLaterTrailers) {
    Open();
    // A 22-byte register reply overwrites bytes 0..21; a later short frame's
    // trailer repeats bytes 4..8 of it.
    fake::ReplyWith(std::string("\x01"
                                "ABCDEFGHIJKLMNOPQRSTU",
                                22));
    char valor[22] = "unchanged";
    // A nonzero status of 1 leaves valor untouched, yet the reply has still overwritten buffer
    // bytes 0 to 21.
    EXPECT_EQ(1, LeRegistradores(S("07"), valor));
    EXPECT_STREQ("unchanged", valor);
    fake::ClearCalls();
    fake::ReplyWith(kNul);
    EXPECT_EQ(0, StatusImpressora());
    // Buffer byte 0 is 0x01 and bytes 1 to 8 are 'A' to 'H', so bytes 4 to 8 are 'D' to 'H' (44 to
    // 48).
    EXPECT_EQ("1B 66 32 33 44 45 46 47 48", OnlyFrame());
}

} // namespace
