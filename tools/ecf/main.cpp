// ecf: calls any export of fiskal32 or ecfif32 from the command line.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "calls.h"
#include "emulator.h"
#include "locate.h"
#include "render.h"
#include "win32.h"

using namespace ecf;

namespace {

// Writes the whole help text to f: --help sends it to stdout with status 0, usage errors to stderr
// with status 2.
void Usage(FILE* f) {
    std::fprintf(
        f, "usage: ecf --lib fiskal32|ecfif32|PATH [--port DEVICE | --emulate] CALL ARG...\n"
           "       ecf --lib ... [--port DEVICE | --emulate] --batch FILE|-\n"
           "       ecf --lib ... --list\n"
           "       ecf decode [--lib fiskal32|ecfif32] [--json FILE] [--hex] FILE|-\n"
           "\n"
           "Loads a driver library and calls its exports by name. With --port, the port\n"
           "is opened (IniciaImpressora) before the calls and closed (FinalizaImpressora)\n"
           "after them; without it, call those two yourself.\n"
           "\n"
           "  --lib NAME|PATH   fiskal32, ecfif32 (the libraries installed with ecf, or\n"
           "                    those of its build tree) or a .so path\n"
           "  --port DEVICE     the printer's device, e.g. /dev/ttyS0 or /dev/pts/3\n"
           "  --emulate         start a printer emulator of the library's model and use it\n"
           "  --emu-arg ARG     pass ARG to the emulator (repeatable), e.g.\n"
           "                    --emu-arg --paper --emu-arg roll.txt\n"
           "  --batch FILE      one call per line (\"-\": standard input); words are split\n"
           "                    at blanks, \"...\" (with \\\" \\\\ \\n \\r \\t \\xNN) and '...' "
           "quote;\n"
           "                    # starts a comment; \"echo TEXT\" prints TEXT, \"sleep S\" waits\n"
           "  --list            list the library's exports and their parameter types\n"
           "  --keep-going      in a batch, go on after a call that failed\n"
           "  --help            this text\n"
           "  --version         the version of ecf\n"
           "\n"
           "decode renders a library trace (FISKAL32_TRACE, ECFIF32_TRACE) or a hex dump\n"
           "(bytes towards the printer; a line starting \"<\" holds the printer's bytes) as\n"
           "ecfspy shows live traffic; --lib picks the command set of a hex dump.\n"
           "\n"
           "Arguments: char* as given, char as one character (\"\" for a zero byte), int in\n"
           "decimal. LeRegistradores' valor and VersaoBiblioteca's buffer are ecf's own\n"
           "and printed after the call. A batch stops at the first call that fails,\n"
           "unless --keep-going.\n"
           "\n"
           "Exit status: 0 when every call succeeded (fiskal32: 0; ecfif32: 33 from a\n"
           "command, 0 from IniciaImpressora and FinalizaImpressora); 1 when a call\n"
           "failed or could not be made (unknown export, wrong arguments, a library or\n"
           "port that does not open); 2 for a usage error.\n");
}

// Renders a string as a double-quoted literal for printing calls and outputs. Quote and backslash
// get a backslash, printable ASCII is kept, and every other byte is shown as \xNN in upper-case
// hex, so "ab" followed by a newline prints as "ab\x0A".
std::string Quote(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            o += '\\', o += char(c);
        else if (c >= 0x20 && c < 0x7F)
            o += char(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            o += b;
        }
    }
    return o + "\"";
}

