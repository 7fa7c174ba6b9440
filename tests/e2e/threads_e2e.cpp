// Two threads calling one library at once: each call's frame reaches the
// line whole and its caller gets its own reply; a fiscal memory capture keeps
// the line until the report has ended. Both .so files, over pseudo-terminals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"

namespace {

// The exports used here have the same signatures in both libraries.
struct Lib {
    void* h = nullptr;
    // Each pointer stays null when dlopen fails or the symbol is absent. The test checks only h.
    int (*IniciaImpressora)(const char*) = nullptr;
    int (*FinalizaImpressora)() = nullptr;
    int (*StatusImpressora)() = nullptr;
    int (*CancelaVenda)(const char*) = nullptr;
    int (*LeituraMemFiscal)(const char*, const char*, const char*, const char*) = nullptr;

    explicit Lib(const char* path) {
        h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        IniciaImpressora = (int (*)(const char*))dlsym(h, "IniciaImpressora");
        FinalizaImpressora = (int (*)())dlsym(h, "FinalizaImpressora");
        StatusImpressora = (int (*)())dlsym(h, "StatusImpressora");
        CancelaVenda = (int (*)(const char*))dlsym(h, "CancelaVenda");
        LeituraMemFiscal = (int (*)(const char*, const char*, const char*, const char*))dlsym(
            h, "LeituraMemFiscal");
    }
    ~Lib() {
        if (h) dlclose(h);
    }
};

// Status (code 23, 9 bytes) gets 'S', CancelaVenda (code 07, 17 bytes, the
// operator in bytes 4-11) gets 'C'. Anything else on the line is a broken
// frame.
struct Printer {
    std::mutex m;
    std::vector<std::string> broken;
    int frames = 0;

    // Consumes whole frames only. Anything that does not start with ESC 'f' and a known code is
    // recorded as broken, and the rest of the input is dropped, since the frame boundary is lost.
    // A CancelaVenda frame whose operator bytes differ from "CAIXA-07" shows bytes from the other
    // thread's frame mixed in. The distinct reply bytes 'S' and 'C' let each caller check it got
    // its own reply.
    std::string Serve(std::string& in) {
        std::string out;
        while (in.size() >= 4) {
            std::lock_guard<std::mutex> l(m);
            const std::string code = in.substr(2, 2);
            const size_t len = code == "23" ? 9 : code == "07" ? 17 : 0;
            if (in[0] != 27 || in[1] != 'f' || len == 0) {
                broken.push_back(Printable(in));
                in.clear();
                break;
            }
            // A partial frame stays in `in` until the rest arrives.
            if (in.size() < len) break;
            if (code == "07" && in.compare(4, 8, "CAIXA-07") != 0)
                broken.push_back(Printable(in.substr(0, len)));
            in.erase(0, len);
            frames++;
            // A printer takes a moment: the other thread's call is under way.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            out += code == "23" ? 'S' : 'C';
        }
        return out;
    }
    static std::string Printable(const std::string& s) {
        std::string o;
        char b[4];
        for (unsigned char c : s.substr(0, 40)) {
            snprintf(b, sizeof b, "%02X ", c);
            o += b;
        }
        return o;
    }
};

class TwoThreads : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoThreads, EveryFrameGoesOutWholeAndEveryCallerGetsItsOwnReply) {
    Lib lib(GetParam());
    ASSERT_NE(lib.h, nullptr) << dlerror();
    testpty::Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    Printer printer;
    pty.StartPeer([&printer](std::string& in) { return printer.Serve(in); });
    ASSERT_EQ(0, lib.IniciaImpressora(pty.path()));

    // 150 calls per thread, so the printer must count 300 frames.
    const int kCalls = 150;
    std::atomic<int> wrongStatus{0}, wrongCancel{0};
    std::thread a([&] {
        for (int i = 0; i < kCalls; ++i)
            if (lib.StatusImpressora() != 'S') wrongStatus++;
    });
    std::thread b([&] {
        for (int i = 0; i < kCalls; ++i)
            if (lib.CancelaVenda("CAIXA-07") != 'C') wrongCancel++;
    });
    a.join();
    b.join();
    EXPECT_EQ(0, lib.FinalizaImpressora());
    // Stopping the peer first means no Serve runs while `frames` and `broken` are read.
    pty.StopPeer();

