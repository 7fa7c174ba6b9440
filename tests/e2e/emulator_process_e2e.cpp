// The emulator as a process: the device link for Wine, a clean end on
// SIGTERM, no busy waiting, and its answers on the raw line (noise skipped,
// a cut frame dropped after the pause, a wrong trailer refused).
#ifdef ECFEMU_BIN

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "emulator_harness.h"

namespace {

// Sends bytes to the emulator's device and collects what comes back within
// `ms`.
std::string Exchange(int fd, const std::string& out, int ms) {
    EXPECT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));
    std::string in;
    int64_t end = emutest::MonoMs() + ms;
    while (true) {
        int left = int(end - emutest::MonoMs());
        if (left <= 0) return in;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return in;
        char b[256];
        ssize_t n = read(fd, b, sizeof b);
        if (n > 0) in.append(b, size_t(n));
    }
}

long CpuTicks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

TEST(EmulatorProcess, LinkServesTheLineAndGoesAwayOnSigterm) {
    char d[] = "/tmp/ecfemu_link_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    std::string dir = d, link = dir + "/com5", json = dir + "/frames.json";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(ECFEMU_BIN, ECFEMU_BIN, "--model", "ecfif32", "--link", link.c_str(), "--quiet",
              "--json", json.c_str(), "--idle-ms", "300", (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    char path[128] = {0};
    struct pollfd p = {out[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_GT(read(out[0], path, sizeof path - 1), 0);
    std::string dev(path, strcspn(path, "\n"));

    char target[128] = {0};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(dev, target);

    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // Noise and an unknown code before a frame: skipped, the frame answered.
    EXPECT_EQ(Exchange(fd,
                       "xx\x1b"
                       "f99abc\x1b"
                       "f2300000",
                       300),
              "!");
    // A wrong trailer: refused with the error status.
    EXPECT_EQ(Exchange(fd,
                       "\x1b"
                       "f2300001",
                       300),
              "?");
    // A cut frame gets no answer; after the pause the next frame is read.
    EXPECT_EQ(Exchange(fd,
                       "\x1b"
                       "f0212",
                       500),
              "");
    EXPECT_EQ(Exchange(fd,
                       "\x1b"
                       "f1900000",
                       300),
              "!");

    // Idle, it sleeps in poll(): a second of waiting costs next to no CPU.
    long before = CpuTicks(pid);
    sleep(1);
    long used = CpuTicks(pid) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "ticks of CPU in one idle second";

    close(fd);
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    struct stat sb;
    EXPECT_NE(lstat(link.c_str(), &sb), 0) << "the link outlived the emulator";
    close(out[0]);

    // The log holds one line per event, in order.
    std::ifstream f(json);
    std::string line, events;
    while (std::getline(f, line)) {
        emutest::Json j;
        ASSERT_TRUE(emutest::Json::Parse(line, &j)) << line;
        events += j["event"].s + (j.Has("code") ? ":" + j["code"].s : "") + " ";
    }
    EXPECT_EQ(events, "garbage unknown:99 frame:23 frame:23 incomplete:02 frame:19 ");

    // A file that is not a link is never replaced.
    std::ofstream(dir + "/com6") << "keep";
    pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1), dup2(null, 2);
        execl(ECFEMU_BIN, ECFEMU_BIN, "--link", (dir + "/com6").c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    std::ifstream keep(dir + "/com6");
    std::string kept;
    keep >> kept;
    EXPECT_EQ(kept, "keep");
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What people read: the paper and the JSON log in UTF-8 with the text read
// in the printer's code page (cp1252 unless told), and each reply's status
// byte in decimal with its character, as the documents list them.
TEST(EmulatorProcess, PaperAndLogsShowTextAndStatusBytesUnambiguously) {
    const std::string descr = "CAF\xc9 5\x80";
    struct {
        const char* model;
        std::vector<std::string> args;
        std::string frame;
        int status;
        const char* shown;
        std::string text;
    } rows[] = {
        {"fiskal32",
         {},
         "\x1b"
         "f01" +
             std::string("1") + std::string(12, '\0') + descr +
             std::string(17 - descr.size(), '\0') + "1" + std::string(6, '\0') + "1990" +
             std::string(5, '\0') + "T1UN0" + std::string(2, '\0'),
         0,
         "-> 0 |",
         "CAF\xc3\x89 5\xe2\x82\xac"},
        {"ecfif32",
         {},
         "\x1b"
         "f01" +
             std::string("1") + std::string(12, ' ') + descr + std::string(66 - descr.size(), ' ') +
             "      1" + "     1990" + "T1UN0" + "00000",
         33,
         "-> 33 '!' |",
         "CAF\xc3\x89 5\xe2\x82\xac"},
        {"ecfif32",
         {"--codepage", "cp850"},
         "\x1b"
         "f01" +
             std::string("1") + std::string(12, ' ') + descr + std::string(66 - descr.size(), ' ') +
             "      1" + "     1990" + "T1UN0" + "00000",
         33,
         "-> 33 '!' |",
         "CAF\xe2\x95\x94 5\xc3\x87"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.model) + (r.args.empty() ? "" : " " + r.args[1]));
        emutest::Emulator emu;
        ASSERT_TRUE(emu.Start(r.model, r.args));
        int fd = open(emu.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        EXPECT_EQ(Exchange(fd, r.frame, 1000), std::string(1, char(r.status)));
        close(fd);
        emutest::Json rec = emu.Next();
        EXPECT_EQ(rec["fields"]["descr"].s, r.text) << rec["hex"].s;
        EXPECT_EQ(rec["status"].n, r.status);
        const std::string log = FileText(emu.dir() + "/frames.log");
        EXPECT_NE(log.find(r.shown), std::string::npos) << log;
        const std::string paper = FileText(emu.dir() + "/paper.txt");
        EXPECT_NE(paper.find("001 1 " + r.text), std::string::npos) << paper;
    }
}

} // namespace

#endif