// Splits a batch line into words; false with a reason on an unclosed quote.
bool Split(const std::string& line, std::vector<std::string>* words, std::string* err) {
    // words is cleared first, so a line holding only blanks or a comment returns true with no
    // words.
    words->clear();
    size_t i = 0, n = line.size();
    while (true) {
        // Blanks are space, tab and carriage return, the last so that CRLF batch files split like
        // LF ones.
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        // A # starts a comment only at the start of a word; inside a word such as a#b it is kept.
        if (i >= n || line[i] == '#') return true;
        std::string w;
        // A word runs on through adjacent quoted and unquoted pieces, so ab'c d'"e" becomes the
        // single word "abc de".
        while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            char q = line[i];
            // Single quotes take everything literally up to the next single quote, with no
            // escapes.
            if (q == '\'') {
                size_t e = line.find('\'', i + 1);
                if (e == std::string::npos) return *err = "unclosed '", false;
                w += line.substr(i + 1, e - i - 1);
                i = e + 1;
            } else if (q == '"') {
                ++i;
                while (i < n && line[i] != '"') {
                    char c = line[i++];
                    // Unknown escapes yield the escaped character itself, which covers \" and \\.
                    // A backslash as the line's last character is kept as is and then fails the
                    // unclosed-quote check.
                    if (c == '\\' && i < n) {
                        char e = line[i++];
                        if (e == 'n')
                            c = '\n';
                        else if (e == 'r')
                            c = '\r';
                        else if (e == 't')
                            c = '\t';
                        else if (e == 'x') {
                            // \x needs two characters that strtol reads wholly as base 16; substr
                            // returns fewer near the end of the line, and both cases are rejected.
                            // \x00 puts a zero byte into the word.
                            std::string h = line.substr(i, 2);
                            char* end = nullptr;
                            long v = std::strtol(h.c_str(), &end, 16);
                            if (h.size() != 2 || *end) return *err = "bad \\x escape", false;
                            c = char(v);
                            i += 2;
                        } else
                            c = e;
                    }
                    w += c;
                }
                if (i >= n) return *err = "unclosed \"", false;
                ++i;
            } else {
                w += line[i++];
            }
        }
        words->push_back(w);
    }
}

// Why a port does not open, in the system's words: the open and the first
// serial call are repeated through the same Win32 layer the library uses.
// Empty when the port now opens.
std::string OpenFailure(const std::string& port) {
    // Share mode 0 asks for exclusive access, so a port already held by another process fails here
    // too.
    HANDLE h = CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    DWORD code;
    if (h == INVALID_HANDLE_VALUE) {
        code = GetLastError();
    } else {
        DCB dcb;
        BOOL ok = GetCommState(h, &dcb);
        // The error code is read before CloseHandle so that closing cannot replace it.
        code = GetLastError();
        CloseHandle(h);
        if (ok) return "";
    }
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0, nullptr);
    // FormatMessage allocates text itself; when it finds no message the numeric code is reported
    // instead, and the line break system messages end with is trimmed below.
    std::string why = n && text ? text : "system error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
        why.pop_back();
    return why;
}

// The library turns its trace off without a word when the file named in its
// environment cannot be written; ecf says so once, on stderr, after the
// library's first call (when it has tried). The same rules as the library's:
// an existing regular file of this user, owner-only, not a symbolic link,
// holding at least the line the library writes when the trace begins.
void TraceHint(const char* model) {
    // Any model name other than "fiskal32" checks ECFIF32_TRACE.
    const std::string var = std::string(model) == "fiskal32" ? "FISKAL32_TRACE" : "ECFIF32_TRACE";
    const char* path = std::getenv(var.c_str());
    // No hint when the variable is unset or empty, since then no trace was asked for.
    if (!path || !path[0]) return;
    std::string why;
    struct stat st;
    // lstat, not stat, so a symbolic link is reported as such instead of being followed. For a
    // missing file the parent folder is derived from the path: "trace.log" gives ".", "/t.log"
    // gives "/" and "a/b/t.log" gives "a/b".
    if (lstat(path, &st) != 0) {
        const int e = errno;
        std::string dir = path;
        const size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        struct stat d;
        if (stat(dir.c_str(), &d) != 0)
            why = "no folder " + dir;
        else if (!S_ISDIR(d.st_mode))
            why = dir + " is not a folder";
        else if (e == ENOENT)
            why = "it cannot be created in " + dir;
        else
            why = std::strerror(e);
    } else if (S_ISLNK(st.st_mode)) {
        why = "it is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        why = "it belongs to another user";
    } else {
        // O_NOFOLLOW makes open fail on a symbolic link and O_NONBLOCK keeps it from waiting; the
        // descriptor only tests write access and is closed whatever the outcome.
        const int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            why = std::strerror(errno);
        else if (st.st_mode & 077)
            why = "others may read it";
        else if (st.st_size == 0) // the library's first line is not there
            why = "nothing could be written to it";
        if (fd >= 0) close(fd);
    }
    if (!why.empty())
        std::fprintf(stderr, "ecf: no line trace: %s=%s cannot be written (%s)\n", var.c_str(),
                     path, why.c_str());
}

// A call checked in advance: its table entry, its address in the loaded library, the caller's
// texts (kept for printing) and their converted values.
struct Prepared {
    const Export* e = nullptr;
    void* fn = nullptr;
    std::vector<std::string> args;
    std::vector<Arg> conv;
};

// lib_ is the loaded file and lib the model detected from its exports. last holds the most recent
// result code, so a failed IniciaImpressora can be reported with it.
struct Session {
    Library lib_;
    Model lib = Model::Fiskal32;
    int last = 0;

