// The libraries' line trace, seen from outside: ecf drives the real .so files
// against the emulator with the trace variables set, as a technician would
// set them at a till.
#if defined(ECF_CLI_BIN) && defined(ECFEMU_BIN)

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
    EXPECT_FALSE(Has(r.err, "no line trace")) << r.err;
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
    EXPECT_FALSE(Has(Slurp(e), "Erro desconhecido")) << "a time-out is no unknown error";
    ExpectInOrder(e,
                  {"ecfif32 tx 9 bytes: 1B 66 31 39 30 30 30 30 30 |.f1900000|",
                   "ecfif32 timeout no reply byte within 5 s (serial 10)", "ecfif32 purge rx, tx",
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
        {"ecfif32", "/nonexistent/tty",
         "ecfif32 message-box \"DLL CreateFile error\": No such port or file.\n"},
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
        EXPECT_TRUE(
            Has(r.err, "ecf: no line trace: FISKAL32_TRACE=" + path + " cannot be written ("))
            << "ecf gives a hint: " << r.err;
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

// Runs `corpo` in a child process with `env` set, as an application that
// loads the library itself; the child's exit status, or 128 + a signal.
template <typename F>
int NoFilho(const std::vector<std::pair<std::string, std::string>>& env, F corpo) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& v : env)
            setenv(v.first.c_str(), v.second.c_str(), 1);
        _exit(corpo());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct Lib {
    const char* nome;
    const char* so;
    const char* var;
};
const Lib kLibs[] = {{"fiskal32", FISKAL32_SO, "FISKAL32_TRACE"},
                     {"ecfif32", ECFIF32_SO, "ECFIF32_TRACE"}};

// VersaoBiblioteca takes no line lock, so it may write a line while another
// export rotates, reopens or closes the file. With a small limit, two threads
// calling it, one opening a port that does not exist (which also reads the
// trace setting again) and the application opening, writing and closing its
// own files: every file of the application keeps what it wrote and closes
// cleanly, the trace holds whole lines only and is still on at the end.
TEST_F(Trace, ConcurrentCallsAndRotationTouchNoDescriptorOfTheApplication) {
    for (const auto& lib : kLibs) {
        SCOPED_TRACE(lib.nome);
        const std::string t = dir_ + "/" + lib.nome + ".trace";
        const std::string app = dir_ + "/app";
        const int r = NoFilho({{lib.var, t}, {std::string(lib.var) + "_MAX", "2000"}}, [&] {
            const int nulo = open("/dev/null", O_WRONLY);
            dup2(nulo, 2);
            void* h = dlopen(lib.so, RTLD_NOW | RTLD_LOCAL);
            if (!h) return 100;
            auto versao = (void* (*)(char*))dlsym(h, "VersaoBiblioteca");
            auto inicia = (int (*)(const char*))dlsym(h, "IniciaImpressora");
            if (!versao || !inicia) return 101;
            std::atomic<bool> fim{false};
            std::atomic<int> faltas{0};
            std::thread aplicacao([&] {
                static const char kDados[] = "the application's own data\n";
                const size_t n = sizeof kDados - 1;
                for (int i = 0; !fim; i++) {
                    const std::string p = app + std::to_string(i % 4);
                    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    if (fd < 0) {
                        faltas++;
                        continue;
                    }
                    char lido[256];
                    if (write(fd, kDados, n) != (ssize_t)n) faltas++;
                    if (pread(fd, lido, sizeof lido, 0) != (ssize_t)n || memcmp(lido, kDados, n))
                        faltas++;
                    if (close(fd) != 0) faltas++;
                }
            });
            std::vector<std::thread> chamadas;
            for (int k = 0; k < 2; k++)
                chamadas.emplace_back([&] {
                    char v[64];
                    for (int i = 0; i < 20000; i++)
                        versao(v);
                });
            chamadas.emplace_back([&] {
                for (int i = 0; i < 3000; i++)
                    inicia("/nonexistent/tty");
            });
            for (auto& c : chamadas)
                c.join();
            fim = true;
            aplicacao.join();
            char v[64];
            versao(v);
            if (faltas > 0) return 1;
            // One descriptor of the trace is left: none lost in a race.
            int doRastro = 0;
            if (DIR* d = opendir("/proc/self/fd")) {
                while (dirent* e = readdir(d)) {
                    char alvo[4096];
                    const std::string fd = std::string("/proc/self/fd/") + e->d_name;
                    const ssize_t k = readlink(fd.c_str(), alvo, sizeof alvo - 1);
                    if (k > 0 && std::string(alvo, (size_t)k).compare(0, t.size(), t) == 0)
                        doRastro++;
                }
                closedir(d);
            }
            return doRastro == 1 ? 0 : 2;
        });
        EXPECT_EQ(r, 0) << "1: a file of the application was closed or written under it; 2: "
                           "descriptors of the trace were lost";
        for (int i = 0; i < 4; i++) {
            const std::string p = app + std::to_string(i);
            if (access(p.c_str(), F_OK) == 0) {
                EXPECT_EQ(Slurp(p), "the application's own data\n") << p;
            }
        }
        ExpectWellFormed(t, lib.nome);
        ExpectWellFormed(t + ".1", lib.nome);
        const std::string text = Slurp(t);
        EXPECT_TRUE(text.size() > 30 &&
                    text.compare(text.size() - 25, 25, " call VersaoBiblioteca()\n") == 0)
            << "the trace went off part way";
    }
}

// A rotation that fails (here "<file>.1" is a folder that cannot be replaced)
// turns the trace off, as any other failure of the trace does: the file stays
// within its limit and the calls run as without a trace.
TEST_F(Trace, AFailedRotationTurnsTheTraceOff) {
    const std::string t = dir_ + "/r.trace";
    ASSERT_EQ(mkdir((t + ".1").c_str(), 0700), 0);
    std::ofstream(t + ".1/keep") << "x";
    std::string batch;
    for (int i = 0; i < 60; i++)
        batch += "StatusImpressora\n";
    const CliRun plain = Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch);
    const CliRun r = Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch,
                         {{"FISKAL32_TRACE", t}, {"FISKAL32_TRACE_MAX", "2000"}});
    EXPECT_EQ(r.status, plain.status) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n')), plain.out.substr(plain.out.find('\n')));
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 2000) << "the file grew past its limit";
    ExpectWellFormed(t, "fiskal32");
    EXPECT_EQ(Slurp(t + ".1/keep"), "x");
}

