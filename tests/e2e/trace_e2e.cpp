// The libraries' line trace, seen from outside: ecf drives the real .so files
// against the emulator with the trace variables set, as a technician would
// set them at a till.
#if defined(ECF_CLI_BIN) && defined(ECFEMU_BIN)

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ecf_runner.h"

namespace {

using ecftest::CliRun;
using ecftest::Has;
using ecftest::Slurp;

class Trace : public ecftest::EcfRunner {
  protected:
    std::vector<std::string> Lines(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(Slurp(path));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Every line: local time with milliseconds, the process, the library.
    void ExpectWellFormed(const std::string& path, const std::string& lib) {
        const std::regex form("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} pid \\d+ " +
                              lib + " [a-z-]+ .*");
        const std::string text = Slurp(path);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "a line cut short";
        for (const auto& l : Lines(path))
            EXPECT_TRUE(std::regex_match(l, form)) << l;
    }
    // The lines in `want` appear in this order in the file.
    void ExpectInOrder(const std::string& path, const std::vector<std::string>& want) {
        const std::string text = Slurp(path);
        size_t at = 0;
        for (const auto& w : want) {
            size_t p = text.find(w, at);
            EXPECT_NE(p, std::string::npos)
                << "missing \"" << w << "\" after offset " << at << " in:\n"
                << text;
            if (p != std::string::npos) at = p + w.size();
        }
    }
};

TEST_F(Trace, ASaleOnEachLibraryShowsCallsFramesRepliesAndResults) {
    const std::string f = dir_ + "/fiskal32.trace", e = dir_ + "/ecfif32.trace";
    CliRun r = Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"},
                   "VendaItem 789 ARROZ 1 1990 T1 UN 0\nPagamento Dinheiro 1990\n"
                   "FinalizaVenda 0 OPER\n",
                   {{"FISKAL32_TRACE", f}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectWellFormed(f, "fiskal32");
    ExpectInOrder(
        f, {"fiskal32 call IniciaImpressora(\"/dev/pts/", "fiskal32 purge tx, rx",
            "fiskal32 result 0: done (status byte 0)",
            "fiskal32 call VendaItem(\"789\", \"ARROZ\", \"1\", \"1990\", \"T1\", \"UN\", "
            "\"0\")",
            "fiskal32 purge rx", "fiskal32 tx 57 bytes: 1B 66 30 31 37 38 39 00",
            "|.f01789..........ARROZ", "fiskal32 rx 1 byte: 00 |.| in ",
            "fiskal32 result 0: done (status byte 0)", "fiskal32 call Pagamento(",
            "fiskal32 call FinalizaVenda(\"0\", \"OPER\")", "fiskal32 call FinalizaImpressora()"});
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the trace holds sale data: owner only";

    r = Ecf({"--lib", "ecfif32", "--emulate", "--batch", "-"},
            "VendaItem 789 ARROZ 1 1990 T1 UN 0\nPagamento 01 Dinheiro 1990 0\nFechaCupom OPER\n"
            "LeituraMemFiscal 2 010125 310125 " +
                dir_ + "/mf.txt\n",
            {{"ECFIF32_TRACE", e}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectWellFormed(e, "ecfif32");
    ExpectInOrder(e,
                  {"ecfif32 call IniciaImpressora(\"/dev/pts/",
                   "ecfif32 call VendaItem(\"789\", \"ARROZ\"", "ecfif32 tx 109 bytes: 1B 66 30 31",
                   "30 30 30 30 30 |.f01", "ecfif32 rx 1 byte: 21 |!| in ",
                   "ecfif32 result 33: success (printer status '!')",
                   "ecfif32 call FechaCupom(\"OPER\")"});
    ASSERT_EQ(stat(e.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Trace, TimeOutsAndOpenFailuresSayWhatHappened) {
    const std::string f = dir_ + "/f.trace", e = dir_ + "/e.trace";
    // ecfif32's drawer command waits 5 s; fiskal32's commands 15 s.
    CliRun r = Ecf({"--lib", "ecfif32", "--emulate", "--emu-arg", "--fault", "--emu-arg",
                    "19:noreply", "AbreGaveta"},
                   "", {{"ECFIF32_TRACE", e}});
    EXPECT_EQ(r.status, 1);
    ExpectInOrder(e, {"ecfif32 tx 9 bytes: 1B 66 31 39 30 30 30 30 30 |.f1900000|",
                      "ecfif32 serial-error 10 \"Erro desconhecido\" (time-out: the reply did not "
                      "arrive whole)",
                      "ecfif32 purge rx, tx",
                      "ecfif32 result 10: the reply did not arrive whole within the time-out, or "
                      "status byte 10"});
    r = Ecf({"--lib", "fiskal32", "--emulate", "--emu-arg", "--fault", "--emu-arg", "23:noreply",
             "StatusImpressora"},
            "", {{"FISKAL32_TRACE", f}});
    EXPECT_EQ(r.status, 1);
    ExpectInOrder(f,
                  {"fiskal32 tx 9 bytes", "fiskal32 timeout no reply byte within 15 s",
                   "fiskal32 purge tx, rx",
                   "fiskal32 result 6: no reply within the command's time-out, or status byte 6"});

    struct Case {
        const char* lib;
        const char* port;
        std::string line;
    } cases[] = {
        {"fiskal32", "/nonexistent/tty",
         "fiskal32 open-failed \"/nonexistent/tty\"; system error 2: No such port or file."},
        {"ecfif32", "/nonexistent/tty",
         "ecfif32 open-failed \"/nonexistent/tty\": serial 3 \"Erro na Abertura\"; system error 2: "
         "No such port or file."},
        {"fiskal32", "/dev/null",
         "fiskal32 open-failed \"/dev/null\"; system error 1: Incorrect function: the device is "
         "not a serial line."},
        {"ecfif32", "/tmp",
         "ecfif32 open-failed \"/tmp\": serial 3 \"Erro na Abertura\"; system error 267: The name "
         "is a directory, not a port."},
    };
    for (const auto& c : cases) {
        const std::string t = dir_ + "/open.trace";
        unlink(t.c_str());
        const std::string var =
            std::string(c.lib) == "fiskal32" ? "FISKAL32_TRACE" : "ECFIF32_TRACE";
        r = Ecf({"--lib", c.lib, "--port", c.port, "StatusImpressora"}, "", {{var, t}});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(Slurp(t), c.line)) << Slurp(t);
    }
}

// A trace that cannot be written changes nothing: same output, same exit
// status, no wait; a symbolic link at the trace's name is not followed.
TEST_F(Trace, AnUnwritableTraceChangesNothing) {
    const std::string batch = "StatusImpressora\nAbreGaveta\n";
    CliRun plain = Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch);
    ASSERT_EQ(plain.status, 0) << plain.err;

    const std::string target = dir_ + "/target", link = dir_ + "/link", fifo = dir_ + "/fifo";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path :
         {link, fifo, dir_, dir_ + "/no/such/dir/trace", std::string("/proc/version")}) {
        SCOPED_TRACE(path);
        const auto t0 = std::chrono::steady_clock::now();
        CliRun r = Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch,
                       {{"FISKAL32_TRACE", path}});
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.status, plain.status);
        EXPECT_EQ(r.out.substr(r.out.find('\n')), plain.out.substr(plain.out.find('\n')))
            << "the same calls and results (the device path aside)";
        EXPECT_LT(s, 5.0) << "the trace blocked";
    }
    EXPECT_EQ(Slurp(target), "keep\n") << "the link was followed";

    // A trace that fills up part way (a full disk): it stops, the sale goes on.
    const std::string full = dir_ + "/full.trace";
    fileLimit_ = 1000;
    CliRun r =
        Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch, {{"FISKAL32_TRACE", full}});
    fileLimit_ = 0;
    EXPECT_EQ(r.status, plain.status) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n')), plain.out.substr(plain.out.find('\n')));
    const std::string text = Slurp(full);
    EXPECT_GT(text.size(), 0u);
    EXPECT_LE(text.size(), 1000u);
    EXPECT_FALSE(Has(text, "call FinalizaImpressora()")) << "the limit was not reached";
}

TEST_F(Trace, RotatesOnceAtItsSizeLimit) {
    const std::string t = dir_ + "/r.trace";
    std::string batch;
    for (int i = 0; i < 40; i++)
        batch += "StatusImpressora\n";
    CliRun r = Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch,
                   {{"FISKAL32_TRACE", t}, {"FISKAL32_TRACE_MAX", "3000"}});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat a, b;
    ASSERT_EQ(stat(t.c_str(), &a), 0);
    ASSERT_EQ(stat((t + ".1").c_str(), &b), 0) << "no rotation";
    EXPECT_LE(a.st_size, 3000);
    EXPECT_LE(b.st_size, 3000);
    EXPECT_EQ(stat((t + ".2").c_str(), &b), -1) << "one rotation only";
    ExpectWellFormed(t, "fiskal32");
    ExpectWellFormed(t + ".1", "fiskal32");
    // The newest lines are in the file, the ones before them in ".1".
    EXPECT_TRUE(Has(Slurp(t + ".1") + Slurp(t), "call FinalizaImpressora()\n"));
    EXPECT_TRUE(Has(Slurp(t), "result 0: done (status byte 0)\n"));
}

// Two processes append to one file: each line whole, all of both there.
TEST_F(Trace, TwoProcessesShareOneFileLineByLine) {
    const std::string t = dir_ + "/shared.trace";
    std::string batch;
    for (int i = 0; i < 100; i++)
        batch += "VendaItem 789 \"ARROZ TIPO 1\" 1 1990 T1 UN 0\n";
    pid_t a = Start({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch,
                    {{"FISKAL32_TRACE", t}}, "a");
    pid_t b = Start({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch,
                    {{"FISKAL32_TRACE", t}}, "b");
    CliRun ra = Wait(a, "a"), rb = Wait(b, "b");
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    ExpectWellFormed(t, "fiskal32");
    int calls[2] = {0, 0};
    for (const auto& l : Lines(t)) {
        if (!Has(l, " call VendaItem(")) continue;
        if (Has(l, "pid " + std::to_string(a) + " ")) calls[0]++;
        if (Has(l, "pid " + std::to_string(b) + " ")) calls[1]++;
    }
    EXPECT_EQ(calls[0], 100);
    EXPECT_EQ(calls[1], 100);
}

} // namespace

#endif
