// ecfd: serves the printers of this machine over HTTP/JSON.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#if defined(_WIN32)
#include "winservice.h"
#include <windows.h>
#else
#include <pthread.h>
#include <sys/stat.h>
#endif

#include "config.h"
#include "core.h"
#if !defined(_WIN32)
#include "emulator.h"
#endif
#include "detect.h"
#include "http.h"
#include "link.h"

using namespace ecfd;
using nlohmann::json;

namespace {

// Prints the commands and options to `f`: standard output for --help, the log stream after an
// unknown argument. The default configuration file's path is filled into the text, and on Windows
// the service commands follow.
void Usage(FILE* f) {
    std::fprintf(
        f,
        "usage: ecfd [--config FILE] [--listen HOST:PORT]... [--journal FILE]\n"
        "            [--printer ID=MODEL:PORT]... [--token-file FILE] [--emulate]\n"
        "            [--allow-origin ORIGIN]...\n"
        "       ecfd journal [list|export] [--format csv|json] [--journal FILE] [--config FILE]\n"
        "       ecfd journal adopt [--by NAME] [--note TEXT] [--journal FILE] [--config FILE]\n"
        "       ecfd journal resolve KEY printed|not-printed --by NAME --note TEXT\n"
        "                            [--number N] [--journal FILE] [--config FILE]\n"
        "       ecfd detect [--config FILE] [--wait SECONDS] [PORT...]\n"
        "       ecfd --version\n\n"
        "Serves the configured printers over HTTP/JSON: whole receipts, each printed\n"
        "exactly once under its Idempotency-Key. Listens on 127.0.0.1 and ::1 port 8765\n"
        "unless told otherwise; any other address needs a token file. The configuration\n"
        "file (JSON, default %s when it exists) names the printers;\n"
        "--printer adds one. --emulate starts an emulated printer (ecfemu) for each\n"
        "printer, keeping its memory beside the journal, and uses it instead of the port.\n"
        "--allow-origin lets web pages of ORIGIN (https://pos.example) call the service\n"
        "from a browser; pages of any other origin are refused. The admin page is at /.\n"
        "detect probes the PORTs (else the machine's serial ports) with each model's\n"
        "status command, all at once, never opening a port a configured printer holds,\n"
        "and prints a configuration block for the printers that answered.\n",
        DefaultConfigFile().c_str());
#if defined(_WIN32)
    // %% prints one percent sign, so the text reads %ProgramData%.
    std::fprintf(f,
                 "\n       ecfd service install [--config FILE] | start | stop | remove\n\n"
                 "On Windows the configuration and the journal default to %%ProgramData%%\\ecfd;\n"
                 "\"service install\" registers ecfd as a Windows service (automatic start)\n"
                 "that logs to ecfd.log beside its journal.\n");
#endif
}

// Reads the bearer token from the first line of `file`. Returns false with the reason when the
// file cannot be read, when it is open to others (not checked on Windows), or when the trimmed
// token is shorter than 16 characters.
bool ReadToken(const std::string& file, std::string* token, std::string* err) {
#if defined(_WIN32)
    // Windows keeps who may read a file in its ACL, not in mode bits: the
    // installation guide has the file restricted with icacls.
    if (!Readable(file)) {
        *err = file + ": " + std::strerror(errno);
        return false;
    }
#else
    struct stat st;
    // stat follows the path to the file itself. The mask 027 below covers the group's write bit
    // and every bit of others: 0600 and 0640 pass, while 0644 and 0660 are refused.
    if (stat(file.c_str(), &st) != 0) {
        *err = file + ": " + std::strerror(errno);
        return false;
    }
    // The token is a password: a file others may read (or the group change)
    // does not keep it. Owner root, group the service's, 0640 is fine.
    if (st.st_mode & 027) {
        *err = file + ": readable by others or writable by its group; chmod 600 (or 640) it";
        return false;
    }
#endif
    // Only the first line counts. An empty file leaves the token empty, and the length check below
    // refuses it.
    std::ifstream in(file);
    std::getline(in, *token);
    // Only trailing carriage returns and spaces are cut, so "abc \r" becomes "abc" and "abc\r\n"
    // reads the same as "abc\n". Leading spaces and tabs stay.
    while (!token->empty() && (token->back() == '\r' || token->back() == ' '))
        token->pop_back();
    // The length is counted in bytes after trimming.
    if (token->size() < 16) {
        *err = file + ": the token must have at least 16 characters";
        return false;
    }
    return true;
}

// Writes one CSV field. A field starting like a formula gets a leading apostrophe, and a field
// holding a comma, a quote or a line break is wrapped in quotes with inner quotes doubled.
// Example: the key -5,x becomes "'-5,x".
std::string Csv(const std::string& v) {
    std::string s = v;
    // A spreadsheet would run a field that starts like a formula.
    if (!s.empty() && std::strchr("=+-@\t\r", s[0])) s = "'" + s;
    // A field with nothing to quote passes as it is; the apostrophe alone does not force quoting.
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string o = "\"";
    for (char c : s)
        o += c == '"' ? std::string("\"\"") : std::string(1, c);
    return o + "\"";
}

// A receipt waiting for a person resolved by one: the journal is the
// service's own, written beside a running service (which reads from it
// whether a printer still waits for a person), else checked against its
// mark first, so that a copy or an older journal is not resolved in.
int ResolveCommand(const std::string& journalPath, const std::vector<std::string>& args,
                   const std::string& by, const std::string& note, const std::string& number) {
    // The arguments are KEY and the state, and --by and --note are both required. --number, when
    // given, is at most nine digits (999999999), so std::stoll below neither overflows nor throws.
    // Anything else prints the usage and returns 2.
    if (args.size() != 2 || (args[1] != "printed" && args[1] != "not-printed") || by.empty() ||
        note.empty() ||
        (!number.empty() &&
         (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos))) {
        std::fprintf(stderr, "usage: ecfd journal resolve KEY printed|not-printed --by NAME "
                             "--note TEXT [--number N]\n");
        return 2;
    }
    // Checked before opening, because Open creates a journal that is not there. A mistyped path
    // then fails here with the system's reason instead of making an empty journal.
    if (!Readable(journalPath)) {
        std::fprintf(stderr, "ecfd: %s: %s\n", journalPath.c_str(), std::strerror(errno));
        return 1;
    }
    // With a running service holding the lock, the service keeps the mark, so this process opens
    // Plain. Without one, Serve mode compares the file with its mark before anything is written.
    const bool served = Journal::Served(journalPath);
    Journal j;
    std::string err;
    if (!j.Open(journalPath, &err, served ? Journal::OpenMode::Plain : Journal::OpenMode::Serve)) {
        std::fprintf(stderr, "ecfd: %s: %s\n", journalPath.c_str(), err.c_str());
        return 1;
    }
    // ResolveReceipt takes the state, the person and the note as a JSON body, with --number as an
    // integer receiptNumber.
    json body = {{"state", args[1]}, {"by", by}, {"note", note}};
    if (!number.empty()) body["receiptNumber"] = std::stoll(number);
    Answer a = ResolveReceipt(&j, args[0], body);
    // A problem answer's body carries a title and a detail; a missing one prints as empty.
    if (a.problem()) {
        std::fprintf(stderr, "ecfd: %s: %s (%s)\n", args[0].c_str(),
                     a.body.value("title", std::string()).c_str(),
                     a.body.value("detail", std::string()).c_str());
        return 1;
    }
    std::printf("ecfd: receipt %s resolved as %s by %s%s\n", args[0].c_str(), args[1].c_str(),
                by.c_str(), served ? "; the running service answers it so from now on" : "");
    return 0;
}

// Runs list, export and adopt. `format` is empty, "csv" or "json". list with no format prints a
// fixed-width table, json prints an array, and anything else prints CSV with a header row. Returns
// 0, or 1 when the journal cannot be read or opened.
int JournalCommand(const std::string& journalPath, const std::string& what,
                   const std::string& format, const std::string& by, const std::string& note) {
    Journal j;
    std::string err;
    // adopt is not checked for readability here; Open in Adopt mode reports its own reason when it
    // fails.
    if (what != "adopt" && !Readable(journalPath)) {
        std::fprintf(stderr, "ecfd: %s: %s\n", journalPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (what == "adopt") {
        // A person takes the journal as it is as the one to keep: the
        // service then starts on it, and its mark beside it says so.
        if (!j.Open(journalPath, &err, Journal::OpenMode::Adopt)) {
            std::fprintf(stderr, "ecfd: %s: %s\n", journalPath.c_str(), err.c_str());
            return 1;
        }
        // The adoption is kept as an event with no printer and the row count at that moment. An
        // empty --by is recorded as "unnamed".
        Event e;
        e.printer = "";
        e.kind = "journal-adopted";
        e.by = by.empty() ? "unnamed" : by;
        e.note = note;
        e.detail = json{{"rows", j.Count()}}.dump();
        if (!j.AddEvent(e, &err)) {
            std::fprintf(stderr, "ecfd: %s: %s\n", journalPath.c_str(), err.c_str());
            return 1;
        }
        std::printf("ecfd: %s adopted (%lld receipts); the service will start on it\n",
                    journalPath.c_str(), (long long)j.Count());
        return 0;
    }
    if (!j.Open(journalPath, &err, Journal::OpenMode::Plain)) {
        std::fprintf(stderr, "ecfd: %s: %s\n", journalPath.c_str(), err.c_str());
        return 1;
    }
    // Every row since time 0, at most 2^30 (1073741824), read into memory at once.
    auto rows = j.List(0, 1 << 30);
    if (what == "list" && format.empty()) {
        // In each row, the number column is blank while the receipt has none (-1), and the total
        // is the cents shown as decimal text.
        std::printf("%-20s %-10s %-12s %8s %10s  %s\n", "created", "printer", "state", "number",
                    "total", "key");
        for (const auto& r : rows)
            std::printf("%-20s %-10s %-12s %8s %10s  %s\n", IsoTime(r.created).c_str(),
                        r.printer.c_str(), StateName(r.state),
                        r.receiptNumber >= 0 ? std::to_string(r.receiptNumber).c_str() : "",
                        DecimalText(r.totalCents).c_str(), r.key.c_str());
        return 0;
    }
    // receiptNumber is left out when there is none. The dump indents by 2 and keeps non-ASCII as
    // UTF-8, and invalid UTF-8 is replaced instead of throwing.
    if (format == "json") {
        json out = json::array();
        for (const auto& r : rows) {
            json o = {{"key", r.key},
                      {"task", r.task},
                      {"printer", r.printer},
                      {"state", StateName(r.state)},
                      {"total", DecimalText(r.totalCents)},
                      {"outcome", r.outcome},
                      {"created", IsoTime(r.created)},
                      {"updated", IsoTime(r.updated)},
                      {"documentHash", r.hash}};
            if (r.receiptNumber >= 0) o["receiptNumber"] = r.receiptNumber;
            out.push_back(o);
        }
        std::printf("%s\n", out.dump(2, ' ', false, json::error_handler_t::replace).c_str());
        return 0;
    }
    // Only the printer, the key and the outcome go through Csv. State names, times, numbers and
    // the hash are written as they are.
    std::printf("created,updated,printer,key,state,receipt_number,total,outcome,document_hash\n");
    for (const auto& r : rows)
        std::printf("%s,%s,%s,%s,%s,%s,%s,%s,%s\n", IsoTime(r.created).c_str(),
                    IsoTime(r.updated).c_str(), Csv(r.printer).c_str(), Csv(r.key).c_str(),
                    StateName(r.state),
                    r.receiptNumber >= 0 ? std::to_string(r.receiptNumber).c_str() : "",
                    DecimalText(r.totalCents).c_str(), Csv(r.outcome).c_str(), r.hash.c_str());
    return 0;
}

// Finds the directory of the API description (fiskal32.json). A configured directory is taken
// unchecked. Otherwise it tries, on Windows, api beside the executable or the SDK's bindings\api,
// then the installed data directories and the source tree when the build defines them. Last comes
// /usr/share/ecfd/api, also unchecked.
std::string ApiDir(const std::string& configured) {
    if (!configured.empty()) return configured;
    std::string self = SelfPath();
#if defined(_WIN32)
    // api\ beside ecfd.exe, else the SDK's bindings\api.
    for (const char* sub : {"\\api", "\\..\\bindings\\api"}) {
        std::string dir = DirOf(self) + sub;
        if (Readable(dir + "\\fiskal32.json")) return dir;
    }
#endif
#ifdef ECFD_DATADIR_FROM_BINDIR
    for (const char* sub : {"/ecfd/api", "/ecf-drivers/api"}) {
        // ECFD_DATADIR_FROM_BINDIR is a string literal joined at compile time: the binary's
        // directory, "/", that relative path, then the sub-directory.
        std::string installed = DirOf(self) + "/" ECFD_DATADIR_FROM_BINDIR + sub;
        if (Readable(installed + "/fiskal32.json")) return installed;
    }
#endif
#ifdef ECFD_SOURCE_API_DIR
    if (Readable(ECFD_SOURCE_API_DIR "/fiskal32.json")) return ECFD_SOURCE_API_DIR;
#endif
    return "/usr/share/ecfd/api";
}

// Parses detect's options and ports, then loads the configuration so that ports held by configured
// printers are named to DetectPrinters. The report goes to standard error and the configuration
// block to standard output. Returns 0 when a printer answered, 1 when none did or there were no
// ports, and 2 on a bad argument.
int DetectCommand(const std::vector<std::string>& a) {
    std::string configFile;
    bool configGiven = false;
    double wait = 2.0; // for each status exchange (a printer answers in milliseconds)
    std::vector<std::string> ports;
    for (size_t i = 0; i < a.size(); ++i) {
        // --config or --wait with nothing after it falls through to the next branch and is refused
        // as unknown.
        if ((a[i] == "--config" || a[i] == "--wait") && i + 1 < a.size()) {
            if (a[i] == "--config") {
                configFile = a[++i];
                configGiven = true;
            } else {
                char* end = nullptr;
                wait = std::strtod(a[++i].c_str(), &end);
                // The whole text must be a number from 0.2 to 60: "1.5" passes, while "1.5s" fails
                // on its trailing s. The negated comparison also refuses NaN.
                if (!end || *end || !(wait >= 0.2 && wait <= 60)) {
                    std::fprintf(stderr, "ecfd: --wait takes 0.2 to 60 seconds\n");
                    return 2;
                }
            }
        } else if (!a[i].empty() && a[i][0] == '-') {
            std::fprintf(stderr, "ecfd: detect: unknown argument \"%s\"\n", a[i].c_str());
            return 2;
        } else {
            ports.push_back(a[i]);
        }
    }
    Config cfg;
    std::string err;
    // Without --config, the default file is used only when it exists. A file that fails to load
    // stops the command.
    if (!configGiven && Exists(DefaultConfigFile())) configFile = DefaultConfigFile();
    if (!configFile.empty() && !LoadConfig(configFile, &cfg, &err)) {
        std::fprintf(stderr, "ecfd: %s\n", err.c_str());
        return 1;
    }
    // With no ports given, the machine's serial ports are probed.
    if (ports.empty()) ports = SerialPorts();
    if (ports.empty()) {
        std::fprintf(stderr, "ecfd: no serial ports found\n");
        return 1;
    }
    // Example: --wait 1.5 gives 1500 ms per call, and the message announces 2 × (1.5 + 1) = 5 s in
    // all.
    const int callMs = int(wait * 1000);
    std::fprintf(stderr, "ecfd: probing %zu port(s) at once, within %.0f s\n", ports.size(),
                 2 * (wait + 1.0));
    // A port where a model answered prints its status. A skipped port prints its reason alone, and
    // any other port prints "nothing:" before the reason.
    auto found = DetectPrinters(SelfPath(), ports, cfg.printers, callMs);
    int n = 0;
    for (const auto& p : found) {
        if (!p.model.empty()) {
            ++n;
            std::fprintf(stderr, "  %-28s %s (status %d: %s)\n", p.port.c_str(), p.model.c_str(),
                         p.status, p.meaning.c_str());
        } else {
            std::fprintf(stderr, "  %-28s %s\n", p.port.c_str(),
                         p.skipped ? p.meaning.c_str() : ("nothing: " + p.meaning).c_str());
        }
    }
    // Only the block goes to standard output, so it can be redirected into a file while the report
    // stays on the terminal.
    std::printf("%s\n", DetectConfigBlock(found).c_str());
    return n ? 0 : 1;
}

} // namespace

// Ends the server on SIGINT or SIGTERM (Ctrl+C or the console closing on
// Windows; a Windows service's stop request comes through winservice.cpp).
#if defined(_WIN32)
BOOL WINAPI OnConsoleCtrl(DWORD event) {
    // A service is told of every user's log-off: not a reason to stop.
    if (event != CTRL_LOGOFF_EVENT) ShutdownHttp();
    // TRUE tells Windows the event was handled, so its default handler does not end the process at
    // once.
    return TRUE;
}
#endif

// On POSIX, SIGINT and SIGTERM are blocked and a detached thread waits for them. It calls
// ShutdownHttp once and ends, so a second signal stays blocked and pending.
void StopOnSignal() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
#else
    // Signals are taken by one thread; the others never see them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The mask is inherited by every thread created afterwards, the waiting thread included;
    // sigwait needs the signals blocked to take them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a closed socket would otherwise end the process. Ignored, the write fails with
    // EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    std::thread signals([set] {
        int sig = 0;
        sigwait(&set, &sig);
        ShutdownHttp();
    });
    signals.detach();
