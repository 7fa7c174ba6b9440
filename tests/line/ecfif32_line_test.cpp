// ecfif32 over the POSIX stand-in and the UART imitation (line_fixture.h).
#include "ecfif32.h"
#include "line_fixture.h"

namespace {

// A CTS-held frame must make this library return ECFIF32_TIMEOUT_CTS.
const linetest::Lib kEcfif32 = {IniciaImpressora, FinalizaImpressora, ECFIF32_TIMEOUT_CTS};

// With a 120 s time-out and 489 bytes, a held ImprimeLinhaNFiscal must end between 120000 and
// 120978 ms.
const linetest::Command kCommands[] = {
    {"ImprimeCabecalho", 15, 9, [] { return ImprimeCabecalho(); }},
    {"ImprimeLinhaNFiscal", 120, 489, [] { return ImprimeLinhaNFiscal("texto"); }},
};

using Ecfif32Line = linetest::Line;

TEST_F(Ecfif32Line, AFrameHeldByCtsEndsWithinItsCommandsTimeOut) {
    // The UART counts modem-line transitions here.
    Open(kEcfif32, true);
    for (const auto& c : kCommands)
        HeldFrameEndsWithinItsBound(c);
}

TEST_F(Ecfif32Line, TheDecisionToSendSeesCtsAsItIsNow) {
    // The device has no transition counters, so the call depends on its one read of CTS.
    Open(kEcfif32, false);
    CtsChangeJustBeforeACall(kCommands[0]);
}

} // namespace
