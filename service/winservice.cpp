// ecfd as a Windows service. The service runs `ecfd service run --config
// FILE`: the same server as in a console, its messages in ecfd.log beside
// the journal, stopped by the service manager's stop request.
#include "winservice.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <thread>

#include "child.h"
#include "config.h"
#include "http.h"

namespace ecfd {

namespace {

const char kName[] = "ecfd";
const char kDisplay[] = "ecfd print service";
const char kDescription[] =
    "Serves this machine's fiscal printers over HTTP/JSON: each receipt printed exactly once.";

ServeFn gServe = nullptr;
std::vector<std::string> gArgs;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};

int Fail(const std::string& what) {
    std::fprintf(stderr, "ecfd: %s: %s\n", what.c_str(), LastError().c_str());
    return 1;
}

// From the service's thread, the listener's and the service manager's.
// False, with nothing reported, once the service has stopped.
bool Report(DWORD state, DWORD exitCode = 0) {
    static std::mutex mu;
    std::lock_guard<std::mutex> l(mu);
    if (gStatus.dwCurrentState == SERVICE_STOPPED) return false;
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwCurrentState = state;
    gStatus.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    gStatus.dwWin32ExitCode = exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    gStatus.dwServiceSpecificExitCode = exitCode;
    gStatus.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ++gStatus.dwCheckPoint;
    else
        gStatus.dwCheckPoint = 0;
    if (gStatusHandle) SetServiceStatus(gStatusHandle, &gStatus);
    return true;
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING);
        ShutdownHttp();
        // The printers finish what they are printing first: progress is
        // shown every 2 s meanwhile, so that the service manager and
        // `service stop` keep waiting.
        static std::atomic<bool> showing{false};
        if (!showing.exchange(true))
            std::thread([] {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    if (!Report(SERVICE_STOP_PENDING)) return;
                }
            }).detach();
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

std::string ConfigArg(const std::vector<std::string>& args) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--config") return args[i + 1];
    return DefaultConfigFile();
}

