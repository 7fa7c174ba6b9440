// Runs the printer emulator (ECFEMU_BIN) for end-to-end tests and reads its
// JSON log of decoded frames. The emulator's stdin carries control lines
// (fault ..., clear, status ...), each acknowledged on its stdout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emutest {

// A JSON value, enough for the emulator's log lines. Strings come back as
// the bytes of their UTF-8 text (the emulator writes text in UTF-8, control
// characters as \u00XX escapes).
struct Json {
    // The type tells which member holds the value while the others keep their defaults; a missing
    // key and a JSON null both read as Null.
    enum Type { Null, Bool, Num, Str, Arr, Obj } type = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> a;
    // Members stay in the order written, duplicates included, and are searched linearly.
    std::vector<std::pair<std::string, Json>> o;

    // Returns the first member with this key, or a shared empty Null when there is none or this is
    // not an object, so chains like rec["fields"]["descr"] never fail on absent keys; callers test
    // the type to tell a missing key from a present one.
    const Json& operator[](const std::string& key) const {
        static const Json none;
        for (const auto& kv : o)
            if (kv.first == key) return kv.second;
        return none;
    }
    bool Has(const std::string& key) const {
        for (const auto& kv : o)
            if (kv.first == key) return true;
        return false;
    }

    // Succeeds only when one value fills the whole text, trailing whitespace aside, so "{} x"
    // fails; on failure *out may hold a partly built value.
    static bool Parse(const std::string& t, Json* out) {
        size_t i = 0;
        return Value(t, i, out) && (Skip(t, i), i == t.size());
    }

