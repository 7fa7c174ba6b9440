// The ecf command-line driver: calls through either library against its own
// emulator, the batch form, and its errors (unknown export, wrong number or
// type of arguments, a library that does not load), all before any port is
// touched.
#if defined(ECF_CLI_BIN) && defined(ECFEMU_BIN)

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ecf_runner.h"
#include "emulator_harness.h"

namespace {

using ecftest::CliRun;
using ecftest::Has;

using EcfCli = ecftest::EcfRunner;

// Each case runs ecf once and checks that its expected fragments appear in standard output in the
// listed order, though not necessarily next to each other. The last two cases give neither
// --emulate nor --port and still expect VersaoBiblioteca to report the library's version.
TEST_F(EcfCli, CallsThroughEitherLibraryAgainstItsOwnEmulator) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines; // expected in standard output, in order
    } cases[] = {
        {{"--lib", "fiskal32", "--emulate", "StatusImpressora"},
         {"> IniciaImpressora(\"/dev/", "> StatusImpressora()", "< 0  done (status byte 0)",
          "> FinalizaImpressora()"}},
        {{"--lib", "fiskal32", "--emulate", "--emu-arg", "--status", "--emu-arg", "0xC1",
          "AvancoLinha", "0", "2"},
         {"> AvancoLinha(0, 2)", "< -63  printer status byte 0xC1"}},
        {{"--lib", "ecfif32", "--emulate", "LeRegistradores", "03"},
         {"> LeRegistradores(\"03\")", "< 33  success (printer status '!')  valor=\"0000"}},
        {{"--lib", "fiskal32", "VersaoBiblioteca"},
         {"> VersaoBiblioteca()", "< 0  done (status byte 0)  versao=\"3.00 - 32 bits\""}},
        {{"--lib", "ecfif32", "VersaoBiblioteca"},
         {"< versao=\"Versao 1.01 - DLL 32 bits para o ECF-IF K7RW\""}},
    };
    for (const auto& c : cases) {
        CliRun r = Ecf(c.args);
        // A status byte other than the library's success is a failed call.
        const bool success = !Has(c.lines.back(), "0xC1");
        // Four cases expect status 0. The AvancoLinha case, whose emulator answers with status
        // byte 0xC1, expects 1; its expected -63 is 0xC1 read as a signed byte.
        EXPECT_EQ(r.status, success ? 0 : 1) << r.out << r.err;
        // at moves past each match, so the next fragment must occur later in the output. A missing
        // fragment leaves at where it was, so the remaining fragments are still searched and each
        // absence is reported on its own.
        size_t at = 0;
        for (const auto& l : c.lines) {
            size_t p = r.out.find(l, at);
            EXPECT_NE(p, std::string::npos) << "missing \"" << l << "\" in:\n" << r.out;
            if (p != std::string::npos) at = p + l.size();
        }
    }
}

// The batch covers a comment line, a blank line, echo, double-quoted words with escaped quotes, a
// trailing comment, single quotes that keep two spaces, and \x hex escapes. What reached the
// printer is then read back from the emulator's record file rather than from ecf's own output.
TEST_F(EcfCli, BatchLinesReachThePrinterAsWritten) {
    // The emulator writes one JSON record per line to this file; the path reaches it through
    // --emu-arg.
    std::string json = dir_ + "/frames.json";
    std::string batch =
        "# a comment, then a blank line\n"
        "\n"
        "echo venda\n"
        "VendaItem 789 \"ARROZ \\\"TIPO 1\\\"\" 1 1990 T1 UN 0  # trailing comment\n"
        "CancelaItem 'FEIJAO  1KG' \"\\x41\\x42\"\n";
    // --lenient: the test is about the words reaching the line, and the
    // cancellation names an item the receipt does not hold.
    CliRun r = Ecf({"--lib", "fiskal32", "--emulate", "--emu-arg", "--lenient", "--emu-arg",
                    "--json", "--emu-arg", json, "--batch", "-"},
                   batch);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The echoed word comes just before the call, and the call is shown with its inner quotes
    // escaped again.
    EXPECT_TRUE(Has(r.out, "venda\n> VendaItem(\"789\", \"ARROZ \\\"TIPO 1\\\"\""));
    std::ifstream f(json);
    std::string line;
    std::vector<emutest::Json> recs;
    while (std::getline(f, line)) {
        emutest::Json j;
        ASSERT_TRUE(emutest::Json::Parse(line, &j)) << line;
        recs.push_back(j);
    }
    // Exactly two records, one for each of VendaItem and CancelaItem; the echo, comment and blank
    // lines send nothing.
    ASSERT_EQ(recs.size(), 2u);
    // The decoded values show the quotes unescaped, both spaces kept inside the single quotes, and
    // \x41\x42 arriving as "AB".
    EXPECT_EQ(recs[0]["fields"]["descr"].s, "ARROZ \"TIPO 1\"");
    EXPECT_EQ(recs[1]["fields"]["descr"].s, "FEIJAO  1KG");
    EXPECT_EQ(recs[1]["fields"]["trans"].s, "AB");
}

