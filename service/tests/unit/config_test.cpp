// The configuration file and the command line's printer and listen forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "config.h"

using namespace ecfd;

// One row of the listen table: the text handed to ParseListen, whether it must be accepted, and
// the host and port it must yield when it is. Rows that are refused are never checked for host or
// port.
struct ListenCase {
    const char* name;
    const char* text;
    bool ok;
    const char* host;
    int port;
};

class Listen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(Listen, Parses) {
    const ListenCase& c = GetParam();
    std::string host;
    int port = 0;
    // ASSERT rather than EXPECT, so a wrong verdict ends the case before host and port are
    // compared. For refused rows, whatever ParseListen leaves in them is not examined.
    ASSERT_EQ(ParseListen(c.text, &host, &port), c.ok);
    if (c.ok) {
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Config, Listen,
    ::testing::Values(ListenCase{"V4", "127.0.0.1:8765", true, "127.0.0.1", 8765},
                      ListenCase{"V6", "[::1]:9000", true, "::1", 9000},
                      ListenCase{"DefaultPort", "0.0.0.0", true, "0.0.0.0", 8765},
                      ListenCase{"BareV6", "::1", true, "::1", 8765},
                      ListenCase{"PortZero", "127.0.0.1:0", false, "", 0},
                      ListenCase{"PortTooBig", "127.0.0.1:65536", false, "", 0},
                      ListenCase{"NotANumber", "127.0.0.1:http", false, "", 0},
                      ListenCase{"NoHost", ":8765", false, "", 0},
                      ListenCase{"UnclosedBracket", "[::1:8765", false, "", 0}),
    [](const ::testing::TestParamInfo<ListenCase>& i) { return std::string(i.param.name); });

TEST(Config, LoopbackAddresses) {
    for (const char* h : {"127.0.0.1", "::1", "localhost", "127.1.2.3"})
        EXPECT_TRUE(IsLoopback(h)) << h;
    for (const char* h : {"0.0.0.0", "::", "192.168.0.10", "1270.0.0.1"})
        EXPECT_FALSE(IsLoopback(h)) << h;
}

// One command-line printer form, id=model:port, and whether ParsePrinterArg accepts it.
struct PrinterArgCase {
    const char* name;
    const char* arg;
    bool ok;
};

class PrinterArg : public ::testing::TestWithParam<PrinterArgCase> {};

TEST_P(PrinterArg, Parses) {
    PrinterConfig p;
    std::string err;
    // err is printed only when the verdict differs, to show why ParsePrinterArg refused or what it
    // said.
    EXPECT_EQ(ParsePrinterArg(GetParam().arg, &p, &err), GetParam().ok) << err;
}

// The port is everything after the colon that ends the model, so "/dev/serial/by-id/a:b" keeps its
// own colon. An unknown model, an empty port, a missing model, an empty id or an id holding "../"
// are each refused.
INSTANTIATE_TEST_SUITE_P(
    Config, PrinterArg,
    ::testing::Values(PrinterArgCase{"Good", "caixa1=fiskal32:/dev/ttyS0", true},
                      PrinterArgCase{"PortWithColons", "c2=ecfif32:/dev/serial/by-id/a:b", true},
                      PrinterArgCase{"UnknownModel", "c=epson:/dev/ttyS0", false},
                      PrinterArgCase{"NoPort", "c=fiskal32:", false},
                      PrinterArgCase{"NoModel", "c=/dev/ttyS0", false},
                      PrinterArgCase{"BadId", "../x=fiskal32:/dev/ttyS0", false},
                      PrinterArgCase{"NoId", "=fiskal32:/dev/ttyS0", false}),
    [](const ::testing::TestParamInfo<PrinterArgCase>& i) { return std::string(i.param.name); });

// error is a fragment the failure message must contain; an empty string means the file must load.
struct FileCase {
    const char* name;
    const char* text;
    const char* error; // empty: loads
};

class ConfigFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFile, LoadsOrNamesTheFault) {
    const FileCase& c = GetParam();
    // The process id in the name keeps concurrent runs of the test binary apart. Cases within one
    // run reuse the path one after another.
    std::string path = "/tmp/ecfd_config_" + std::to_string(getpid()) + ".conf";
    {
        // Scoped so the stream is flushed and closed before LoadConfig reads the file.
        std::ofstream f(path);
        f << c.text;
    }
    Config cfg;
    std::string err;
    bool ok = LoadConfig(path, &cfg, &err);
    // Removed right after loading and before any check, so no outcome leaves the file behind.
    unlink(path.c_str());
    // Empty error text means the case must load.
    if (!*c.error) {
        EXPECT_TRUE(ok) << err;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // Every refusal must name the file it came from, as well as containing the expected
        // fragment.
        EXPECT_NE(err.find(path), std::string::npos) << "the message names the file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigFile,
    ::testing::Values(
        FileCase{"CommentsAndNoPrinter", "// shipped\n{\"printers\": []}", ""},
        FileCase{"Printer",
                 R"({"printers": [{"id": "c1", "model": "ecfif32", "port": "/dev/ttyS0",
                    "registers": {"receiptCounter": "04"}}]})",
                 ""},
        FileCase{"NotJson", "printers = []", "not a JSON object"},
        FileCase{"TrailingComma", "{\"printers\": [\n  {\"id\": \"c1\"},\n]}",
                 "not a JSON object (at line 3, column 1"},
        FileCase{"DuplicateId",
                 R"({"printers": [{"id": "c1", "model": "ecfif32", "port": "a"},
                                  {"id": "c1", "model": "fiskal32", "port": "b"}]})",
                 "named twice"},
        FileCase{"BadModel", R"({"printers": [{"id": "c1", "model": "x", "port": "a"}]})", "model"},
        FileCase{"BadRegister",
                 R"({"printers": [{"id": "c1", "model": "fiskal32", "port": "a",
                    "registers": {"grandTotal": "2;"}}]})",
                 "two digits"},
        FileCase{"MissingPort", R"({"printers": [{"id": "c1", "model": "fiskal32"}]})", "port"},
        FileCase{"StatusBytes",
                 R"({"printers": [{"id": "c1", "model": "fiskal32", "port": "a",
                    "statusBytes": {"81": {"carriedOut": false, "condition": "paper-out"}}}]})",
                 ""},
        FileCase{"StatusByteOutOfRange",
                 R"({"printers": [{"id": "c1", "model": "fiskal32", "port": "a",
                    "statusBytes": {"256": {"carriedOut": false}}}]})",
                 "is not a byte"},
        FileCase{"StatusByteInHex",
                 R"({"printers": [{"id": "c1", "model": "fiskal32", "port": "a",
                    "statusBytes": {"0x51": {"carriedOut": false}}}]})",
                 "is not a byte"},
        FileCase{"StatusByteWithoutCarriedOut",
                 R"({"printers": [{"id": "c1", "model": "fiskal32", "port": "a",
                    "statusBytes": {"81": {"condition": "paper-out"}}}]})",
                 "carriedOut"},
        FileCase{"StatusByteUnknownCondition",
                 R"({"printers": [{"id": "c1", "model": "fiskal32", "port": "a",
                    "statusBytes": {"81": {"carriedOut": false, "condition": "paper-gone"}}}]})",
                 "no condition \"paper-gone\""},
        FileCase{"LongPrinterId",
                 R"({"printers": [{"id": "a23456789012345678901234567890123", "model": "fiskal32",
                    "port": "a"}]})",
                 "at most 32"},
        FileCase{"BadListen", R"({"listen": ["127.0.0.1:99999"]})", "listen"}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// Mistakes a person makes editing the file: refused, naming the file, the
