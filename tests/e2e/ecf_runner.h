// Runs the ecf command-line driver as a child process with its own input,
// environment and output files in a scratch directory of the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ecftest {

struct CliRun {
    int status = -1;
    std::string out, err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool Has(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

class EcfRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        char d[] = "/tmp/ecf_cli_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }
    void TearDown() override {
        std::string rm = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    using Env = std::vector<std::pair<std::string, std::string>>;

    // Starts ecf; `tag` names its files, so that several may run at once.
    pid_t Start(std::vector<std::string> args, const std::string& input = "", const Env& env = {},
                const std::string& tag = "") {
        std::string in = dir_ + "/in" + tag, out = dir_ + "/out" + tag, err = dir_ + "/err" + tag;
        std::ofstream(in, std::ios::binary) << input;
        pid_t pid = fork();
        if (pid == 0) {
            int fi = open(in.c_str(), O_RDONLY),
                fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fi, 0), dup2(fo, 1), dup2(fe, 2);
            for (const auto& v : env)
                setenv(v.first.c_str(), v.second.c_str(), 1);
            if (fileLimit_ > 0) {
                // Files stop growing at the limit, as on a full disk: a write
                // past it fails (EFBIG) instead of raising SIGXFSZ (unless
                // the test wants the signal's default, which ends the process).
                if (ignoreFileLimitSignal_) signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {(rlim_t)fileLimit_, (rlim_t)fileLimit_};
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            args.insert(args.begin(), ECF_CLI_BIN);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(ECF_CLI_BIN, argv.data());
            _exit(127);
        }
        return pid;
    }

    CliRun Wait(pid_t pid, const std::string& tag = "") {
        CliRun r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = Slurp(dir_ + "/out" + tag);
        r.err = Slurp(dir_ + "/err" + tag);
        return r;
    }

    CliRun Ecf(std::vector<std::string> args, const std::string& input = "", const Env& env = {}) {
        return Wait(Start(std::move(args), input, env));
    }

    std::string dir_;
    long fileLimit_ = 0; // bytes a child may write into one file; 0 no limit
    bool ignoreFileLimitSignal_ = true;
};

} // namespace ecftest
