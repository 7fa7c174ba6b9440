// Golden captures: whole documents (a sale, a cancelled receipt, an X
// reading, a fiscal memory reading) driven through each built library (the
// .so, opened with dlopen) against a strict emulator on a pseudo-terminal.
// The emulator's JSON log of the run must equal, byte for byte, the capture
// checked in under captures/, so that any change to a frame, a reply or the
// emulator's reading of them shows as a diff, with the frames in hex.
//
// One rule makes a log comparable: the member "t" (seconds since the
// emulator started) is removed from every record. Nothing else in the log
// changes between runs: the device path, the process and the paper (where
// the dates are printed) are not in it, the documents set no clock, and the
// fiscal memory is read by reduction numbers, whose frame holds no date and
// whose report has the same length on any day.
//
// Re-recording on purpose: ECF_GOLDEN_RECORD=1 in the environment, or
// --record on the command line, writes each run's log over its capture.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "calls.h"
#include "emulator_harness.h"

namespace {

bool g_record = false;

// What the calls return when all is well. The two headers declare the same
// names, so their constants are written here: FISKAL32_OK is 0 and so is
// fiskal32's success status; ECFIF32_OK is 0, ECFIF32_SUCESSO 33 ('!').
constexpr int kOpened = 0;
constexpr int kFiskal32Done = 0;
constexpr int kEcfif32Done = 33;

struct Libraries {
    void* f = nullptr;
    void* e = nullptr;
    robust::Fiskal32Api fiskal32;
    robust::Ecfif32Api ecfif32;
    std::string error;