// line of the key and the key.
struct MistakeCase {
    const char* name;
    const char* text;
    // The 1-based line of the offending key within text, which the message must open with after
    // the path.
    int line;
    const char* error;
};

class ConfigMistake : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(ConfigMistake, IsRefusedAtItsLine) {
    const MistakeCase& c = GetParam();
    // A different prefix from ConfigFile, so the two suites never write the same file.
    std::string path = "/tmp/ecfd_config_m_" + std::to_string(getpid()) + ".conf";
    {
        std::ofstream f(path);
        f << c.text;
    }
    Config cfg;
    std::string err;
    bool ok = LoadConfig(path, &cfg, &err);
    unlink(path.c_str());
    ASSERT_FALSE(ok);
    // rfind(prefix, 0) equals 0 only when err starts with "path:line: ". For example, the first
    // case expects the path followed by ":4: ".
    EXPECT_EQ(err.rfind(path + ":" + std::to_string(c.line) + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigMistake,
    ::testing::Values(
        MistakeCase{"TopLevelKeyMisspelt",
                    "// the shop's\n{\n  \"listen\": [\"127.0.0.1:8765\"],\n"
                    "  \"allowOrigin\": [\"https://pos.example\"]\n}",
                    4, "unknown key \"allowOrigin\" (did you mean \"allowOrigins\"?)"},
        MistakeCase{"TopLevelKeyUnknown", "{\"journal\": \"/tmp/j.db\",\n \"colour\": \"red\"}", 2,
                    "unknown key \"colour\" (known: allowOrigins"},
        MistakeCase{
            "PrinterKeyInTheWrongCase",
            "{\"printers\": [\n {\"id\": \"c1\", \"model\": \"fiskal32\", \"port\": \"a\"},\n"
            " {\"id\": \"c2\", \"model\": \"fiskal32\", \"port\": \"b\",\n"
            "  /* \"codepage\": here is a comment */\n"
            "  \"codepage\": \"cp850\"}]}",
            5, "printer c2: unknown key \"codepage\" (did you mean \"codePage\"?)"},
        MistakeCase{"TopLevelKeyInAPrinter",
                    "{\"printers\": [{\"id\": \"c1\", \"model\": \"fiskal32\", \"port\": \"a\",\n"
                    "  \"allowOrigins\": []}]}",
                    2, "printer c1: unknown key \"allowOrigins\""},
        MistakeCase{"RegisterMisspelt",
                    "{\"printers\": [{\"id\": \"c1\", \"model\": \"fiskal32\", \"port\": \"a\",\n"
                    "  \"registers\": {\"clock\": \"09\",\n \"serial\": \"15\"}}]}",
                    3, "printer c1: registers: unknown key \"serial\""},
        MistakeCase{"StatusByteKeyUnknown",
                    "{\"printers\": [{\"id\": \"c1\", \"model\": \"fiskal32\", \"port\": \"a\",\n"
                    "  \"statusBytes\": {\"81\": {\"carriedOut\": false,\n \"conditon\": "
                    "\"paper-out\"}}}]}",
                    3, "statusBytes 81: unknown key \"conditon\" (did you mean \"condition\"?)"},
        MistakeCase{
            "UnknownCodePage",
            "{\"printers\": [\n {\"id\": \"c1\", \"model\": \"fiskal32\", \"port\": \"a\",\n"
            "  \"codePage\": \"cp437\"}]}",
            3, "printer c1: codePage \"cp437\" is not one of cp1252, latin1, cp850"},
        MistakeCase{"IdTooLong",
                    "{\"printers\": [\n\n {\"id\": \"a23456789012345678901234567890123\",\n"
                    "  \"model\": \"fiskal32\", \"port\": \"a\"}]}",
                    3, "printer id \"a23456789012345678901234567890123\""}),
    [](const ::testing::TestParamInfo<MistakeCase>& i) { return std::string(i.param.name); });

// Every key the README documents is taken.
TEST(Config, EveryDocumentedKeyLoads) {
    std::string path = "/tmp/ecfd_config_all_" + std::to_string(getpid()) + ".conf";
    {
        std::ofstream f(path);
        // One file holding every key, with two printers. The second printer leaves out registers
        // and statusBytes, so those are optional.
        f << R"({"listen": ["127.0.0.1:8765"], "journal": "/tmp/j.db", "tokenFile": "/tmp/t",
                 "keepDays": 30, "queueLimit": 8, "maxBodyBytes": 65536, "maxJsonDepth": 8,
                 "readTimeoutSeconds": 5, "callTimeoutSeconds": 60, "requestTimeoutSeconds": 10,
                 "maxHeaderBytes": 16384, "maxConnectionsPerClient": 8, "maxConnections": 32,
                 "allowOrigins": ["https://pos.example"], "apiDir": "/usr/share/ecfd/api",
                 "printers": [{"id": "c1", "model": "ecfif32", "port": "/dev/ttyS0",
                   "codePage": "cp1252", "library": "/x.so", "footer": "OBRIGADO",
                   "registers": {"receiptCounter": "03", "documentOpen": "13",
                     "grandTotal": "02", "subtotal": "01", "clock": "09", "cancellations": "06",
                     "reductions": "04", "serialNumber": "15"},
                   "statusBytes": {"81": {"carriedOut": false, "condition": "paper-out",
                     "meaning": "m", "action": "a", "name": "n"}}},
                  {"id": "c2", "model": "fiskal32", "port": "b", "codePage": "latin1"}]})";
    }
    Config cfg;
    std::string err;
    ASSERT_TRUE(LoadConfig(path, &cfg, &err)) << err;
    unlink(path.c_str());
    // Printers keep file order, and codePage is stored exactly as written.
    ASSERT_EQ(cfg.printers.size(), 2u);
    EXPECT_EQ(cfg.printers[0].codePage, "cp1252");
    EXPECT_EQ(cfg.printers[1].codePage, "latin1");
    EXPECT_EQ(cfg.allowOrigins.size(), 1u);
}

TEST(Config, RegistersFromTheFile) {
    std::string path = "/tmp/ecfd_config_r_" + std::to_string(getpid()) + ".conf";
    {
        std::ofstream f(path);
        f << R"({"printers": [{"id": "c1", "model": "ecfif32", "port": "/dev/ttyS0",
                 "registers": {"receiptCounter": "04"}}]})";
    }
    Config cfg;
    std::string err;
    ASSERT_TRUE(LoadConfig(path, &cfg, &err)) << err;
    unlink(path.c_str());
    ASSERT_EQ(cfg.printers.size(), 1u);
    // The file's receiptCounter key fills the counter field. grandTotal, absent from the file,
    // keeps its default "02", and the model string "ecfif32" becomes Model::Ecfif32.
    EXPECT_EQ(cfg.printers[0].registers.counter, "04");
    EXPECT_EQ(cfg.printers[0].registers.grandTotal, "02"); // the default stays
    EXPECT_EQ(cfg.printers[0].model, Model::Ecfif32);
}
