// The print service's child processes on Windows (service/child_win.cpp),
// with this program as its own child: arguments arrive as given, lines go
// both ways, a silent child times out within its limit and is ended, a
// child that ends is seen at once, and no child outlives its Child.
#include "check.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "child.h"

using ecfd::Child;

namespace {

// The child's side: "echo" repeats every line with its arguments first;
// "silent" reads and never answers; "exit" answers once and ends; "hung"
// never reads; "spawn" starts a hung worker of its own.
int ChildMain(const std::string& mode, const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& a : args)
        joined += "[" + a + "]";
    if (mode == "spawn") {
        // A service with one worker: the worker's pid, then wait.
        Child worker;
        std::string err;
        if (!worker.Start({ecfd::SelfPath(), "--child", "hung"}, &err)) return 1;
        std::cout << worker.Pid() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    if (mode == "hung") { // a worker stuck in a call: not even end of input ends it
        Sleep(INFINITE);
        return 0;
    }
    if (mode == "exit") {
        std::cout << "bye" << std::endl;
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (mode == "echo") std::cout << joined << line << std::endl;
    }
    return 0;
}

long long Ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

bool Alive(long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!h) return false;
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child")
        return ChildMain(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    check_start("win_ecfd_child");
    const std::string self = ecfd::SelfPath();
    std::string err, line;
    bool timedOut = false;

    {
        // Arguments that the command line must quote: spaces, quotes,
        // backslashes before a quote and at the end, an empty one.
        Child c;
        const std::vector<std::string> args = {"COM5",      "a b",    "say \"hi\"",
                                               "C:\\dir\\", "x\\\"y", ""};
        std::vector<std::string> argv = {self, "--child", "echo"};
        argv.insert(argv.end(), args.begin(), args.end());
        CHECK(c.Start(argv, &err));
        CHECK(c.Running());
        CHECK(c.WriteLine("{\"export\":\"StatusImpressora\"}"));
        CHECK(c.ReadLine(&line, 20000, &timedOut));
        CHECK(!timedOut);
        const std::string want = "[COM5][a b][say \"hi\"][C:\\dir\\][x\\\"y][]"
                                 "{\"export\":\"StatusImpressora\"}";
        if (line != want) printf("echo: got %s\n", line.c_str());
        CHECK(line == want);
        // A second exchange on the same pipes, and a long line.
        std::string big(10000, 'x');
        CHECK(c.WriteLine(big));
        CHECK(c.ReadLine(&line, 20000));
        CHECK(line.size() > big.size() &&
              line.compare(line.size() - big.size(), big.size(), big) == 0);
    }
    {
        // Silent: the read gives up at its limit, neither long before nor
        // much after, and says it timed out; Kill ends the child.
        Child c;
        CHECK(c.Start({self, "--child", "silent"}, &err));
        long pid = c.Pid();
        CHECK(c.WriteLine("anything"));
        auto t0 = std::chrono::steady_clock::now();
        CHECK(!c.ReadLine(&line, 700, &timedOut));
        long long waited = Ms(t0);
        CHECK(timedOut);
        if (waited < 650 || waited > 15000) printf("silent: waited %lld ms for 700\n", waited);
        CHECK(waited >= 650 && waited < 15000);
        CHECK(Alive(pid));
        c.Kill();
        CHECK(!c.Running());
        CHECK(!Alive(pid));
        CHECK(!c.WriteLine("after kill"));
        CHECK(!c.ReadLine(&line, 100));
    }
    {
        // A child that ends: its last line, then end of file at once (not
        // a time-out).
        Child c;
        CHECK(c.Start({self, "--child", "exit"}, &err));
        CHECK(c.ReadLine(&line, 20000, &timedOut));
        CHECK(line == "bye");
        auto t0 = std::chrono::steady_clock::now();
        CHECK(!c.ReadLine(&line, 20000, &timedOut));
        CHECK(!timedOut);
        CHECK(Ms(t0) < 15000);
    }
    {
        // A program that is not there: refused with the reason.
        Child c;
        err.clear();
        CHECK(!c.Start({ecfd::DirOf(self) + "\\no-such-program.exe"}, &err));
        CHECK(!err.empty());
        CHECK(!c.Running());
    }
    {
        // Destroying a Child ends its process.
        long pid;
        {
            Child c;
            CHECK(c.Start({self, "--child", "silent"}, &err));
            pid = c.Pid();
        }
        CHECK(!Alive(pid));
    }
    {
        // A service that is killed takes its workers with it: no worker
        // goes on talking to the printer while the next service settles.
        Child service;
        CHECK(service.Start({self, "--child", "spawn"}, &err));
        CHECK(service.ReadLine(&line, 20000));
        long worker = std::atol(line.c_str());
        CHECK(worker > 0 && Alive(worker));
        service.Kill(); // TerminateProcess: no clean-up of its own runs
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = !Alive(worker);
            if (!gone) Sleep(100);
        }
        CHECK(gone);
    }
    CHECK(ecfd::DirOf("C:\\a\\b.exe") == "C:\\a");
    CHECK(ecfd::DirOf("C:/a/b.exe") == "C:/a");
    CHECK(ecfd::DirOf("b.exe") == ".");
    return check_report("win_ecfd_child");
}
