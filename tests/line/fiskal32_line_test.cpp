// fiskal32 over the POSIX stand-in and the UART imitation (line_fixture.h).
#include "fiskal32.h"
#include "line_fixture.h"

namespace {

// A CTS-held frame must make this library return FISKAL32_CTS.
const linetest::Lib kFiskal32 = {IniciaImpressora, FinalizaImpressora, FISKAL32_CTS};

// With a 60 s time-out, a held 489-byte ImprimeLinhaNFiscal must end between 60000 and 60978 ms.
const linetest::Command kCommands[] = {
    {"ImprimeCabecalho", 15, 9, [] { return ImprimeCabecalho(); }},
    {"ImprimeLinhaNFiscal", 60, 489, [] { return ImprimeLinhaNFiscal("texto"); }},
};

using Fiskal32Line = linetest::Line;

TEST_F(Fiskal32Line, AFrameHeldByCtsEndsWithinItsCommandsTimeOut) {
    // The UART counts modem-line transitions here.
    Open(kFiskal32, true);
    for (const auto& c : kCommands)
        HeldFrameEndsWithinItsBound(c);
}

TEST_F(Fiskal32Line, TheDecisionToSendSeesCtsAsItIsNow) {
    // The device has no transition counters, so the call depends on its one read of CTS.
    Open(kFiskal32, false);
    CtsChangeJustBeforeACall(kCommands[0]);
}

} // namespace