    // Checks a call before anything is sent; false with the reason printed.
    bool Prepare(const std::string& name, const std::vector<std::string>& args, Prepared* p) {
        // The model's table is consulted before the library, so an unknown name is reported with
        // suggestions from Nearest and nothing is looked up in the loaded file.
        p->e = FindExport(lib, name);
        if (!p->e) {
            std::string hint;
            for (const auto& n : Nearest(lib, name))
                hint += (hint.empty() ? "; did you mean " : " or ") + n;
            std::fprintf(stderr, "ecf: %s has no export %s (see --list)%s%s\n", ModelName(lib),
                         name.c_str(), hint.c_str(), hint.empty() ? "" : "?");
            return false;
        }
        std::string err;
        if (!Convert(*p->e, args, &p->conv, &err)) {
            std::fprintf(stderr, "ecf: %s\n", err.c_str());
            return false;
        }
        // The table and the loaded file can disagree; an export listed in the table but absent
        // from the library fails here, still before any call is made.
        p->fn = lib_.Find(p->e->name);
        if (!p->fn) {
            std::fprintf(stderr, "ecf: the library does not export %s\n", p->e->name);
            return false;
        }
        p->args = args;
        return true;
    }

    // Makes one call and prints it with its result; false when it failed.
    bool Call(Prepared& p) {
        const Export* e = p.e;
        // Integers are shown bare, everything else quoted. Indexing types by argument position
        // works because in every table signature the caller's arguments come before ecf's R or V
        // buffer.
        std::string shown = std::string(e->name) + "(";
        for (size_t i = 0; i < p.args.size(); ++i) {
            if (i) shown += ", ";
            shown += e->types[i] == 'I' ? p.args[i] : Quote(p.args[i]);
        }
        std::printf("> %s)\n", shown.c_str());
        // Flushing first gets the request line out before any output of the driver or emulator,
        // and keeps it if the process ends inside the call.
        std::fflush(stdout);
        Result r = Invoke(lib, *e, p.fn, p.conv);
        if (e->returnsBuffer) {
            std::printf("< versao=%s%s\n", Quote(r.out).c_str(),
                        r.returnedBuffer ? "" : " (did not return the buffer)");
        } else {
            // Other exports print their code and its meaning, plus the out buffer for R and V
            // types, named versao for V and valor otherwise.
            std::printf("< %d  %s", r.code, Meaning(lib, *e, r.code).c_str());
            if (r.hasOut)
                std::printf("  %s=%s", std::string(e->types) == "V" ? "versao" : "valor",
                            Quote(r.out).c_str());
            std::printf("\n");
        }
        std::fflush(stdout);
        // last is stored whether or not the call succeeded.
        last = r.code;
        return Succeeded(lib, *e, r);
    }

    // False when the call could not be made or failed.
    bool Call(const std::string& name, const std::vector<std::string>& args) {
        Prepared p;
        if (!Prepare(name, args, &p)) return false;
        return Call(p);
    }
};