std::string Now() {
    std::time_t t = std::time(nullptr);
    char b[32];
    std::tm tm{};
    localtime_s(&tm, &t);
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// The service's messages go to ecfd.log beside the journal (and so do its
// workers'): a service has no console.
void OpenLog(const std::vector<std::string>& args) {
    Config cfg;
    std::string err, file = ConfigArg(args);
    if (Exists(file)) LoadConfig(file, &cfg, &err); // a bad file is reported by the server
    std::string dir = DirOf(cfg.journal);
    if (!Exists(dir)) MakeProtectedDir(dir, true, &err);
    std::string log = dir + "\\ecfd.log";
    // Appended by every writer (the workers inherit it as their standard
    // error): a service has none.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    SetStdHandle(STD_ERROR_HANDLE, h);
    int fd = _open_osfhandle(intptr_t(h), _O_APPEND | _O_TEXT);
    FILE* f = fd >= 0 ? _fdopen(fd, "a") : nullptr;
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    SetLogStream(f);
    std::fprintf(LogStream(), "ecfd: service starting at %s (configuration %s)\n", Now().c_str(),
                 file.c_str());
}

void WINAPI ServiceMain(DWORD, char**) {
    gStatusHandle = RegisterServiceCtrlHandlerExA(kName, Control, nullptr);
    if (!gStatusHandle) return;
    Report(SERVICE_START_PENDING);
    OpenLog(gArgs);
    // Running once it listens: a configuration that does not load, or a
    // port taken, ends the start as a failure that `service start` reports.
    OnListening([] { Report(SERVICE_RUNNING); });
    int rc = gServe(gArgs);
    std::fprintf(LogStream(), "ecfd: service stopped at %s (exit code %d)\n", Now().c_str(), rc);
    Report(SERVICE_STOPPED, DWORD(rc));
}

struct Handle {
    SC_HANDLE h;
    explicit Handle(SC_HANDLE x) : h(x) {}
    ~Handle() {
        if (h) CloseServiceHandle(h);
    }
    operator SC_HANDLE() const { return h; }
};

// Waits for the service to reach `state`: 30 s, and longer while it shows
// progress (a stop waits for the receipt being printed), 6 minutes at most.
bool WaitFor(SC_HANDLE s, DWORD state) {
    using clock = std::chrono::steady_clock;
    const auto last = clock::now() + std::chrono::minutes(6);
    auto until = clock::now() + std::chrono::seconds(30);
    DWORD checkpoint = 0;
    SERVICE_STATUS st{};
    while (QueryServiceStatus(s, &st)) {
        if (st.dwCurrentState == state) return true;
        if (state == SERVICE_RUNNING && st.dwCurrentState == SERVICE_STOPPED) return false;
        if (st.dwCheckPoint != checkpoint) {
            checkpoint = st.dwCheckPoint;
            until = std::min(last, clock::now() + std::chrono::seconds(30));
        }
        if (clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::string FullPath(const std::string& p) {
    char b[MAX_PATH * 2];
    DWORD n = GetFullPathNameA(p.c_str(), sizeof b, b, nullptr);
    return n && n < sizeof b ? std::string(b, n) : p;
}

int Install(const std::vector<std::string>& args) {
    std::string config = DefaultConfigFile();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size()) {
            config = FullPath(args[++i]);
        } else {
            std::fprintf(stderr, "ecfd: service install: unknown argument \"%s\"\n",
                         args[i].c_str());
            return 2;
        }
    }
    // %ProgramData%\ecfd: only SYSTEM and the Administrators may change
    // what is in it (the configuration names the DLLs the service loads, as
    // SYSTEM); users may read. Given that access list if it was there.
    std::string err;
    if (config == DefaultConfigFile() && !MakeProtectedDir(DirOf(config), true, &err)) {
        std::fprintf(stderr, "ecfd: %s: %s\n", DirOf(config).c_str(), err.c_str());
        return 1;
    }
    if (config == DefaultConfigFile() && !Exists(config)) {
        std::ofstream out(config);
        out << "{\n"
               "  \"listen\": [\"127.0.0.1:8765\"],\n"
               "  \"printers\": [\n"
               "  ]\n"
               "}\n";
        if (!out) {
            std::fprintf(stderr, "ecfd: cannot write %s: %s\n", config.c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::fprintf(stderr,
                     "ecfd: wrote %s with no printers: add yours, e.g.\n"
                     "  \"printers\": [{\"id\": \"till1\", \"model\": \"fiskal32\", \"port\": "
                     "\"COM1\"}]\n",
                     config.c_str());
    } else if (!Exists(config)) {
        std::fprintf(stderr, "ecfd: %s does not exist\n", config.c_str());
        return 1;
    }
    std::string cmd = QuoteArg(SelfPath()) + " service run --config " + QuoteArg(config);
    Handle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm) return Fail("cannot open the service manager (run as Administrator)");
    Handle s(CreateServiceA(scm, kName, kDisplay, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr,
                            nullptr, nullptr, nullptr));
    if (!s) return Fail("cannot install the service");
    SERVICE_DESCRIPTIONA d{const_cast<char*>(kDescription)};
    ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, &d);
    // Started again when it fails: the journal settles what was in flight.
    SC_ACTION restart[3] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSA fa{};
    fa.dwResetPeriod = 86400;
    fa.cActions = 3;
    fa.lpsaActions = restart;
    ChangeServiceConfig2A(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
    std::printf("ecfd: service \"%s\" installed: %s\n", kName, cmd.c_str());
    return 0;
}

int Manage(const std::string& what) {
    Handle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return Fail("cannot open the service manager");
    DWORD access =
        SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | (what == "remove" ? DELETE : 0);
    Handle s(OpenServiceA(scm, kName, access));
    if (!s) return Fail("service \"" + std::string(kName) + "\"");
    SERVICE_STATUS st{};
    if (what == "start") {
        if (!StartServiceA(s, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
            return Fail("cannot start the service");
        if (!WaitFor(s, SERVICE_RUNNING)) {
            std::fprintf(stderr,
                         "ecfd: the service did not start; see ecfd.log beside the journal\n");
            return 1;
        }
        std::printf("ecfd: service started\n");
        return 0;
    }
    // stop, and remove (which stops first)
    if (QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED) {
        if (!ControlService(s, SERVICE_CONTROL_STOP, &st) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            return Fail("cannot stop the service");
        if (!WaitFor(s, SERVICE_STOPPED)) {
            std::fprintf(stderr,
                         "ecfd: the service did not stop (see ecfd.log beside the journal)\n");
            return 1;
        }
    }
    if (what == "remove") {
        if (!DeleteService(s)) return Fail("cannot remove the service");
        std::printf("ecfd: service removed (the journal and the log stay)\n");
    } else {
        std::printf("ecfd: service stopped\n");
    }
    return 0;
}

} // namespace

int ServiceCommand(const std::vector<std::string>& args, ServeFn serve) {
    const std::string what = args.empty() ? "" : args[0];
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (what == "install") return Install(rest);
    if ((what == "start" || what == "stop" || what == "remove") && rest.empty())
        return Manage(what);
    if (what == "run") {
        gServe = serve;
        gArgs = rest;
        SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kName), ServiceMain},
                                        {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherA(table)) {
            if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
                std::fprintf(stderr, "ecfd: \"service run\" is for the service manager; in a "
                                     "console run ecfd without \"service\"\n");
            else
                Fail("the service manager");
            return 1;
        }
        return gStatus.dwServiceSpecificExitCode;
    }
    std::fprintf(stderr, "usage: ecfd service install [--config FILE] | start | stop | remove\n");
    return 2;
}

} // namespace ecfd