TEST_F(EcfCli, MistakesAreReportedBeforeThePortIsTouched) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {{"--lib", "fiskal32", "--port", "/dev/null", "NoSuch"},
         "",
         1,
         "ecf: fiskal32 has no export NoSuch (see --list)"},
        {{"--lib", "ecfif32", "--port", "/dev/null", "Pagamento", "a", "b"},
         "",
         1,
         "ecf: Pagamento takes 4 arguments (codigo descr valor c), not 2"},
        {{"--lib", "fiskal32", "--port", "/dev/null", "FinalizaVenda"},
         "",
         1,
         "ecf: FinalizaVenda takes 2 arguments (byte oper), not 0"},
        {{"--lib", "fiskal32", "--port", "/dev/null", "AvancoLinha", "0", "x"},
         "",
         1,
         "ecf: AvancoLinha: linhas is an integer, not \"x\""},
        {{"--lib", "fiskal32", "--port", "/dev/null", "LeituraSensor", "AB"},
         "",
         1,
         "ecf: LeituraSensor: sensor is one character, not \"AB\""},
        {{"--lib", "fiskal32", "--port", "/dev/null", "--batch", "-"},
         "StatusImpressora\nStatusImpressora 1\n",
         1,
         "ecf: at -:2"},
        {{"--lib", "fiskal32", "--batch", "-"},
         "Pagamento \"unclosed\n",
         1,
         "ecf: -:1: unclosed \""},
        {{"--lib", "/nonexistent/libfiskal32.so", "StatusImpressora"},
         "",
         1,
         "ecf: cannot load the library /nonexistent/libfiskal32.so"},
        {{"--lib", "libc.so.6", "StatusImpressora"}, "", 1, "is neither fiskal32 nor ecfif32"},
        {{"StatusImpressora"}, "", 2, "usage: ecf"},
        {{"--lib", "fiskal32", "--bogus", "StatusImpressora"}, "", 2, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        CliRun r = Ecf(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.err << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << "expected \"" << c.err << "\" in:\n" << r.err;
        // IniciaImpressora never appearing in the output is what shows the port was not opened.
        EXPECT_FALSE(Has(r.out, "IniciaImpressora")) << r.out;
    }
    // A port that does not open: the call is shown with the library's code.
    CliRun r = Ecf({"--lib", "fiskal32", "--port", "/nonexistent/tty", "StatusImpressora"});
    // Here the port is tried and fails: the open's result 10 is shown, and StatusImpressora is
    // never called.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "< 10  the port cannot be opened or configured")) << r.out;
    EXPECT_FALSE(Has(r.out, "StatusImpressora()")) << r.out;
}

// Exit status 0 only when every call succeeded by its library's rule; a batch
// stops at the first failure unless --keep-going.
TEST_F(EcfCli, ExitStatusTellsWhetherEveryCallSucceeded) {
    // These are the base command lines for each library against its emulator. with takes its first
    // list by value and returns an extended copy, so f and e stay unchanged across cases.
    const std::vector<std::string> f = {"--lib", "fiskal32", "--emulate"};
    const std::vector<std::string> e = {"--lib", "ecfif32", "--emulate"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Both out and absent hold fragments; a fragment may span lines, which lets a case check what
    // directly follows a given line.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::vector<std::string> out; // in standard output
        std::vector<std::string> absent;
    } cases[] = {
        {with(f, {"StatusImpressora"}), "", 0, {"< 0  done (status byte 0)"}, {}},
        {with(e, {"StatusImpressora"}), "", 0, {"< 33  success"}, {}},
        // A status byte that is also a library code is shown as both.
        {with(f, {"--emu-arg", "--status", "--emu-arg", "6", "StatusImpressora"}),
         "",
         1,
         {"< 6  no reply within the command's time-out, or status byte 6"},
         {}},
        {with(e, {"--emu-arg", "--status", "--emu-arg", "10", "StatusImpressora"}),
         "",
         1,
         {"< 10  the reply did not arrive whole within the time-out, or status byte 10"},
         {}},
        {{"--lib", "ecfif32", "StatusImpressora"}, // no port: the library says so
         "",
         1,
         {"< 2  the library is not initialised, nothing was sent"},
         {}},
        {{"--lib", "fiskal32", "VersaoBiblioteca"}, "", 0, {"versao="}, {}},
        {with(f, {"--emu-arg", "--fault", "--emu-arg", "23:status:1", "--batch", "-"}),
         "AbreGaveta\nStatusImpressora\nAbreGaveta\n",
         1,
         {"< 1  printer status byte 0x01", "> FinalizaImpressora()"},
         {"< 1  printer status byte 0x01\n> AbreGaveta"}},
        {with(f,
              {"--keep-going", "--emu-arg", "--fault", "--emu-arg", "23:status:1", "--batch", "-"}),
         "StatusImpressora\nAbreGaveta\n",
         1,
         {"< 1  printer status byte 0x01", "> AbreGaveta()"},
         {}},
        {with(e, {"--emu-arg", "--fault", "--emu-arg", "19:noreply", "--batch", "-"}),
         "AbreGaveta\nStatusImpressora\n",
         1,
         {"> AbreGaveta()\n< 10  the reply did not arrive whole"},
         {"> StatusImpressora"}},
    };
    // In the first --fault batch, the failure line is followed by FinalizaImpressora and never by
    // another AbreGaveta: the batch stops but still closes the port. With --keep-going, AbreGaveta
    // runs after the failure and the status is still 1. In the noreply case, StatusImpressora is
    // never sent.
    for (const auto& c : cases) {
        CliRun r = Ecf(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& l : c.out)
            EXPECT_TRUE(Has(r.out, l)) << "missing \"" << l << "\" in:\n" << r.out;
        for (const auto& l : c.absent)
            EXPECT_FALSE(Has(r.out, l)) << "unexpected \"" << l << "\" in:\n" << r.out;
    }
}