// Processes sharing one file rotate it one at a time: "<file>.1" only ever
// receives a generation that reached the limit, never a fresh file that
// another process has just begun. Watched while both processes run.
TEST_F(Trace, ProcessesSharingOneFileRotateOnlyAFullGeneration) {
    const std::string t = dir_ + "/shared.trace";
    const long kMax = 1500;
    std::string batch;
    for (int i = 0; i < 300; i++)
        batch += "StatusImpressora\n";
    const Env env = {{"FISKAL32_TRACE", t}, {"FISKAL32_TRACE_MAX", std::to_string(kMax)}};
    pid_t a = Start({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch, env, "a");
    pid_t b = Start({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch, env, "b");
    // The longest line written here is well under 200 bytes: a generation
    // was full when one more line did not fit.
    long menor = -1;
    int vistos = 0;
    for (int st; waitpid(a, &st, WNOHANG) == 0 || waitpid(b, &st, WNOHANG) == 0;) {
        struct stat s1;
        if (stat((t + ".1").c_str(), &s1) == 0) {
            vistos++;
            if (menor < 0 || s1.st_size < menor) menor = s1.st_size;
        }
        usleep(200);
    }
    Wait(a, "a"), Wait(b, "b");
    ASSERT_GT(vistos, 0) << "no rotation seen";
    EXPECT_GT(menor, kMax - 200) << "a generation of " << menor << " bytes was rotated";
    ExpectWellFormed(t, "fiskal32");
    ExpectWellFormed(t + ".1", "fiskal32");
}

// The trace holds sale data: a file that exists before the trace opens it
// is held to owner-only too. Ours is tightened, so that a technician's
// "touch" does not turn the trace off; another user's (who can read it) is
// not written.
TEST_F(Trace, AnExistingFileIsHeldToOwnerOnly) {
    struct Case {
        const char* nome;
        mode_t modo;
        bool outroDono;
        bool escrito;
        mode_t depois;
    } cases[] = {
        {"ours, readable by all", 0644, false, true, 0600},
        {"ours, writable by the group", 0660, false, true, 0600},
        {"ours, owner-only", 0600, false, true, 0600},
        {"another user's", 0666, true, false, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nome);
        const std::string t = dir_ + "/existing.trace";
        unlink(t.c_str());
        std::ofstream(t) << "before\n";
        ASSERT_EQ(chmod(t.c_str(), c.modo), 0);
        if (c.outroDono && chown(t.c_str(), 65534, 65534) != 0) {
            std::printf("skipped row \"%s\": making a file of another user needs root\n", c.nome);
            continue;
        }
        const CliRun r = Ecf({"--lib", "fiskal32", "--emulate", "StatusImpressora"}, "",
                             {{"FISKAL32_TRACE", t}});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(t.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.depois);
        EXPECT_EQ(Has(Slurp(t), "fiskal32 call StatusImpressora()"), c.escrito) << Slurp(t);
        EXPECT_TRUE(Has(Slurp(t), "before\n"));
    }
}

// A full disk or a file size limit: a line is in the file whole or not at
// all, so that the next writer's line (another process, or a later run) is
// not joined to half of it; and a line that would pass the limit is not
// begun, so SIGXFSZ does not end an application that leaves it at its default.
TEST_F(Trace, ALineIsWholeOrAbsentAtAFileSizeLimit) {
    const std::string batch = "StatusImpressora\nAbreGaveta\nStatusImpressora\n";
    const std::string t = dir_ + "/limit.trace";
    struct Case {
        const char* nome;
        long limite;
        bool ignora;
    } cases[] = {
        {"limit reached part way, SIGXFSZ ignored", 700, true},
        {"limit reached part way, SIGXFSZ at its default", 1500, false},
        {"limit already reached, SIGXFSZ at its default", 1500, false},
        {"no limit", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nome);
        fileLimit_ = c.limite;
        ignoreFileLimitSignal_ = c.ignora;
        const CliRun r =
            Ecf({"--lib", "fiskal32", "--emulate", "--batch", "-"}, batch, {{"FISKAL32_TRACE", t}});
        fileLimit_ = 0;
        ignoreFileLimitSignal_ = true;
        EXPECT_EQ(r.status, 0) << "the application ended: " << r.err;
        const std::string text = Slurp(t);
        if (c.limite) {
            EXPECT_LE((long)text.size(), c.limite);
        }
        EXPECT_EQ(text.back(), '\n') << "a line cut short";
        ExpectWellFormed(t, "fiskal32");
    }
}

// The setting is read at the first call, not when the library is loaded
// (on Windows that runs under the loader lock).
TEST_F(Trace, SetUpAtTheFirstCallNotAtLoad) {
    for (const auto& lib : kLibs) {
        SCOPED_TRACE(lib.nome);
        const std::string t = dir_ + "/" + lib.nome + ".load.trace";
        const int r = NoFilho({{lib.var, t}}, [&] {
            void* h = dlopen(lib.so, RTLD_NOW | RTLD_LOCAL);
            if (!h) return 100;
            if (access(t.c_str(), F_OK) == 0) return 1;
            auto versao = (void* (*)(char*))dlsym(h, "VersaoBiblioteca");
            char v[64];
            versao(v);
            return access(t.c_str(), F_OK) == 0 ? 0 : 2;
        });
        EXPECT_EQ(r, 0) << "1: the file was opened at load; 2: not at the first call";
        EXPECT_TRUE(Has(Slurp(t), std::string(lib.nome) + " call VersaoBiblioteca()"));
    }
}

} // namespace

#endif