// "hh:mm:ss.mmm" as milliseconds of the day; -1 when it is not one.
int64_t TraceMs(const std::string& t) {
    // The %2d and %3d widths bound each field. "12:34:56.789" gives ((12*60+34)*60+56)*1000+789 =
    // 45296789, and any text with fewer than four fields gives -1.
    int h, m, sec, ms;
    if (std::sscanf(t.c_str(), "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) != 4) return -1;
    return ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + ms;
}

// The hex bytes of `text` from `from` on, up to the first word that is not
// one (a trace's "|printable|", or the end).
std::string HexBytes(const std::string& text, size_t from) {
    // Words are read at whitespace, and reading stops at the first that is not exactly two hex
    // digits, so "1B 40 |..|" yields two bytes.
    std::string out;
    std::istringstream in(text.substr(from));
    for (std::string w; in >> w;) {
        if (w.size() != 2 || !std::isxdigit((unsigned char)w[0]) ||
            !std::isxdigit((unsigned char)w[1]))
            break;
        out += char(std::strtol(w.c_str(), nullptr, 16));
    }
    return out;
}

int Decode(int argc, char** argv) {
    std::string lib, json, file;
    bool hex = false;
    // Reading starts at argv[2], since argv[1] is the word decode. An option takes the next
    // argument only if it is non-empty; otherwise the option itself falls through to the error
    // branch.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--lib" || a == "--json") && i + 1 < argc && argv[i + 1][0])
            (a == "--lib" ? lib : json) = argv[++i];
        else if (a == "--hex")
            hex = true;
        else if (file.empty() && (a == "-" || a.compare(0, 2, "--") != 0))
            file = a;
        else {
            std::fprintf(stderr, "ecf: decode: unexpected %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    ecfemu::Model model = ecfemu::Model::Fiskal32;
    // A --lib naming no known model is a usage error; without --lib the model starts as fiskal32
    // and may be replaced by the trace's own.
    if (file.empty() || (!lib.empty() && !ecfemu::ParseModel(lib, &model))) {
        Usage(stderr);
        return 2;
    }
    std::ifstream f;
    std::istream* in = &std::cin;
    if (file != "-") {
        f.open(file);
        if (!f) {
            std::fprintf(stderr, "ecf: cannot read %s\n", file.c_str());
            return 1;
        }
        in = &f;
    }
    // All lines are read first because the model must be known, from the first trace line, before
    // any renderer is built.
    std::vector<std::string> lines;
    for (std::string l; std::getline(*in, l);)
        lines.push_back(l);
    // A trace names its library on every line.
    for (const auto& l : lines) {
        std::istringstream w(l);
        std::string d, t, pid, n, name;
        // A trace line's words are date, time, the word "pid", the process number and the library
        // name; the first line that fits sets the model, but only when --lib did not.
        if (w >> d >> t >> pid >> n >> name && pid == "pid" && TraceMs(t) >= 0 && lib.empty()) {
            ecfemu::ParseModel(name, &model);
            break;
        }
    }
    FILE* jsonFile = nullptr;
    if (!json.empty() && !(jsonFile = std::fopen(json.c_str(), "w"))) {
        std::fprintf(stderr, "ecf: cannot write %s\n", json.c_str());
        return 1;
    }
    // One reading of the line per process: processes sharing a trace file
    // each have a line of their own.
    std::map<std::string, std::unique_ptr<ecfspy::Renderer>> byPid;
    // dump renders the hex-dump lines, which carry no process or time; they are stamped with the
    // latest trace time seen, or 0 when there is none.
    ecfspy::Renderer dump(model, stdout, jsonFile, hex);
    int64_t now = 0;
    for (const auto& l : lines) {
        std::istringstream w(l);
        std::string d, t, pid, n, name, event;
        if (w >> d >> t >> pid >> n >> name >> event && pid == "pid" && TraceMs(t) >= 0) {
            // now never goes backwards, so out-of-order lines keep the clock at the latest time.
            // Times are milliseconds and the renderers take microseconds, hence the factor 1000.
            now = std::max(now, TraceMs(t));
            auto& r = byPid[n];
            if (!r) r.reset(new ecfspy::Renderer(model, stdout, jsonFile, hex));
            ecfspy::Renderer& render = *r;
            render.Tick(now * 1000);
            // "bytes: " or "byte: " marks the hex payload, and HexBytes starts right after its
            // colon.
            size_t colon = l.find("bytes: ");
            if (colon == std::string::npos) colon = l.find("byte: ");
            if ((event == "tx" || event == "rx") && colon != std::string::npos) {
                std::string b = HexBytes(l, l.find(':', colon) + 1);
                if (b.empty()) continue;
                // The trace stamps its lines to the millisecond but measures
                // the reply's time finely ("... in 0.3 ms"): that is the one shown.
                double after = -1;
                // Trailing blanks and carriage returns are cut so that an ending such as " in 0.3
                // ms" is found, making after 0.3; it stays -1 on an rx line without that ending.
                std::string end = l.substr(0, l.find_last_not_of("\r ") + 1);
                size_t in = end.rfind(" in ");
                if (event == "rx" && in != std::string::npos && end.size() > 3 &&
                    end.compare(end.size() - 3, 3, " ms") == 0)
                    after = std::atof(end.c_str() + in + 4);
                if (event == "tx")
                    render.FromApp(b.data(), b.size(), now * 1000);
                else
                    render.FromPrinter(b.data(), b.size(), now * 1000, after);
            } else {
                // Any other event, or a tx/rx line without a byte list, becomes a note prefixed
                // with its process number.
                render.Note("pid " + n + " " + l.substr(l.find(event)), now * 1000);
            }
            continue;
        }
        // A hex dump: an offset ("0000:") may lead; "<" marks the printer's bytes.
        std::istringstream h(l);
        std::string first;
        if (!(h >> first)) continue;
        size_t from = 0;
        bool printer = false;
        // A leading word that starts with "<" or ends with ">" or ":" is a label and is skipped,
        // and only "<" marks the printer's bytes; otherwise the line is read from its start, so a
        // plain "1B 40" is the application's bytes.
        if (first[0] == '<' || first.back() == '>' || first.back() == ':') {
            printer = first[0] == '<';
            from = l.find(first) + first.size();
        }
        std::string b = HexBytes(l, from);
        if (b.empty()) continue;
        if (printer)
            dump.FromPrinter(b.data(), b.size(), now * 1000);
        else
            dump.FromApp(b.data(), b.size(), now * 1000);
    }
    // Each renderer is finished at the last time seen: the dump first, then one per process in the
    // map's key order.
    dump.Finish(now * 1000);
    for (auto& r : byPid)
        r.second->Finish(now * 1000);
    if (jsonFile) std::fclose(jsonFile);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // decode is recognized only as the first argument and has its own parser. Otherwise the first
    // word that is not an option starts the CALL, and every later word, options included, becomes
    // one of its arguments.
    if (argc >= 2 && std::string(argv[1]) == "decode") return Decode(argc, argv);
    std::string libArg, port, batch;
    bool emulate = false, list = false, keepGoing = false;
    std::vector<std::string> emuArgs, call;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An empty value, or the next option taken for one, is a usage error.
        auto need = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ecf: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            std::string v = argv[++i];
            // --emu-arg is exempt from this check and the next, since the emulator's options start
            // with -- and may be empty.
            if (v.empty() && a != "--emu-arg") {
                std::fprintf(stderr, "ecf: %s needs a value, not an empty one\n", a.c_str());
                std::exit(2);
            }
            if (v.compare(0, 2, "--") == 0 && a != "--emu-arg") {
                std::fprintf(stderr, "ecf: %s needs a value, not the option %s\n", a.c_str(),
                             v.c_str());
                std::exit(2);
            }
            return v;
        };
        if (!call.empty())
            call.push_back(a);
        else if (a == "--help" || a == "-h")
            return Usage(stdout), 0;
        else if (a == "--version")
            return std::printf("ecf %s\n", ECF_VERSION), 0;
        else if (a == "--lib")
            libArg = need();
        else if (a == "--port")
            port = need();
        else if (a == "--emulate")
            emulate = true;
        else if (a == "--emu-arg")
            emuArgs.push_back(need());
        else if (a == "--batch")
            batch = need();
        else if (a == "--list")
            list = true;
        else if (a == "--keep-going")
            keepGoing = true;
        else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            std::fprintf(stderr, "ecf: unknown option %s (see --help)\n", a.c_str());
            return 2;
        } else
            call.push_back(a);
    }
    // A library is always required, plus a CALL, a batch or --list.
    if (libArg.empty() || (call.empty() && batch.empty() && !list)) {
        Usage(stderr);
        return 2;
    }
    if (!call.empty() && !batch.empty()) {
        std::fprintf(stderr, "ecf: give either a CALL or --batch, not both\n");
        return 2;
    }
    if (emulate && !port.empty()) {
        std::fprintf(stderr, "ecf: --emulate chooses the port itself; drop --port\n");
        return 2;
    }

    Session s;
    Model named;
    // A --lib without a slash that names a model maps to that model's library path; anything else,
    // an unknown bare name included, goes to the loader as given.
    std::string path = libArg.find('/') == std::string::npos && ParseModel(libArg, &named)
                           ? LibraryPath(named)
                           : libArg;
    std::string why;
    if (!s.lib_.Load(path, &why)) {
        std::fprintf(stderr, "ecf: cannot load the library %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    // The model comes from the loaded file's exports, not from --lib: FechaCupom is only in the
    // ecfif32 table and FinalizaVenda only in fiskal32's, and FechaCupom is tried first.
    if (s.lib_.Find("FechaCupom"))
        s.lib = Model::Ecfif32;
    else if (s.lib_.Find("FinalizaVenda"))
        s.lib = Model::Fiskal32;
    else {
        std::fprintf(stderr,
                     "ecf: %s is neither fiskal32 nor ecfif32 (no FinalizaVenda, no "
                     "FechaCupom)\n",
                     path.c_str());
        return 1;
    }
    const char* model = ModelName(s.lib);

    // --list prints the table and exits without opening a port or making any call.
    if (list) {
        const Catalog& cat = CatalogOf(s.lib);
        for (int i = 0; i < cat.exportCount; ++i)
            std::printf("%-22s (%s)\n", cat.exports[i].name,
                        Signature(s.lib, cat.exports[i]).c_str());
        return 0;
    }

    std::vector<std::vector<std::string>> calls;
    std::vector<int> lines;
    if (!call.empty()) {
        calls.push_back(call);
        // A line number of 0 marks the command-line CALL, for which no batch position is printed.
        lines.push_back(0);
    } else {
        std::ifstream file;
        std::istream* in = &std::cin;
        if (batch != "-") {
            file.open(batch);
            if (!file) {
                std::fprintf(stderr, "ecf: cannot read %s\n", batch.c_str());
                return 1;
            }
            in = &file;
        }
        std::string line;
        int n = 0;
        // Blank and comment-only lines give no words and are dropped, but n still counts them so
        // messages cite the file's real line numbers. One line that does not split rejects the
        // whole batch before anything runs.
        while (std::getline(*in, line)) {
            ++n;
            std::vector<std::string> w;
            std::string err;
            if (!Split(line, &w, &err)) {
                std::fprintf(stderr, "ecf: %s:%d: %s\n", batch.c_str(), n, err.c_str());
                return 1;
            }
            if (!w.empty()) {
                calls.push_back(w);
                lines.push_back(n);
            }
        }
    }

    // Every call is checked before the port is touched.
    std::vector<Prepared> prepared(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        // echo and a one-argument sleep are ecf's own and need no preparing; sleep with any other
        // count of arguments is looked up as an export and normally fails here.
        if (c[0] == "echo" || (c[0] == "sleep" && c.size() == 2)) continue;
        if (!s.Prepare(c[0], std::vector<std::string>(c.begin() + 1, c.end()), &prepared[i])) {
            if (lines[i]) std::fprintf(stderr, "ecf: at %s:%d\n", batch.c_str(), lines[i]);
            return 1;
        }
    }

    EmulatorProcess emu;
    if (emulate) {
        std::string why;
        if (!emu.Start(s.lib, emuArgs, &why)) {
            std::fprintf(stderr, "ecf: the emulator did not start: %s\n", why.c_str());
            return 1;
        }
        // The emulator picks the device, which is then opened exactly as a --port would be.
        port = emu.device();
    }
    int status = 0;
    bool opened = false;
    if (!port.empty()) {
        // A failed open is explained by OpenFailure and sets status 1; runCalls then skips every
        // call, and FinalizaImpressora is not made because opened stays false.
        if (!s.Call("IniciaImpressora", {port})) {
            std::string why = OpenFailure(port);
            std::fprintf(stderr, "ecf: cannot open %s (result %d)%s%s\n", port.c_str(), s.last,
                         why.empty() ? "" : ": ", why.c_str());
            status = 1;
        } else
            opened = true;
    }
    // With a port the hint follows IniciaImpressora, the library's first call; without a port it
    // is given after the calls.
    if (!port.empty()) TraceHint(model);
    // Nothing runs on a port that did not open.
    const bool runCalls = port.empty() || opened;
    // After a failure the loop ends unless --keep-going, in which case later calls, echo and sleep
    // lines still run.
    for (size_t i = 0; runCalls && (status == 0 || keepGoing) && i < calls.size(); ++i) {
        const auto& c = calls[i];
        std::vector<std::string> args(c.begin() + 1, c.end());
        if (c[0] == "echo") {
            std::string t;
            for (const auto& a : args)
                t += (t.empty() ? "" : " ") + a;
            std::printf("%s\n", t.c_str());
            std::fflush(stdout);
        } else if (c[0] == "sleep" && args.size() == 1) {
            // Seconds may be fractional: "sleep 0.25" waits 250000 microseconds, and a non-numeric
            // value waits 0.
            usleep(useconds_t(std::atof(args[0].c_str()) * 1e6));
        } else if (!s.Call(prepared[i])) {
            status = 1;
            // The stop message appears only when calls remain, so a failure on the last line
            // prints none.
            if (!keepGoing && i + 1 < calls.size())
                std::fprintf(stderr,
                             "ecf: stopped after the failed call%s%s (--keep-going goes on)\n",
                             lines[i] ? " at " : "",
                             lines[i] ? (batch + ":" + std::to_string(lines[i])).c_str() : "");
        }
    }
    if (port.empty() && !calls.empty()) TraceHint(model);
    // FinalizaImpressora is made only when the open succeeded, even after failed calls, and its
    // own failure also gives status 1; emu.Stop is reached on every path that gets here.
    if (opened && !s.Call("FinalizaImpressora", {})) status = 1;
    emu.Stop();
    return status;
}