// Empty values, and an option name given where a value belongs, are usage errors. Each must exit 2
// and leave standard output completely empty.
TEST_F(EcfCli, ImpossibleOptionValuesAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--lib", "fiskal32", "--port", "", "StatusImpressora"}, "--port needs a value"},
        {{"--lib", "fiskal32", "--port", "--emulate", "StatusImpressora"},
         "not the option --emulate"},
        {{"--lib", "", "StatusImpressora"}, "--lib needs a value"},
        {{"--lib", "fiskal32", "--batch", ""}, "--batch needs a value"},
    };
    for (const auto& c : cases) {
        CliRun r = Ecf(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Export names that are misspelt, or that belong to the other library, get a suggestion;
// FinalizaVenda and FechaCupom point to each other across the two libraries. A missing path, a
// non-serial device and a directory each give their own open message. Either library against an
// emulator of the other model gets status 0x3F with a hint.
TEST_F(EcfCli, MessagesSayWhatWentWrongAndWhatWasMeant) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text; // in standard error, or output for --list
    } cases[] = {
        {{"--lib", "fiskal32", "StatusImpresora"}, 1, "did you mean StatusImpressora?"},
        {{"--lib", "ecfif32", "FinalizaVenda", "x"}, 1, "did you mean FechaCupom?"},
        {{"--lib", "fiskal32", "FechaCupom", "x"}, 1, "did you mean FinalizaVenda?"},
        {{"--lib", "fiskal32", "--port", "/nonexistent/tty", "StatusImpressora"},
         1,
         "ecf: cannot open /nonexistent/tty (result 10): No such port or file."},
        {{"--lib", "ecfif32", "--port", "/dev/null", "StatusImpressora"},
         1,
         "ecf: cannot open /dev/null (result 4): Incorrect function: the device is not a serial "
         "line."},
        {{"--lib", "fiskal32", "--port", "/tmp", "StatusImpressora"}, 1, "directory, not a port"},
        // A driver for the other model: its frames are refused, and ecf asks.
        {{"--lib", "ecfif32", "--emulate", "--emu-arg", "--model", "--emu-arg", "fiskal32",
          "VendaItem", "1", "ARROZ", "1", "1990", "T1", "UN", "0"},
         1,
         "< 63  printer status byte 0x3F: frame refused (is this printer the other model?)"},
        {{"--lib", "fiskal32", "--emulate", "--emu-arg", "--model", "--emu-arg", "ecfif32",
          "VendaItem", "1", "ARROZ", "1", "1990", "T1", "UN", "0"},
         1,
         "< 63  printer status byte 0x3F: frame refused (is this printer the other model?)"},
        {{"--lib", "fiskal32", "--list"}, 0, "AvancoLinha            (int estacao, int linhas)"},
        {{"--lib", "ecfif32", "--list"},
         0,
         "VendaItem              (char* codigo, char* descr, char* qtd, char* preco, char* st, "
         "char* un, char* form)"},
    };
    for (const auto& c : cases) {
        CliRun r = Ecf(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Standard error and output are joined because --list prints its table to output while the
        // other cases report on standard error.
        EXPECT_TRUE(Has(r.err + r.out, c.text)) << "expected \"" << c.text << "\" in:\n"
                                                << r.err << r.out;
    }
}

} // namespace

#endif