    Libraries() {
        f = dlopen(FISKAL32_SO, RTLD_NOW | RTLD_LOCAL);
        e = dlopen(ECFIF32_SO, RTLD_NOW | RTLD_LOCAL);
        if (!f || !e || !robust::Carrega(f, &fiskal32) || !robust::Carrega(e, &ecfif32)) {
            const char* why = dlerror();
            error = std::string("cannot load the libraries: ") + (why ? why : "a name is missing");
        }
    }
};

// Loaded by the process that runs a document (RunDocument), never by the
// test's own.
Libraries& Libs() {
    static Libraries* l = new Libraries; // outlives the tests' static objects
    return *l;
}

// One call of a document: what it is, the call (given the emulator's
// temporary folder, for a capture file) and the result it must give.
struct Step {
    const char* what;
    std::function<int(const std::string& dir)> call;
    int want;
};

struct Document {
    const char* name; // the capture's file name, without .jsonl, and the test's
    const char* model;
    std::vector<Step> steps; // between IniciaImpressora and FinalizaImpressora
    // A file the library writes in the emulator's folder, which must hold a
    // whole fiscal memory report (its dates make it no part of the capture).
    const char* captured = nullptr;
};

const robust::Fiskal32Api& F32() {
    return Libs().fiskal32;
}
const robust::Ecfif32Api& E32() {
    return Libs().ecfif32;
}

std::vector<Document> Documents() {
    const int F = kFiskal32Done, E = kEcfif32Done;
    // Three items: 1 x 8,90 + 2 x 4,59 + 3 x 4,29 = 30,95, paid with 50,00.
    return {
        {"fiskal32_sale",
         "fiskal32",
         {
             {"ImprimeCabecalho", [](auto&) { return F32().ImprimeCabecalho(); }, F},
             {"VendaItem 1",
              [](auto&) {
                  return F32().VendaItem("7891000100103", "CAFE TORRADO 500G", "1", "890", "01",
                                         "UN", "0");
              },
              F},
             {"VendaItem 2",
              [](auto&) {
                  return F32().VendaItem("7891000200200", "ACUCAR REFINADO 1KG", "2", "459", "02",
                                         "UN", "0");
              },
              F},
             {"VendaItem 3",
              [](auto&) {
                  return F32().VendaItem("7891000300307", "LEITE INTEGRAL 1L", "3", "429", "03",
                                         "UN", "0");
              },
              F},
             {"Pagamento", [](auto&) { return F32().Pagamento("DINHEIRO", "5000"); }, F},
             {"FinalizaVenda", [](auto&) { return F32().FinalizaVenda("0", "OPER0001"); }, F},
         }},
        {"fiskal32_cancelled",
         "fiskal32",
         {
             {"ImprimeCabecalho", [](auto&) { return F32().ImprimeCabecalho(); }, F},
             {"VendaItem 1",
              [](auto&) {
                  return F32().VendaItem("7891000100103", "CAFE TORRADO 500G", "1", "890", "01",
                                         "UN", "0");
              },
              F},
             {"VendaItem 2",
              [](auto&) {
                  return F32().VendaItem("7891000200200", "ACUCAR REFINADO 1KG", "2", "459", "02",
                                         "UN", "0");
              },
              F},
             {"CancelaCupom", [](auto&) { return F32().CancelaCupom("GERENTE"); }, F},
         }},
        {"fiskal32_x_reading",
         "fiskal32",
         {
             {"IniciaXZ", [](auto&) { return F32().IniciaXZ("X"); }, F},
             {"FinalizaXZ", [](auto&) { return F32().FinalizaXZ("OPER0001"); }, F},
         }},
        {"fiskal32_memory_reading",
         "fiskal32",
         {
             {"LeituraMemFiscal",
              [](auto&) { return F32().LeituraMemFiscal("1", "", "", "0001", "0003"); }, F},
         }},
        {"ecfif32_sale",
         "ecfif32",
         {
             {"ImprimeCabecalho", [](auto&) { return E32().ImprimeCabecalho(); }, E},
             {"VendaItem 1",
              [](auto&) {
                  return E32().VendaItem("7891000100103", "CAFE TORRADO 500G", "1", "890", "01",
                                         "UN", "0");
              },
              E},
             {"VendaItem 2",
              [](auto&) {
                  return E32().VendaItem("7891000200200", "ACUCAR REFINADO 1KG", "2", "459", "02",
                                         "UN", "0");
              },
              E},
             {"VendaItem 3",
              [](auto&) {
                  return E32().VendaItem("7891000300307", "LEITE INTEGRAL 1L", "3", "429", "03",
                                         "UN", "0");
              },
              E},
             {"Pagamento", [](auto&) { return E32().Pagamento("01", "DINHEIRO", "5000", "0"); }, E},
             {"FechaCupom", [](auto&) { return E32().FechaCupom("OPER0001"); }, E},
         }},
        {"ecfif32_cancelled",
         "ecfif32",
         {
             {"ImprimeCabecalho", [](auto&) { return E32().ImprimeCabecalho(); }, E},
             {"VendaItem 1",
              [](auto&) {
                  return E32().VendaItem("7891000100103", "CAFE TORRADO 500G", "1", "890", "01",
                                         "UN", "0");
              },
              E},
             {"VendaItem 2",
              [](auto&) {
                  return E32().VendaItem("7891000200200", "ACUCAR REFINADO 1KG", "2", "459", "02",
                                         "UN", "0");
              },
              E},
             {"CancelaCupom", [](auto&) { return E32().CancelaCupom("0", "GERENTE"); }, E},
         }},
        {"ecfif32_x_reading",
         "ecfif32",
         {
             {"IniciaXZ", [](auto&) { return E32().IniciaXZ("X"); }, E},
             {"FinalizaXZ", [](auto&) { return E32().FinalizaXZ("OPER0001"); }, E},
         }},
        // Mode 3: the report comes back on the line and the library writes
        // it to a file; the log holds its length.
        {"ecfif32_memory_reading",
         "ecfif32",
         {
             {"LeituraMemFiscal",
              [](const std::string& dir) {
                  return E32().LeituraMemFiscal("3", "0001", "0003", (dir + "/mf.txt").c_str());
              },
              E},
         },
         "mf.txt"},
    };
}

std::string ReadFile(const std::string& path, bool* found = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (found) *found = bool(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The log with "t" taken out of every record: `{"seq":N,"t":S,...` becomes
// `{"seq":N,...`. A record of another shape is left as it is (and then
// shows in the diff).
std::string Normalise(const std::string& log) {
    std::string out;
    size_t p = 0;
    while (p < log.size()) {
        size_t nl = log.find('\n', p);
        std::string line = log.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
        p = nl == std::string::npos ? log.size() : nl + 1;
        const std::string head = "{\"seq\":";
        if (line.compare(0, head.size(), head) == 0) {
            size_t i = line.find_first_not_of("0123456789", head.size());
            if (i != std::string::npos && line.compare(i, 5, ",\"t\":") == 0) {
                size_t end = line.find_first_not_of("0123456789.", i + 5);
                if (end != std::string::npos && end > i + 5) line.erase(i, end - i);
            }
        }
        out += line + "\n";
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::stringstream s(text);
    std::string l;
    while (std::getline(s, l))
        v.push_back(l);
    return v;
}

// "#3 frame 01 VendaItem -> 0": a record in a few words.
std::string Summary(const std::string& line) {
    emutest::Json j;
    if (!emutest::Json::Parse(line, &j)) return "(not a JSON record)";
    std::string s = "#" + std::to_string(long(j["seq"].n)) + " " + j["event"].s;
    if (j.Has("code")) s += " " + j["code"].s;
    if (j.Has("name")) s += " " + j["name"].s;
    if (j.Has("status")) s += " -> status " + std::to_string(long(j["status"].n));
    return s;
}

std::string HexRow(const std::string& b, size_t at) {
    std::string h, a;
    char buf[8];
    for (size_t i = at; i < at + 16; ++i) {
        if (i < b.size()) {
            unsigned char c = static_cast<unsigned char>(b[i]);
            std::snprintf(buf, sizeof buf, "%02x ", c);
            h += buf;
            a += c >= 0x20 && c < 0x7f ? char(c) : '.';
        } else {
            h += "   ";
        }
    }
    std::snprintf(buf, sizeof buf, "%04zx", at);
    return std::string(buf) + "  " + h + " " + a;
}

// The bytes of `member` (a hex string) in both records, row by row: equal
// rows once, differing rows as "-" (checked in) and "+" (this run) with the
// differing bytes marked.
std::string HexDiff(const char* member, const emutest::Json& was, const emutest::Json& now) {
    const std::string a = emutest::Unhex(was[member].s), b = emutest::Unhex(now[member].s);
    if (a == b) return "";
    size_t first = 0;
    while (first < a.size() && first < b.size() && a[first] == b[first])
        ++first;
    std::string out = "    " + std::string(member) + ": " + std::to_string(a.size()) +
                      " bytes checked in, " + std::to_string(b.size()) +
                      " this run, first difference at byte " + std::to_string(first) + "\n";
    for (size_t at = 0; at < std::max(a.size(), b.size()); at += 16) {
        const std::string ra = at < a.size() ? a.substr(at, 16) : "";
        const std::string rb = at < b.size() ? b.substr(at, 16) : "";
        if (ra == rb) {
            out += "      " + HexRow(a, at) + "\n";
            continue;
        }
        out += "    - " + (ra.empty() ? std::string() : HexRow(a, at)) + "\n";
        out += "    + " + (rb.empty() ? std::string() : HexRow(b, at)) + "\n";
        std::string mark(6 + 6, ' ');
        for (size_t i = 0; i < 16; ++i) {
            bool differ = i >= ra.size() || i >= rb.size() || ra[i] != rb[i];
            if (i >= ra.size() && i >= rb.size()) differ = false;
            mark += differ ? "^^ " : "   ";
        }
        while (!mark.empty() && mark.back() == ' ')
            mark.pop_back();
        out += mark + "\n";
    }
    return out;
}

// The frame of a record only one side has, row by row under its sign.
std::string Dump(char sign, const emutest::Json& rec) {
    const std::string b = emutest::Unhex(rec["hex"].s);
    std::string out = "    hex: " + std::to_string(b.size()) + " bytes " +
                      (sign == '-' ? "checked in only" : "this run only") + "\n";
    for (size_t at = 0; at < b.size(); at += 16)
        out += std::string("    ") + sign + " " + HexRow(b, at) + "\n";
    return out;
}

// A line diff of two logs (longest common subsequence; a capture has a few
// dozen records at most): records alike in a few words, the others whole,
// and for a record changed in place its frame and reply in hex.
std::string Diff(const std::string& was, const std::string& now) {
    const std::vector<std::string> a = Lines(was), b = Lines(now);
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] =
                a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::string out = "--- checked in\n+++ this run\n";
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            out += "  " + Summary(a[i]) + " (same)\n";
            ++i, ++j;
            continue;
        }
        // A run of changes: the records gone, then those come, paired in
        // order for the hex view.
        std::vector<std::string> gone, come;
        while (i < n && (j >= m || (a[i] != b[j] && lcs[i + 1][j] >= lcs[i][j + 1])))
            gone.push_back(a[i++]);
        while (j < m && (i >= n || a[i] != b[j]))
            come.push_back(b[j++]);
        for (size_t k = 0; k < std::max(gone.size(), come.size()); ++k) {
            if (k < gone.size()) out += "- " + gone[k] + "\n";
            if (k < come.size()) out += "+ " + come[k] + "\n";
            emutest::Json x, y;
            if (k < gone.size()) emutest::Json::Parse(gone[k], &x);
            if (k < come.size()) emutest::Json::Parse(come[k], &y);
            if (k < gone.size() && k < come.size())
                out += HexDiff("hex", x, y) + HexDiff("reply", x, y);
            else
                out += Dump(k < gone.size() ? '-' : '+', k < gone.size() ? x : y);
        }
    }
    return out;
}

// Runs the document in a child process that loads the library afresh and
// reports each call as "what<TAB>result<TAB>wanted" lines on `out`. A fresh
// library each time: fiskal32's frame buffer is never cleared (a trailer
// keeps the bytes of an earlier frame), so a document's frames depend on
// every call made before it in the process.
void RunDocument(const Document& d, const std::string& port, const std::string& dir, int out) {
    std::string report;
    auto put = [&](const std::string& what, int got, int want) {
        report += what + "\t" + std::to_string(got) + "\t" + std::to_string(want) + "\n";
    };
    if (!Libs().error.empty()) {
        report = Libs().error + "\t-1\t0\n";
    } else {
        const bool fiskal = std::string(d.model) == "fiskal32";
        put("IniciaImpressora",
            fiskal ? F32().IniciaImpressora(port.c_str()) : E32().IniciaImpressora(port.c_str()),
            kOpened);
        for (const Step& s : d.steps)
            put(s.what, s.call(dir), s.want);
        put("FinalizaImpressora", fiskal ? F32().FinalizaImpressora() : E32().FinalizaImpressora(),
            kOpened);
    }
    for (size_t done = 0; done < report.size();) {
        ssize_t n = write(out, report.data() + done, report.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

// A failing case names its document rather than dumping its bytes.
void PrintTo(const Document& d, std::ostream* os) {
    *os << d.name;
}

class Golden : public ::testing::TestWithParam<Document> {};

TEST_P(Golden, Document) {
    const Document& d = GetParam();
    const std::string capture = std::string(GOLDEN_CAPTURES) + "/" + d.name + ".jsonl";

    emutest::Emulator emu;
    ASSERT_TRUE(emu.Start(d.model)) << "the emulator did not start";
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        RunDocument(d, emu.path(), emu.dir(), fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string calls;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) calls.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the calls' process ended badly";
    for (const std::string& l : Lines(calls)) {
        const size_t a = l.find('\t'), b = l.rfind('\t');
        EXPECT_EQ(l.substr(b + 1), l.substr(a + 1, b - a - 1)) << l.substr(0, a);
    }
    EXPECT_EQ(d.steps.size() + 2, Lines(calls).size()) << calls;

    // Every record is in the file before its reply goes out, so the last
    // call's return means the log is whole.
    const std::string log = Normalise(ReadFile(emu.dir() + "/frames.json"));
    if (d.captured) {
        const std::string text = ReadFile(emu.dir() + "/" + d.captured);
        EXPECT_NE(std::string::npos, text.find("LEITURA DA MEMORIA FISCAL")) << text;
        EXPECT_NE(std::string::npos, text.find("FIM DA LEITURA")) << text;
    }
    emu.Stop();
    ASSERT_FALSE(log.empty()) << "the emulator logged nothing";

    if (g_record) {
        std::ofstream out(capture, std::ios::binary | std::ios::trunc);
        out << log;
        ASSERT_TRUE(out.good()) << "cannot write " << capture;
        std::printf("recorded %s\n", capture.c_str());
        return;
    }
    bool found = false;
    const std::string want = ReadFile(capture, &found);
    ASSERT_TRUE(found) << "no capture " << capture
                       << ": record it with ECF_GOLDEN_RECORD=1 (see tests/README.md)";
    if (want != log)
        ADD_FAILURE() << capture << " differs from this run's log of the emulator "
                      << "(re-record with ECF_GOLDEN_RECORD=1 only if the change is meant):\n"
                      << Diff(want, log);
}

INSTANTIATE_TEST_SUITE_P(Capture, Golden, ::testing::ValuesIn(Documents()),
                         [](const ::testing::TestParamInfo<Document>& i) {
                             return std::string(i.param.name);
                         });

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* env = std::getenv("ECF_GOLDEN_RECORD");
    g_record = env && *env && std::strcmp(env, "0") != 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--record") == 0) g_record = true;
    return RUN_ALL_TESTS();
}