  private:
    static void Skip(const std::string& t, size_t& i) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t'))
            ++i;
    }
    // Called with i on the opening quote; returns with i just past the closing quote, or false if
    // the text ends first.
    static bool String(const std::string& t, size_t& i, std::string* s) {
        if (t[i] != '"') return false;
        for (++i; i < t.size() && t[i] != '"'; ++i) {
            char c = t[i];
            if (c != '\\') {
                *s += c;
                continue;
            }
            if (++i >= t.size()) return false;
            switch (t[i]) {
            case 'n':
                *s += '\n';
                break;
            case 'r':
                *s += '\r';
                break;
            case 't':
                *s += '\t';
                break;
            case 'b':
                *s += '\b';
                break;
            case 'f':
                *s += '\f';
                break;
            case 'u': {
                if (i + 4 >= t.size()) return false;
                *s += char(std::strtol(t.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                break;
            }
            default:
                *s += t[i];
            }
        }
        if (i >= t.size()) return false;
        ++i;
        return true;
    }
    // Skips leading whitespace, dispatches on the first character and leaves i just after the
    // value; arrays and objects recurse for each element.
    static bool Value(const std::string& t, size_t& i, Json* v) {
        Skip(t, i);
        if (i >= t.size()) return false;
        char c = t[i];
        if (c == '{') {
            v->type = Obj;
            ++i;
            Skip(t, i);
            if (i < t.size() && t[i] == '}') return ++i, true;
            while (true) {
                Skip(t, i);
                std::string k;
                if (i >= t.size() || !String(t, i, &k)) return false;
                Skip(t, i);
                if (i >= t.size() || t[i++] != ':') return false;
                Json e;
                if (!Value(t, i, &e)) return false;
                v->o.emplace_back(k, std::move(e));
                Skip(t, i);
                if (i < t.size() && t[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < t.size() && t[i] == '}') return ++i, true;
                return false;
            }
        }
        if (c == '[') {
            v->type = Arr;
            ++i;
            Skip(t, i);
            if (i < t.size() && t[i] == ']') return ++i, true;
            while (true) {
                Json e;
                if (!Value(t, i, &e)) return false;
                v->a.push_back(std::move(e));
                Skip(t, i);
                if (i < t.size() && t[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < t.size() && t[i] == ']') return ++i, true;
                return false;
            }
        }
        if (c == '"') return v->type = Str, String(t, i, &v->s);
        // The literals are matched by prefix, so "nullx" reads as null and leaves x behind, which
        // then makes Parse fail.
        if (t.compare(i, 4, "true") == 0) return v->type = Bool, v->b = true, i += 4, true;
        if (t.compare(i, 5, "false") == 0) return v->type = Bool, i += 5, true;
        // null keeps the default type Null.
        if (t.compare(i, 4, "null") == 0) return i += 4, true;
        char* end = nullptr;
        // Anything else must be a number as strtod reads it; if no characters are consumed there
        // is no value.
        v->n = std::strtod(t.c_str() + i, &end);
        if (end == t.c_str() + i) return false;
        v->type = Num;
        i = size_t(end - t.c_str());
        return true;
    }
};

// Milliseconds on the monotonic clock, unaffected by changes to the wall clock; e.g. 12 s and
// 345678901 ns give 12345.
inline int64_t MonoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Each pair of hex digits gives one byte, e.g. "4142" gives "AB"; a last unpaired digit is
// ignored.
inline std::string Unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Writes two lower-case digits per byte, high nibble first, e.g. byte 0xC1 gives "c1"; Mismatch
// uses it to show bytes that print invisibly.
inline std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s)
        out += d[c >> 4], out += d[c & 15];
    return out;
}

// Runs the emulator as a child process: control lines go to its stdin through to_, answers come
// back on its stdout through from_, and the decoded frames are read from the JSON log file it
// writes.
class Emulator {
  public:
    // Starts ecfemu for `model` with its JSON log in a temporary file.
    bool Start(const std::string& model, const std::vector<std::string>& extra = {}) {
        // mkdtemp overwrites the XXXXXX in place, so dir then holds the name of the directory it
        // created.
        char dir[] = "/tmp/ecfemu_e2e_XXXXXX";
        if (!mkdtemp(dir)) return false;
        dir_ = dir;
        json_ = dir_ + "/frames.json";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        // The child maps the pipe ends onto stdin and stdout and then closes all four originals;
        // if in[1] stayed open, the child would hold its own stdin open and never see EOF when
        // Stop closes to_.
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            if (fileLimit > 0) {
                // Files stop growing at the limit, as on a full disk.
                struct rlimit rl = {rlim_t(fileLimit), rlim_t(fileLimit)};
                // Soft and hard limits are equal, so the emulator cannot raise its own limit
                // again.
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            std::vector<std::string> args = {ECFEMU_BIN, "--model",
                                             model,      "--stdin-exit",
                                             "--json",   json_,
                                             "--log",    dir_ + "/frames.log",
                                             "--paper",  dir_ + "/paper.txt"};
            // Extra arguments follow the fixed ones on the command line.
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            // &a[0] gives a writable char* into each string; args outlives the execv call, which
            // needs the array ended by a null pointer.
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(ECFEMU_BIN, argv.data());
            // Reached only if execv failed; _exit leaves the child without running the parent's
            // atexit handlers or flushing the stdio buffers it copied.
            _exit(127);
        }
        // The parent keeps only the write end of the child's stdin and the read end of its stdout.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // The emulator's first stdout line is the path of its pseudo-terminal; Start waits up to 5
        // seconds for it and accepts only an absolute path.
        path_ = ReadLine(5000);
        return !path_.empty() && path_[0] == '/';
    }

    ~Emulator() { Stop(); }

    // The size limit of every file the emulator writes (RLIMIT_FSIZE), 0 for
    // none; set before Start.
    long fileLimit = 0;

    // Closing to_ gives the emulator EOF on stdin; Stop then waits up to 3 seconds, polling every
    // 10 ms, for it to exit, and kills it if it has not.
    void Stop() {
        if (pid_ > 0) {
            close(to_);
            to_ = -1;
            int64_t end = MonoMs() + 3000;
            while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
                if (MonoMs() > end) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                usleep(10000);
            }
            pid_ = -1;
        }
        if (from_ >= 0) close(from_);
        from_ = -1;
        // The log, paper file and any files the tests wrote with WriteFile all go with the
        // directory; rm's exit status is ignored.
        if (!dir_.empty()) {
            std::string rm = "rm -rf '" + dir_ + "'";
            if (std::system(rm.c_str()) != 0) {
            }
            dir_.clear();
        }
    }

    // Ends the emulator with SIGKILL, as a power cut or a crash would: no
    // clean-up of its own runs. Its temporary directory goes as with Stop.
    void Kill() {
        // pid_ is set to -1 after the child is reaped, so the Stop below skips its wait and only
        // closes from_ and removes the directory.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            close(to_);
            to_ = -1;
        }
        Stop();
    }

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

    // Sends a control line and returns the emulator's answer ("ok" or
    // "error: ...").
    std::string Control(const std::string& line) {
        // Each control is one line and its answer is the next stdout line, or "" when none comes
        // within 3 seconds; a short write gives "write failed".
        std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) != ssize_t(l.size())) return "write failed";
        return ReadLine(3000);
    }

    // The next record of the JSON log, waiting up to `ms` for it; an object
    // with no members when none came.
    Json Next(int ms = 2000) {
        // Each log line is one record; a line that fails to parse comes back as whatever Parse
        // built, and when no full line arrives before the deadline the result is a default Json of
        // type Null.
        int64_t end = MonoMs() + ms;
        while (true) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                Json j;
                Json::Parse(line, &j);
                return j;
            }
            if (!ReadMore() && MonoMs() >= end) return Json();
            // Sleeps 5 ms only while no full line is buffered, so records already read come back
            // at once.
            if (pending_.find('\n') == std::string::npos) usleep(5000);
        }
    }

    // Drops the records logged so far.
    void Skip() {
        // Reads up to the current end of the log and throws it away, so offset_ ends past every
        // record written so far; a partial last line goes too.
        while (ReadMore()) {
        }
        pending_.clear();
    }

  private:
    // Reopens the log on every call and seeks to offset_, so only the bytes appended since the
    // last read arrive; returns false when the file does not exist yet or nothing new was written,
    // and a partial last line waits in pending_ for the rest of it.
    bool ReadMore() {
        FILE* f = std::fopen(json_.c_str(), "rb");
        if (!f) return false;
        std::fseek(f, long(offset_), SEEK_SET);
        char buf[8192];
        size_t n, total = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            pending_.append(buf, n);
            total += n;
        }
        std::fclose(f);
        offset_ += total;
        return total > 0;
    }

    // Data after the newline stays in outBuf_ for the next call; a time-out, EOF or read error
    // gives "", which Start and Control take as failure.
    std::string ReadLine(int ms) {
        std::string line;
        int64_t end = MonoMs() + ms;
        while (true) {
            size_t nl = outBuf_.find('\n');
            if (nl != std::string::npos) {
                line = outBuf_.substr(0, nl);
                outBuf_.erase(0, nl + 1);
                return line;
            }
            // The remaining time is worked out again on each round, so the whole wait stays within
            // ms.
            int left = int(end - MonoMs());
            if (left <= 0) return "";
            struct pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return "";
            char buf[512];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return "";
            outBuf_.append(buf, size_t(n));
        }
    }

    pid_t pid_ = -1;
    // to_ writes to the emulator's stdin and from_ reads its stdout; each is -1 once closed.
    int to_ = -1, from_ = -1;
    std::string path_, dir_, json_, outBuf_, pending_;
    // Number of bytes of the JSON log already moved into pending_.
    size_t offset_ = 0;
};