#endif
}

// The server: options, configuration, journal, printers, HTTP until stopped.
int ServerMain(const std::vector<std::string>& a) {
    Config cfg;
    std::string configFile, err, tokenFile, format, journalWhat;
    bool configGiven = false, emulate = false, journalCmd = false;
    std::vector<std::string> listen, printers, origins;
    std::string journalArg, by, note, number;
    std::vector<std::string> journalArgs; // the resolve command's KEY and state
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& o = a[i];
        // Takes the option's value from the next argument. A value that is missing, empty or
        // starts with '-' prints an error and exits the process with status 2 on the spot.
        auto value = [&](std::string* out) {
            if (i + 1 >= a.size() || a[i + 1].empty() || a[i + 1][0] == '-') {
                std::fprintf(LogStream(), "ecfd: %s needs a value\n", o.c_str());
                std::exit(2);
            }
            *out = a[++i];
        };
        std::string v;
        // --version and --help answer as soon as they are met; a bad argument before them stops
        // first.
        if (o == "--version") {
            std::printf("ecfd %s\n", ECFD_VERSION);
            return 0;
        } else if (o == "--help" || o == "-h") {
            Usage(stdout);
            return 0;
        } else if (o == "--config") {
            value(&configFile);
            configGiven = true;
        } else if (o == "--listen") {
            value(&v);
            std::string h;
            int p;
            // The address is only checked here, and the text is kept as given. Any --listen
            // replaces the configuration's whole list.
            if (!ParseListen(v, &h, &p)) {
                std::fprintf(LogStream(), "ecfd: --listen takes HOST:PORT, not \"%s\"\n",
                             v.c_str());
                return 2;
            }
            listen.push_back(v);
        } else if (o == "--journal") {
            value(&journalArg);
        } else if (o == "--printer") {
            value(&v);
            printers.push_back(v);
        } else if (o == "--token-file") {
            value(&tokenFile);
        } else if (o == "--allow-origin") {
            value(&v);
            if (!ValidOrigin(v)) {
                std::fprintf(LogStream(),
                             "ecfd: --allow-origin takes scheme://host[:port], not \"%s\"\n",
                             v.c_str());
                return 2;
            }
            origins.push_back(v);
        } else if (o == "--emulate") {
            emulate = true;
        } else if (o == "--format") {
            value(&format);
            if (format != "csv" && format != "json") {
                std::fprintf(LogStream(), "ecfd: --format is csv or json\n");
                return 2;
            }
        } else if (o == "journal" && !journalCmd) {
            journalCmd = true;
        } else if (journalCmd && (o == "list" || o == "export" || o == "adopt" || o == "resolve") &&
                   journalWhat.empty()) {
            journalWhat = o;
        } else if (journalCmd && journalWhat == "resolve" && o == "--number") {
            value(&number);
        } else if (journalCmd && journalWhat == "resolve" && journalArgs.size() < 2 &&
                   o.compare(0, 2, "--") != 0) {
            journalArgs.push_back(o);
        } else if (journalCmd && o == "--by") {
            value(&by);
        } else if (journalCmd && o == "--note") {
            value(&note);
        } else {
            std::fprintf(LogStream(), "ecfd: unknown argument \"%s\"\n", o.c_str());
            Usage(LogStream());
            return 2;
        }
    }
    // The options given override the configuration: --journal and --listen replace its values,
    // while --allow-origin and --printer add to it.
    if (!configGiven && Exists(DefaultConfigFile())) configFile = DefaultConfigFile();
    if (!configFile.empty() && !LoadConfig(configFile, &cfg, &err)) {
        std::fprintf(LogStream(), "ecfd: %s\n", err.c_str());
        return 1;
    }
    // The journal commands run here, after the configuration so they find the configured journal,
    // and before the token, the API and the addresses, which they never use.
    if (!journalArg.empty()) cfg.journal = journalArg;
    if (journalCmd && journalWhat == "resolve")
        return ResolveCommand(cfg.journal, journalArgs, by, note, number);
    // A bare "journal" lists. export without --format writes CSV, and list keeps an empty format
    // so that it prints the table.
    if (journalCmd)
        return JournalCommand(cfg.journal, journalWhat.empty() ? "list" : journalWhat,
                              journalWhat == "export" && format.empty() ? "csv" : format, by, note);
    if (!listen.empty()) cfg.listen = listen;
    if (!tokenFile.empty()) cfg.tokenFile = tokenFile;
    // Origins from the command line are added to the configured ones, each only once.
    for (const auto& o : origins)
        if (std::find(cfg.allowOrigins.begin(), cfg.allowOrigins.end(), o) ==
            cfg.allowOrigins.end())
            cfg.allowOrigins.push_back(o);
    // A --printer whose id is already configured, or was given earlier, is refused instead of
    // replacing the other.
    for (const auto& p : printers) {
        PrinterConfig pc;
        if (!ParsePrinterArg(p, &pc, &err)) {
            std::fprintf(LogStream(), "ecfd: %s\n", err.c_str());
            return 2;
        }
        for (const auto& q : cfg.printers)
            if (q.id == pc.id) {
                std::fprintf(LogStream(), "ecfd: printer \"%s\" is named twice\n", pc.id.c_str());
                return 2;
            }
        cfg.printers.push_back(pc);
    }
    std::string token;
    // With no token file, the token stays empty and is passed as such to BindHttp and ServeHttp.
    if (!cfg.tokenFile.empty() && !ReadToken(cfg.tokenFile, &token, &err)) {
        std::fprintf(LogStream(), "ecfd: %s\n", err.c_str());
        return 1;
    }
    // The API description is loaded before binding, so a missing directory stops the service
    // before it listens.
    if (!LoadApi(ApiDir(cfg.apiDir), &err)) {
        std::fprintf(LogStream(), "ecfd: %s\n", err.c_str());
        return 1;
    }
    // The addresses first: a second service started on them stops here,
    // before it touches the journal or a printer.
    if (!BindHttp(cfg, token, &err)) {
        std::fprintf(LogStream(), "ecfd: %s\n", err.c_str());
        return 1;
    }
    Journal journal;