    EXPECT_EQ(wrongStatus, 0);
    EXPECT_EQ(wrongCancel, 0);
    EXPECT_EQ(printer.frames, 2 * kCalls);
    // The streamed message, and with it broken[0], is evaluated only when the expectation fails,
    // that is, when broken is not empty.
    EXPECT_TRUE(printer.broken.empty())
        << printer.broken.size() << " broken, first " << printer.broken[0];
}

INSTANTIATE_TEST_SUITE_P(Libraries, TwoThreads, ::testing::Values(FISKAL32_SO, ECFIF32_SO),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // Names each instance by comparing the path with FISKAL32_SO.
                             return std::string(i.param == std::string(FISKAL32_SO) ? "fiskal32"
                                                                                    : "ecfif32");
                         });

// ecfif32's capture reads the report until its end: a status call from
// another thread goes out only after that.
TEST(TwoThreadsCapture, ACaptureHoldsTheLineUntilTheReportHasEnded) {
    Lib lib(ECFIF32_SO);
    ASSERT_NE(lib.h, nullptr) << dlerror();
    testpty::Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    std::mutex m;
    std::vector<std::string> order; // what the printer saw and did, in order
    // Set when the capture frame arrives, so the status call below is made while the report is
    // still coming in.
    std::atomic<bool> reading{false};
    pty.StartPeer([&](std::string& in) {
        std::string out;
        while (in.size() >= 4) {
            const std::string code = in.substr(2, 2);
            const size_t len = code == "16" ? 30 : code == "23" ? 9 : 0;
            // An unknown code drops the input. A short frame waits for more bytes.
            if (len == 0 || in.size() < len) {
                if (len == 0) in.clear();
                break;
            }
            in.erase(0, len);
            std::lock_guard<std::mutex> l(m);
            order.push_back("frame " + code);
            if (code == "23") {
                out += '!';
                continue;
            }
            // Status, then the report in pieces over about 300 ms.
            reading = true;
            // The status byte and six report lines are written straight to the master, about 50 ms
            // apart, while this callback still runs. The returned "FIM\x03" then follows as the
            // report's end.
            std::string piece = "!";
            for (int i = 0; i < 6; ++i) {
                piece += "LINHA DO RELATORIO\n";
                if (write(pty.masterFd(), piece.data(), piece.size()) < 0) break;
                piece.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            order.push_back("report end");
            out += "FIM\x03";
        }
        return out;
    });
    ASSERT_EQ(0, lib.IniciaImpressora(pty.path()));
    // mkstemp creates a unique file. It is closed here so the library can write it by name.
    char file[] = "/tmp/ecf_threads_XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);

    std::thread capture(
        [&] { EXPECT_EQ(33, lib.LeituraMemFiscal("2", "010124", "311224", file)); });
    while (!reading)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(33, lib.StatusImpressora());
    capture.join();
    EXPECT_EQ(0, lib.FinalizaImpressora());
    pty.StopPeer();
    std::string report;
    if (FILE* f = fopen(file, "rb")) {
        char b[4096];
        size_t n = fread(b, 1, sizeof b, f);
        report.assign(b, n);
        fclose(f);
    }
    unlink(file);
    size_t lines = 0;
    // Advancing past each match counts every occurrence. The LF-ended pieces are looked for as CR
    // LF lines.
    for (size_t at = 0; (at = report.find("LINHA DO RELATORIO\r\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 6u) << "the whole report is in the file";

    std::lock_guard<std::mutex> l(m);
    // The status frame may reach the printer only after "report end", which proves the capture
    // held the line for the whole report.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "frame 16");
    EXPECT_EQ(order[1], "report end");
    EXPECT_EQ(order[2], "frame 23");
}

} // namespace
