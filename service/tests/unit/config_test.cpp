// The configuration file and the command line's printer and listen forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "config.h"

using namespace ecfd;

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

struct PrinterArgCase {
    const char* name;
    const char* arg;
    bool ok;
};

class PrinterArg : public ::testing::TestWithParam<PrinterArgCase> {};

TEST_P(PrinterArg, Parses) {
    PrinterConfig p;
    std::string err;
    EXPECT_EQ(ParsePrinterArg(GetParam().arg, &p, &err), GetParam().ok) << err;
}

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

struct FileCase {
    const char* name;
    const char* text;
    const char* error; // empty: loads
};

class ConfigFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFile, LoadsOrNamesTheFault) {
    const FileCase& c = GetParam();
    std::string path = "/tmp/ecfd_config_" + std::to_string(getpid()) + ".conf";
    {
        std::ofstream f(path);
        f << c.text;
    }
    Config cfg;
    std::string err;
    bool ok = LoadConfig(path, &cfg, &err);
    unlink(path.c_str());
    if (!*c.error) {
        EXPECT_TRUE(ok) << err;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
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
    EXPECT_EQ(cfg.printers[0].registers.counter, "04");
    EXPECT_EQ(cfg.printers[0].registers.grandTotal, "02"); // the default stays
    EXPECT_EQ(cfg.printers[0].model, Model::Ecfif32);
}