#if defined(_WIN32)
    // %ProgramData%\ecfd, for a first run in a console before the service
    // was ever installed (which makes it).
    if (cfg.journal == DefaultJournal() && !Exists(DirOf(cfg.journal)))
        MakeProtectedDir(DirOf(cfg.journal), true, &err);
#endif
    // Serve mode compares the journal with its mark and refuses an emptied, missing, older or
    // different journal. A person who means to take it as it is runs ecfd journal adopt.
    if (!journal.Open(cfg.journal, &err, Journal::OpenMode::Serve)) {
        std::fprintf(LogStream(), "ecfd: journal %s: %s\n", cfg.journal.c_str(), err.c_str());
        return 1;
    }
    // Held while the service runs: `ecfd journal resolve` then writes beside
    // it, and the service reads what it wrote.
    if (!journal.HoldServing())
        std::fprintf(LogStream(), "ecfd: journal %s: another ecfd serves it too\n",
                     cfg.journal.c_str());
    // Days become ms: a keepDays of 30 gives 30 × 86400000 = 2592000000 ms before now. Final rows
    // older than that are pruned once, at start, and the count is not used.
    if (cfg.keepDays > 0) journal.Prune(Journal::NowMs() - int64_t(cfg.keepDays) * 86400000);

    // Before any thread starts, so that none of them sees a signal.
    StopOnSignal();