// What a call is expected to put on the line: the command and its fields as
// the emulator decoded them.
struct Expect {
    // code and name must equal the record's "code" and "name"; only the listed fields are
    // compared, so a record may carry more.
    const char* code;
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Compares one log record with the expected frame; "" when they agree.
inline std::string Mismatch(const Json& rec, const Expect& e) {
    // Also covers the Null that Next returns when no record came.
    if (rec.type != Json::Obj) return "no frame was logged";
    std::string where = std::string(e.name) + ": ";
    // A record whose event is not "frame" is reported with its raw bytes.
    if (rec["event"].s != "frame")
        return where + "logged as " + rec["event"].s + ", bytes " + rec["hex"].s;
    if (rec["code"].s != e.code || rec["name"].s != e.name)
        return where + "decoded as " + rec["code"].s + " " + rec["name"].s;
    // Decode errors and warnings fail the comparison even when every listed field agrees.
    std::string out;
    for (const auto& err : rec["errors"].a)
        out += where + "error " + err.s + "; ";
    for (const auto& w : rec["warnings"].a)
        out += where + "warning " + w.s + "; ";
    for (const auto& f : e.fields) {
        const Json& got = rec["fields"][f.first];
        // An absent or non-string field counts as missing; a differing one is shown as text and as
        // hex, so stray control bytes or spaces can be seen.
        if (got.type != Json::Str)
            out += where + "no field " + f.first + "; ";
        else if (got.s != f.second)
            out += where + f.first + " is \"" + got.s + "\" (" + Hex(got.s) + "), expected \"" +
                   f.second + "\" (" + Hex(f.second) + "); ";
    }
    // The frame's hex is added once, after all the differences.
    if (!out.empty()) out += "frame " + rec["hex"].s;
    return out;
}

} // namespace emutest