#if defined(_WIN32)
    if (emulate) {
        std::fprintf(LogStream(), "ecfd: --emulate needs the emulator, a Linux program; on Windows "
                                  "configure a printer's COM port\n");
        return 2;
    }
#else
    std::vector<std::unique_ptr<ecf::EmulatorProcess>> emulators;
    if (emulate) {
        // The emulators' files go beside the journal, in its directory or in "." for a bare file
        // name. Example: journal /var/lib/ecfd/journal.db and printer p1 give
        // /var/lib/ecfd/emulator-p1.state, .paper.txt and .jsonl.
        std::string dir = cfg.journal.find('/') == std::string::npos
                              ? "."
                              : cfg.journal.substr(0, cfg.journal.rfind('/'));
        cfg.emulatorDir = dir;
        // Each printer's port is replaced by its emulator's device, so the worker added below
        // opens the emulator and not the configured port.
        for (auto& p : cfg.printers) {
            auto c = std::make_unique<ecf::EmulatorProcess>();
            std::string base = dir + "/emulator-" + p.id;
            if (!c->Start(p.model,
                          {"--state", base + ".state", "--paper", base + ".paper.txt", "--json",
                           base + ".jsonl", "--quiet", "--codepage", p.codePage},
                          &err)) {
                std::fprintf(LogStream(), "ecfd: the emulator for %s did not start: %s\n",
                             p.id.c_str(), err.c_str());
                return 1;
            }
            std::fprintf(LogStream(), "ecfd: %s emulated on %s (paper: %s.paper.txt)\n",
                         p.id.c_str(), c->device().c_str(), base.c_str());
            p.port = c->device();
            // The emulator gives its serial number in register 15.
            if (p.registers.serial.empty()) p.registers.serial = "15";
            // The emulators stay in this vector while the service runs and are cleared only after
            // service.Stop().
            emulators.push_back(std::move(c));
        }
    }
#endif

    // The service holds the journal's address. It is declared after the journal and stopped before
    // returning, so the journal outlives it.
    Service service(&journal);
    const std::string self = SelfPath();
    // Adds one WorkerLink per printer. Each link runs this executable as a worker with the
    // printer's library, port and code page, and the call timeout is turned from seconds to ms (10
    // s becomes 10000).
    for (const auto& p : cfg.printers)
        service.AddPrinter(p,
                           std::make_unique<WorkerLink>(self, p.model,
                                                        LibraryFor(p.model, p.library), p.port,
                                                        p.codePage, cfg.callTimeoutSeconds * 1000),
                           cfg.queueLimit);
    service.Start();

    // ServeHttp blocks until the server ends, for example through ShutdownHttp from the signal
    // thread. The printers are stopped afterwards, then the emulators.
    bool ok = ServeHttp(&service, cfg, token, &err);
    if (!ok) std::fprintf(LogStream(), "ecfd: %s\n", err.c_str());
    service.Stop();
#if !defined(_WIN32)
    emulators.clear();
#endif
    return ok ? 0 : 1;
}

// Dispatches on the first word. "worker" is the child process a WorkerLink starts, "detect" probes
// ports, and "service" (Windows only) wraps ServerMain as a Windows service. Anything else, the
// journal commands included, goes to ServerMain.
int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() >= 1 && a[0] == "worker") {
        // The worker takes exactly MODEL, LIBRARY, PORT and CODEPAGE; any other count is a usage
        // error with status 2.
        if (a.size() != 5) {
            std::fprintf(stderr, "ecfd worker MODEL LIBRARY PORT CODEPAGE\n");
            return 2;
        }
        signal(SIGINT, SIG_IGN); // the service ends its workers itself
        return WorkerMain(a[1], a[2], a[3], a[4]);
    }
    if (a.size() >= 1 && a[0] == "detect") return DetectCommand({a.begin() + 1, a.end()});
#if defined(_WIN32)
    if (a.size() >= 1 && a[0] == "service")
        return ServiceCommand({a.begin() + 1, a.end()}, ServerMain);
#endif
    return ServerMain(a);
}
