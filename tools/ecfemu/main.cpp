// ecfemu: a fiscal printer on a pseudo-terminal, for trying the drivers
// without a printer. See --help.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codepage.h"
#include "faults.h"
#include "printer.h"
#include "protocol.h"

using namespace ecfemu;
using namespace ecf;

namespace {

// Self-pipe: the signal handler writes a byte here and the poll loop in Run watches the read end;
// both ends are -1 until Run creates them.
int g_sigpipe[2] = {-1, -1};

// Only write is called here, and errno is saved and restored so the interrupted code sees its own
// value.
void OnSignal(int) {
    int e = errno;
    char c = 1;
    // The write end is non-blocking, so a full pipe makes write fail instead of hanging the
    // handler; one byte already waiting is enough to end the loop.
    ssize_t r = write(g_sigpipe[1], &c, 1);
    (void)r;
    errno = e;
}

// Monotonic milliseconds, unaffected by changes to the wall clock; every due time and deadline in
// the emulator uses this scale.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Options {
    Model model = Model::Fiskal32;
    std::string link, paper, log, json, state;
    bool quiet = false;
    bool lenient = false;
    bool stdinExit = false;
    bool blank = false;
    std::string serial;
    CodePage codePage = CodePage::Cp1252;
    // -1 means the model's default, chosen in the Emulator constructor: 0 for fiskal32, 33 for
    // ecfif32.
    int status = -1;
    int errorStatus = '?';
    long baud = 0;
    int idleMs = 1000;
    int formPauseMs = 150;
    // Size of each burst of the fiscal memory report, in bytes, and burstGapMs the pause between
    // bursts; set together by --burst.
    int burst = 64;
    int burstGapMs = 20;
    std::vector<std::string> faults;
};

void Usage(FILE* f) {
    std::fprintf(
        f,
        "usage: ecfemu [options]\n"
        "A fiscal printer on a pseudo-terminal. Prints the device path to give to\n"
        "IniciaImpressora on its first line of output, then serves until SIGINT/SIGTERM.\n"
        "\n"
        "  --model fiskal32|ecfif32  command set to understand (default fiskal32)\n"
        "  --link PATH           also make PATH a symbolic link to the device (for\n"
        "                        example $WINEPREFIX/dosdevices/com5); removed at exit\n"
        "  --paper FILE          print receipts and reports onto this text file (UTF-8;\n"
        "                        appended to when --state is given, else started anew)\n"
        "  --codepage NAME       the printer's character set: cp1252 (default), latin1,\n"
        "                        cp850; the paper file and the JSON log are UTF-8\n"
        "  --log FILE            decoded frames for people (default: standard error)\n"
        "  --json FILE           decoded frames as JSON lines\n"
        "  --quiet               no log on standard error\n"
        "  --status BYTE         status byte of every command carried out (default 0\n"
        "                        for fiskal32,\n"
        "                        33 for ecfif32)\n"
        "  --error-status BYTE   status for a refused frame or unknown register (63)\n"
        "  --lenient             carry out every command as it comes (a strict printer,\n"
        "                        the default, refuses what a printer would refuse)\n"
        "  --state FILE          keep the printer's memory in FILE across restarts\n"
        "                        (written after every command that changes it; a\n"
        "                        command whose memory cannot be written is refused\n"
        "                        with 87 'W'; one emulator per FILE)\n"
        "  --serial TEXT         the serial number register 15 answers (default: one of\n"
        "                        its own, kept in --state)\n"
        "  --blank               a printer straight from the factory: no reductions,\n"
        "                        receipts or totals (otherwise it starts with three\n"
        "                        days of history: receipt 21, Z 3, grand total 440,70)\n"
        "  --fault CODE:KIND[:ARG]  misbehave on a command code (repeatable):\n"
        "%s"
        "  --fault CONDITION     put the printer in a condition (repeatable): paper-out,\n"
        "                        paper-low, cover-open, memory-full, memory-low,\n"
        "                        busy[:SECONDS] (replies delayed, default 2), power-loss\n"
        "                        (the next frame is lost as the power fails; the memory\n"
        "                        stays); \"clear CONDITION\" on standard input ends it\n"
        "  --baud N              pace output as a line of N bits/s (10 bits a byte)\n"
        "  --idle-ms MS          a frame cut short by this pause is dropped (1000)\n"
        "  --form-pause-ms MS    pause that ends fiskal32's form frame (150)\n"
        "  --burst N[:MS]        fiscal memory report in bursts of N bytes, MS apart\n"
        "                        (64:20)\n"
        "  --stdin-exit          exit when standard input closes; its lines are\n"
        "                        commands: fault RULE|CONDITION | clear [CODE|CONDITION] |\n"
        "                        status BYTE |\n"
        "                        baud N (0: unpaced) | ping\n"
        "                        each answered by \"ok\" or \"error: ...\" on standard output\n"
        "\n"
        "Registers of LeRegistradores (21 bytes): 01 subtotal or last total, 02 grand\n"
        "total, 03 receipt counter, 04 Z count, 05 day's sales, 06 cancellations,\n"
        "07 discounts, 08 surcharges, 09 DDMMYYhhmmss, 10 tax rates, 11 items in the\n"
        "receipt, 12 X count, 13 document open (0 none, 1 fiscal, 2 other, 3 reading),\n"
        "14 change given at the last closing.\n"
        "Amounts without a decimal comma are in cents, quantities in units.\n"
        "\n"
        "Status bytes (decimal): success 0 (fiskal32) or 33 '!' (ecfif32); refused,\n"
        "nothing done: 63 '?' frame refused (wrong trailer, the other model's frame,\n"
        "no such register), 65 'A' to 75 'K' the document's state or a field, 77 'M'\n"
        "memory full, 80 'P' paper out, 84 'T' cover open, 87 'W' memory not written;\n"
        "information only, answered by the status and sensor commands: 109 'm' memory\n"
        "low, 112 'p' paper low. The table: status-bytes.md in the documentation.\n"
        "\n"
        "  --help                this text\n"
        "  --version             the version of ecfemu\n",
        UsageFaults());
}

// Accepts "'c" (exactly a quote and one character), or a number in any base strtol takes with base
// 0 ("63", "0x3F", "077"); anything outside 0..255 is refused.
bool ParseByte(const char* s, int* out) {
    long v;
    if (s[0] == '\'' && s[1] && !s[2]) {
        v = static_cast<unsigned char>(s[1]);
    } else {
        char* end = nullptr;
        v = std::strtol(s, &end, 0);
        // An empty string and trailing characters are both refused, so "6x" fails where strtol
        // alone would give 6.
        if (!*s || *end) return false;
    }
    if (v < 0 || v > 255) return false;
    *out = int(v);
    return true;
}

// Read by JStr; main sets it from --codepage before the Emulator exists, so every JSON string is
// decoded with the chosen page.
CodePage g_codePage = CodePage::Cp1252;

// JSON string of a text on the line, in UTF-8: its bytes read in the
// printer's code page, control characters as \u00XX.
std::string JStr(const std::string& raw) {
    const std::string s = ToUtf8(raw, g_codePage);
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"')
            o += "\\\"";
        else if (c == '\\')
            o += "\\\\";
        else if (c >= 0x20 && c != 0x7F)
            o += char(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        }
    }
    return o + "\"";
}

std::string JList(const std::vector<std::string>& v) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i)
        o += (i ? "," : "") + JStr(v[i]);
    return o + "]";
}

class Emulator {
  public:
    // The status byte falls back to 0 for fiskal32 and 33 for ecfif32 when --status was not given
    // (opt.status < 0).
    Emulator(const Options& o)
        : opt_(o), decoder_(o.model, o.idleMs, o.formPauseMs),
          printer_(o.model, o.status >= 0 ? o.status : (o.model == Model::Fiskal32 ? 0 : 33),
                   o.errorStatus) {
        printer_.set_lenient(o.lenient);
        // Lines are printed once the command stands (its memory written).
        printer_.set_hold_paper(true);
        if (o.blank) printer_.Blank();
        // Applied after Blank, so a given serial number holds even on a factory-fresh printer.
        if (!o.serial.empty()) printer_.set_serial(o.serial);
    }

    int Run();

  private:
    // One piece of output and the monotonic millisecond at which it may go out; out_ holds these
    // sorted by due.
    struct Segment {
        int64_t due;
        std::string bytes;
    };

    bool OpenPty();
    void Log(const Event& ev, const Plan* plan, const std::string& note,
             const Outcome* out = nullptr);
    void Handle(const Event& ev);
    bool Condition(const std::string& rule, bool on, std::string* err);
    bool LoadState();
    bool SaveState(std::string* err);
    void Print(const std::string& text);
    std::vector<std::string> Conditions() const;
    void Schedule(int64_t due, const std::string& bytes, int gapMs);
    // Also returns the moment the paced line frees up when --baud holds output back; -1 when
    // nothing is queued or the device would block.
    int64_t Pump(); // sends what is due; returns the next wake time or -1
    bool Control(const std::string& line);

    Options opt_;
    Decoder decoder_;
    Printer printer_;
    Faults faults_;
    int master_ = -1, slave_ = -1;
    std::string slavePath_;
    FILE* human_ = nullptr;
    FILE* json_ = nullptr;
    FILE* paper_ = nullptr;
    int64_t start_ = NowMs();
    long seq_ = 0;
    // Pending output, sorted by due time with ties in the order they were scheduled; Pump sends
    // from the front.
    std::vector<Segment> out_;
    // In NowMs milliseconds but kept as a double, since one byte at 9600 bit/s takes about 1.04
    // ms.
    double lineFree_ = 0; // when the paced line can take the next byte
    // Set by Pump when write returned EAGAIN; the poll loop then also waits for POLLOUT on the
    // master.
    bool blocked_ = false;
    double busyS_ = 0;       // the printer is printing: replies this much later
    bool powerLoss_ = false; // the next frame is lost to a power failure
    // Save skips writing when the new text equals this, so commands that change nothing cost no
    // disk write.
    std::string saved_;      // the state last written to --state
    int lockFd_ = -1;        // held while we serve the memory of --state
};

bool Emulator::OpenPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // Any of the three setup steps failing stops the emulator before a device path is known.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        std::perror("ecfemu: pseudo-terminal");
        return false;
    }
    char name[256];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        std::perror("ecfemu: ptsname");
        return false;
    }
    slavePath_ = name;
    // Keep the device open ourselves: the drivers may open and close it as
    // often as they like without the master seeing a hang-up, and the raw
    // settings stay in place between their opens (no echo of our replies).
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        std::perror("ecfemu: open device");
        return false;
    }
    struct termios t;
    if (tcgetattr(slave_, &t) == 0) {
        // Raw mode (no echo, no line editing) on the slave side; 9600 bit/s is only a nominal
        // speed, since real pacing comes from --baud in Pump.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(slave_, TCSANOW, &t);
    }
    // Non-blocking so that Pump's write returns EAGAIN instead of stalling the loop, and reads
    // return at once when nothing is there.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    return true;
}

// Writes one event to the human log and to the JSON log, whichever are open; plan is null for
// events that got no reply, out adds the command's own error and warnings.
void Emulator::Log(const Event& ev, const Plan* plan, const std::string& note, const Outcome* out) {
    // One sequence number per logged event, shared by both logs so their lines can be matched.
    ++seq_;
    std::vector<std::string> errors = ev.errors, warnings = ev.warnings;
    if (out && !out->error.empty()) errors.push_back(out->error);
    if (out) warnings.insert(warnings.end(), out->warnings.begin(), out->warnings.end());
    double t = double(NowMs() - start_) / 1000.0;
    const char* model = ModelName(opt_.model);
    std::string name = ev.cmd ? ev.cmd->name : "";
    if (human_) {
        std::string l = std::string(model) + " #" + std::to_string(seq_) + " ";
        if (ev.type == Event::Frame) {
            l += ev.code + " " + name;
            for (const auto& f : ev.fields) {
                std::string v = f.value;
                // Long field values are cut to 57 characters plus "...", 60 in all.
                if (v.size() > 60) v = v.substr(0, 57) + "...";
                l += " " + f.name + "=\"" + Printable(v) + "\"";
            }
        } else {
            l += std::string(EventTypeName(ev.type)) + " (" + std::to_string(ev.bytes.size()) +
                 " bytes) " + Printable(ev.bytes.substr(0, 40)) +
                 (ev.bytes.size() > 40 ? "..." : "");
        }
        for (const auto& e : errors)
            l += " !! " + e;
        for (const auto& w : warnings)
            l += " ! " + w;
        if (plan) {
            l += " -> ";
            l += plan->reply.empty() ? "no reply" : ByteName(plan->reply[0]);
            if (plan->reply.size() > 1) l += " \"" + Printable(plan->reply.substr(1)) + "\"";
            if (!plan->report.empty())
                l += " + report of " + std::to_string(plan->report.size()) + " bytes";
            // std::to_string gives six decimals, so 1.5 appears as "1.50" after keeping four
            // characters.
            if (plan->delayS > 0) l += " after " + std::to_string(plan->delayS).substr(0, 4) + "s";
            for (const auto& a : plan->applied)
                l += " [fault " + a + "]";
        }
        if (!note.empty()) l += " | " + note;
        const std::vector<std::string> cond = Conditions();
        for (size_t i = 0; i < cond.size(); ++i)
            l += (i ? ", " : " [conditions: ") + cond[i] + (i + 1 == cond.size() ? "]" : "");
        std::fprintf(human_, "%s\n", l.c_str());
        std::fflush(human_);
    }
    if (json_) {
        char head[160];
        // The header holds only numbers, the model name and the event type name; every field that
        // can carry line text goes through JStr below.
        std::snprintf(head, sizeof head,
                      "{\"seq\":%ld,\"t\":%.3f,\"model\":\"%s\",\"event\":\"%s\"", seq_, t, model,
                      EventTypeName(ev.type));
        std::string j = head;
        if (!ev.code.empty()) j += ",\"code\":" + JStr(ev.code);
        if (ev.cmd) j += ",\"name\":" + JStr(name);
        j += ",\"len\":" + std::to_string(ev.bytes.size());
        if (ev.type == Event::Frame) {
            j += ",\"fields\":{";
            for (size_t i = 0; i < ev.fields.size(); ++i)
                j += (i ? "," : "") + JStr(ev.fields[i].name) + ":" + JStr(ev.fields[i].value);
            j += "},\"trailer\":\"" + Hex(ev.trailer) + "\"";
        }
        j += ",\"hex\":\"" + Hex(ev.bytes) + "\"";
        j += ",\"errors\":" + JList(errors) + ",\"warnings\":" + JList(warnings);
        if (plan) {
            j += ",\"reply\":\"" + Hex(plan->reply) + "\"";
            if (!plan->reply.empty())
                j += ",\"status\":" + std::to_string(static_cast<unsigned char>(plan->reply[0]));
            if (!plan->report.empty()) {
                j += ",\"report_len\":" + std::to_string(plan->report.size());
                // Tells whether the report still ends in ETX, which the noetx fault removes.
                j += std::string(",\"report_etx\":") +
                     (plan->report.back() == ETX ? "true" : "false");
            }
            char d[32];
            std::snprintf(d, sizeof d, ",\"delay\":%.3f", plan->delayS);
            j += d;
            j += ",\"faults\":" + JList(plan->applied);
        }
        if (!note.empty()) j += ",\"note\":" + JStr(note);
        // The conditions on (paper-low, ...): what the status command reports.
        j += ",\"conditions\":" + JList(Conditions());
        j += "}";
        std::fprintf(json_, "%s\n", j.c_str());
        std::fflush(json_);
    }
}

void Emulator::Schedule(int64_t due, const std::string& bytes, int gapMs) {
    if (bytes.empty()) return;
    // Insertion scans back from the end past later-due segments only, so equal due times keep the
    // order they were scheduled in.
    auto put = [&](int64_t at, std::string b) {
        // Stable order: after everything due at the same time or earlier.
        size_t i = out_.size();
        while (i > 0 && out_[i - 1].due > at)
            --i;
        out_.insert(out_.begin() + long(i), Segment{at, std::move(b)});
    };
    // Without trickle the bytes go out as one segment.
    if (gapMs <= 0) return put(due, bytes);
    // Trickle: each byte becomes its own segment, gapMs apart; with 20 ms, a 3-byte reply is due
    // at +0, +20 and +40.
    for (size_t i = 0; i < bytes.size(); ++i)
        put(due + int64_t(i) * gapMs, bytes.substr(i, 1));
}

void Emulator::Handle(const Event& ev) {
    // A power loss is spent on the first frame or incomplete frame only; other events before it
    // are handled as usual.
    if (powerLoss_ && (ev.type == Event::Frame || ev.type == Event::Incomplete)) {
        // The power fails while the frame comes in: nothing of it is carried
        // out and nothing answers; the printer comes back with its memory.
        powerLoss_ = false;
        std::string note = "power lost in the middle of the frame: dropped, no reply";
        if (!opt_.state.empty()) {
            // The memory is read back from the state file, so the printer returns with what was
            // last written.
            note += LoadState() ? "; memory restored from " + opt_.state
                                : "; the memory could not be read back, kept as it was";
        }
        Log(ev, nullptr, note);
        return;
    }
    if (ev.type != Event::Frame) {
        // Only complete frames reach the printer; unknown, incomplete and other events are logged
        // and get no reply.
        Log(ev, nullptr, ev.type == Event::Unknown ? "no such command: skipped" : "skipped");
        return;
    }
    std::optional<Printer> before;
    // The copy is taken only when a state file is kept; without one SaveState always succeeds, so
    // *before is never read empty.
    if (!opt_.state.empty()) before = printer_;
    Outcome o = printer_.Execute(ev);
    // The paper is held back by the printer (set_hold_paper) and collected here, so it can be
    // dropped if the save below fails.
    std::string printed = printer_.TakePaper();
    // The memory is on the disk before the reply goes out: a command the
    // driver saw accepted survives a kill. One whose memory cannot be
    // written is refused and undone, as a printer that cannot write its
    // memory refuses: a success would be a sale the printer forgets.
    std::string err;
    if (o.refused == Reason::None && !SaveState(&err)) {
        // Restoring the copy undoes every change the command made in memory.
        printer_ = *before;
        printed.clear();
        const ReasonInfo& info = Info(Reason::NotSaved);
        o.refused = Reason::NotSaved;
        o.reply.assign(1, char(info.byte));
        // The refusal keeps the command's reply length: status byte first, then spaces, so a
        // 5-byte reply becomes the refusal byte and 4 spaces.
        if (ev.cmd->reply > 1) o.reply.append(size_t(ev.cmd->reply - 1), ' ');
        o.report.clear();
        o.error = "refused with " + ByteName(info.byte) + " (" + info.name + "): " + err;
        o.note = "refused: " + std::string(info.text) + "; nothing done";
    }
    Print(printed);
    Plan p;
    p.reply = o.reply;
    p.report = o.report;
    // The busy condition sets the base delay; delay faults are added to it in Apply.
    p.delayS = busyS_;
    faults_.Apply(ev.code, &p);
    // The log line goes out before the reply: whoever reads the log after
    // the driver has returned finds the frame there.
    Log(ev, &p, o.note, &o);
    // The decoder is passed only the reply's first ev.cmd->reply bytes, so extra bytes from a long
    // fault are not included.
    decoder_.Replied(p.reply.substr(0, size_t(ev.cmd->reply)));
    // Rounded to whole milliseconds: a delay of 0.0015 s gives 2 ms.
    int64_t due = NowMs() + int64_t(std::llround(p.delayS * 1000));
    Schedule(due, p.reply, p.trickleMs);
    if (!p.report.empty()) {
        // The report starts one burst gap after the last trickled reply byte. With a 1-byte reply,
        // no trickle and the default 64:20, a 150-byte report goes out as 64, 64 and 22 bytes at
        // due+20, +40 and +60.
        int64_t at = due + int64_t(p.reply.size()) * p.trickleMs + opt_.burstGapMs;
        for (size_t i = 0; i < p.report.size(); i += size_t(opt_.burst)) {
            std::string b = p.report.substr(i, size_t(opt_.burst));
            Schedule(at, b, p.trickleMs);
            at += opt_.burstGapMs + int64_t(b.size()) * p.trickleMs;
        }
    }
}

int64_t Emulator::Pump() {
    blocked_ = false;
    // Milliseconds per byte at 10 bits a byte: 1200 bit/s gives 8.33 ms; 0 means unpaced.
    const double byteMs = opt_.baud > 0 ? 10000.0 / double(opt_.baud) : 0;
    while (!out_.empty()) {
        int64_t now = NowMs();
        Segment& s = out_.front();
        if (s.due > now) return s.due;
        size_t n = s.bytes.size();
        if (byteMs > 0) {
            // A line idle for more than a byte's time restarts from now, so a quiet spell cannot
            // be spent later as a burst.
            if (lineFree_ < double(now) - byteMs) lineFree_ = double(now);
            if (lineFree_ > double(now)) return int64_t(std::ceil(lineFree_));
            // Sends as many bytes as the line could have carried since it was free, plus one: with
            // 8.33 ms a byte and 20 ms free, 3 bytes.
            n = std::min(n, size_t((double(now) - lineFree_) / byteMs) + 1);
        }
        ssize_t w = write(master_, s.bytes.data(), n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // The device cannot take more; the segment stays queued and the poll loop waits for
            // POLLOUT.
            if (errno == EAGAIN) {
                blocked_ = true;
                return -1;
            }
            std::fprintf(stderr, "ecfemu: write: %s\n", std::strerror(errno));
            // Any other write error drops the whole front segment so the queue does not stall on
            // it.
            out_.erase(out_.begin());
            continue;
        }
        if (byteMs > 0) lineFree_ += double(w) * byteMs;
        s.bytes.erase(0, size_t(w));
        if (s.bytes.empty()) out_.erase(out_.begin());
    }
    return -1;
}

// A condition rule ("paper-out", "busy:1.5", ...) switched on or off; false
// when `rule` names no condition.
bool Emulator::Condition(const std::string& rule, bool on, std::string* err) {
    // Name and argument split at the first colon: "busy:1.5" gives "busy" and "1.5".
    std::string name = rule.substr(0, rule.find(':'));
    std::string arg = rule.find(':') == std::string::npos ? "" : rule.substr(rule.find(':') + 1);
    // A nonzero bit from ConditionByName means a printer condition such as paper-out, kept in the
    // printer's own flags.
    if (unsigned bit = ConditionByName(name)) {
        // True is still returned when the name matched but the argument is wrong; callers must
        // check err to tell the two apart.
        if (!arg.empty())
            *err = "condition " + name + " takes no argument";
        else
            printer_.SetCondition(bit, on);
    } else if (name == "busy") {
        char* end = nullptr;
        double sec = arg.empty() ? 2.0 : std::strtod(arg.c_str(), &end);
        // The argument must be a whole number of seconds in 0..3600, fractions allowed; switching
        // busy off still parses the argument but always sets the delay to 0.
        if (!arg.empty() && (*end || sec < 0 || sec > 3600))
            *err = "busy: bad number of seconds";
        else
            busyS_ = on ? sec : 0;
    } else if (name == "power-loss") {
        if (!arg.empty())
            *err = "condition power-loss takes no argument";
        else
            powerLoss_ = on;
    } else {
        return false;
    }
    return true;
}

bool Emulator::LoadState() {
    std::string text, err;
    int r = ReadWhole(opt_.state, &text, &err);
    // A zero result is taken as a printer with no memory yet; nothing is loaded and saved_ stays
    // empty.
    if (r == 0) return true; // a new printer
    if (r < 0) {
        std::fprintf(stderr, "ecfemu: state file %s cannot be read: %s\n", opt_.state.c_str(),
                     err.c_str());
        return false;
    }
    if (!printer_.Load(text, &err)) {
        std::fprintf(stderr, "ecfemu: state file %s is damaged: %s\n", opt_.state.c_str(),
                     err.c_str());
        return false;
    }
    // The --serial option wins over the serial number kept in the file.
    if (!opt_.serial.empty()) printer_.set_serial(opt_.serial);
    saved_ = text;
    return true;
}

bool Emulator::SaveState(std::string* err) {
    if (opt_.state.empty()) return true;
    std::string text = printer_.Save();
    // Unchanged memory is not rewritten, which also means a command that changed nothing can never
    // be refused for a failed save.
    if (text == saved_) return true;
    std::string why;
    if (!WriteAtomic(opt_.state, text, &why)) {
        *err = "state file " + opt_.state + " not written: " + why;
        std::fprintf(stderr, "ecfemu: %s\n", err->c_str());
        return false;
    }
    if (!opt_.serial.empty()) printer_.set_serial(opt_.serial);
    saved_ = text;
    return true;
}

void Emulator::Print(const std::string& text) {
    if (!paper_ || text.empty()) return;
    std::fputs(ToUtf8(text, opt_.codePage).c_str(), paper_);
    std::fflush(paper_);
}

// Lists the active conditions in the order Reasons() gives them, keeping only names that
// ConditionByName recognizes as condition bits.
std::vector<std::string> Emulator::Conditions() const {
    std::vector<std::string> on;
    for (const auto& i : Reasons()) {
        unsigned bit = ConditionByName(i.name);
        if (bit && (printer_.conditions() & bit)) on.push_back(i.name);
    }
    return on;
}

bool Emulator::Control(const std::string& raw) {
    std::string line = raw;
    // Trailing carriage returns and spaces are dropped, so lines sent with CRLF endings parse the
    // same.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    std::string err;
    if (cmd == "fault") {
        Fault f;
        // A condition name is tried first; only when it names none is the text parsed as a fault
        // rule. A condition with a bad argument leaves err set and adds nothing.
        if (!Condition(arg, true, &err) && ParseFault(arg, &f, &err)) faults_.Add(f);
    } else if (cmd == "clear") {
        // A bare "clear" or "clear *" turns off every condition, the busy delay, a pending power
        // loss and every fault rule.
        if (arg.empty() || arg == "*") {
            printer_.SetCondition(~0u, false);
            busyS_ = 0;
            powerLoss_ = false;
            faults_.Clear(arg);
        } else if (!Condition(arg, false, &err)) {
            // Anything that is not a condition is taken as a fault code, so "clear 23" drops the
            // rules for 23.
            faults_.Clear(arg);
        }
    } else if (cmd == "status") {
        int b;
        if (ParseByte(arg.c_str(), &b))
            printer_.set_status(b);
        else
            err = "bad status byte";
    } else if (cmd == "baud") {
        // atol gives 0 for text that is not a number, which turns pacing off rather than reporting
        // an error.
        long b = std::atol(arg.c_str());
        if (b >= 0)
            opt_.baud = b;
        else
            err = "bad bit rate";
    } else if (cmd == "ping" || cmd.empty()) {
    } else {
        err = "unknown command \"" + cmd + "\"";
    }
    // Every line gets exactly one answer, "ok" or "error: ...", flushed at once so a controlling
    // process can wait for it.
    std::printf(err.empty() ? "ok\n" : "error: %s\n", err.c_str());
    std::fflush(stdout);
    return true;
}

int Emulator::Run() {
    // Startup rules are split like the fault command on standard input: conditions first, then
    // fault rules; any bad one exits with status 2.
    for (const auto& rule : opt_.faults) {
        Fault f;
        std::string err;
        if (Condition(rule, true, &err)) {
            if (err.empty()) continue;
            std::fprintf(stderr, "ecfemu: %s\n", err.c_str());
            return 2;
        }
        if (!ParseFault(rule, &f, &err)) {
            std::fprintf(stderr, "ecfemu: %s\n", err.c_str());
            return 2;
        }
        faults_.Add(f);
    }
    // A full disk or a file size limit makes writes fail (reported where
    // they matter), not the process end.
    signal(SIGXFSZ, SIG_IGN);
    // Opens an output file in the given mode, printing the reason to standard error on failure;
    // callers return 1 when it gives null.
    auto openOut = [](const std::string& path, const char* what, const char* mode = "w") -> FILE* {
        FILE* f = std::fopen(path.c_str(), mode);
        if (!f)
            std::fprintf(stderr, "ecfemu: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
        return f;
    };
    // One printer per memory: a second one would write the same file.
    if (!opt_.state.empty()) {
        std::string err;
        // The lock is taken before any file is opened or written, and lockFd_ keeps it for the
        // rest of the run.
        if ((lockFd_ = LockFor(opt_.state, &err)) < 0) {
            std::fprintf(stderr, "ecfemu: state file %s: %s\n", opt_.state.c_str(), err.c_str());
            return 1;
        }
    }
    // With its memory kept, the printer's roll goes on where it was: a
    // receipt resumed after a restart keeps its first half.
    if (!opt_.paper.empty() &&
        !(paper_ = openOut(opt_.paper, "paper", opt_.state.empty() ? "w" : "a")))
        return 1;
    // The JSON log is always started anew, whatever --state says.
    if (!opt_.json.empty() && !(json_ = openOut(opt_.json, "json log"))) return 1;
    if (!opt_.log.empty()) {
        if (!(human_ = openOut(opt_.log, "log"))) return 1;
    } else if (!opt_.quiet) {
        // With neither --log nor --quiet, the human log goes to standard error.
        human_ = stderr;
    }
    // A state file that cannot be read stops the printer: starting afresh
    // would lose the memory it holds.
    if (!opt_.state.empty()) {
        if (!LoadState()) return 1;
        std::string err;
        // Writes the loaded or new memory back at once; a failure is already reported on standard
        // error by SaveState and does not stop the start.
        SaveState(&err);
    }
    if (!OpenPty()) return 1;

    bool linked = false;
    if (!opt_.link.empty()) {
        struct stat st;
        // An existing link at PATH is replaced, but any other kind of file there stops the start
        // untouched.
        if (lstat(opt_.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "ecfemu: %s exists and is not a symbolic link\n",
                             opt_.link.c_str());
                return 1;
            }
            unlink(opt_.link.c_str());
        }
        if (symlink(slavePath_.c_str(), opt_.link.c_str()) != 0) {
            std::fprintf(stderr, "ecfemu: link %s: %s\n", opt_.link.c_str(), std::strerror(errno));
            return 1;
        }
        linked = true;
    }

    // Created after the files and the device are set up, and before the handlers are installed, so
    // OnSignal always has a valid write end.
    if (pipe(g_sigpipe) != 0) return 1;
    fcntl(g_sigpipe[0], F_SETFL, O_NONBLOCK);
    fcntl(g_sigpipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Ignored so that writing to a closed output gives an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The device path is the first line on standard output, flushed, so a caller can read it and
    // open the device.
    std::printf("%s\n", slavePath_.c_str());
    std::fflush(stdout);
    if (human_)
        std::fprintf(human_, "ecfemu: %s printer on %s%s%s\n", ModelName(opt_.model),
                     slavePath_.c_str(), linked ? " linked as " : "",
                     linked ? opt_.link.c_str() : "");

    std::string stdinBuf;
    bool stdinOpen = opt_.stdinExit;
    std::vector<Event> events;
    for (;;) {
        // Sleep until the earliest of the next output due time and the decoder's deadline; -1 from
        // both means poll waits with no time-out.
        int64_t wake = Pump();
        int64_t d = decoder_.Deadline();
        if (d >= 0 && (wake < 0 || d < wake)) wake = d;
        int timeout = -1;
        // A wake time already passed gives a zero time-out, so poll returns at once.
        if (wake >= 0) timeout = int(std::max<int64_t>(0, wake - NowMs()));

        struct pollfd fds[3];
        int n = 0;
        fds[n++] = {master_, short(POLLIN | (blocked_ ? POLLOUT : 0)), 0};
        fds[n++] = {g_sigpipe[0], POLLIN, 0};
        if (stdinOpen) fds[n++] = {0, POLLIN, 0};
        int r = poll(fds, nfds_t(n), timeout);
        if (r < 0 && errno != EINTR) {
            std::perror("ecfemu: poll");
            break;
        }
        // A signal ends the loop before anything else in this round is read or handled.
        if (r > 0 && (fds[1].revents & POLLIN)) break;
        events.clear();
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0)
                decoder_.Feed(buf, size_t(got), NowMs(), events);
            else if (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                std::perror("ecfemu: read");
                break;
            } else if (got <= 0 && (fds[0].revents & POLLHUP)) {
                // Nobody holds the device (cannot happen while we keep it
                // open); wait instead of spinning on the hang-up.
                poll(nullptr, 0, 50);
            }
        }
        // Called every round, not only after input, so the decoder can act on its time-based
        // deadlines even when no byte has arrived.
        decoder_.Tick(NowMs(), events);
        for (const auto& ev : events)
            Handle(ev);
        if (stdinOpen && r > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[1024];
            ssize_t got = read(0, buf, sizeof buf);
            // End of standard input, or a read error, ends the emulator; this is what --stdin-exit
            // does.
            if (got <= 0) break;
            stdinBuf.append(buf, size_t(got));
            size_t nl;
            // Only complete lines are acted on; a partial line stays in stdinBuf until its newline
            // arrives.
            while ((nl = stdinBuf.find('\n')) != std::string::npos) {
                Control(stdinBuf.substr(0, nl));
                stdinBuf.erase(0, nl + 1);
            }
        }
    }

    if (linked) {
        char target[512];
        ssize_t l = readlink(opt_.link.c_str(), target, sizeof target - 1);
        // The link is removed only if it still points at this device, so a link another process
        // has since replaced is left alone.
        if (l > 0 && std::string(target, size_t(l)) == slavePath_) unlink(opt_.link.c_str());
    }
    if (paper_) std::fclose(paper_);
    if (json_) std::fclose(json_);
    if (human_ && human_ != stderr) std::fclose(human_);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value from the next argument, or exits with status 2 when it is the
        // last one.
        auto need = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ecfemu: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto bad = [&](const char* v) {
            std::fprintf(stderr, "ecfemu: bad value for %s: %s\n", a.c_str(), v);
            std::exit(2);
        };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("ecfemu %s\n", ECF_VERSION);
            return 0;
        } else if (a == "--model") {
            const char* v = need();
            if (!ParseModel(v, &o.model)) bad(v);
        } else if (a == "--link")
            o.link = need();
        else if (a == "--paper")
            o.paper = need();
        else if (a == "--log")
            o.log = need();
        else if (a == "--json")
            o.json = need();
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--lenient")
            o.lenient = true;
        else if (a == "--blank")
            o.blank = true;
        else if (a == "--serial") {
            o.serial = need();
        } else if (a == "--codepage") {
            const char* v = need();
            if (!ParseCodePage(v, &o.codePage)) bad(v);
        } else if (a == "--state")
            o.state = need();
        else if (a == "--stdin-exit")
            o.stdinExit = true;
        else if (a == "--status") {
            const char* v = need();
            if (!ParseByte(v, &o.status)) bad(v);
        } else if (a == "--error-status") {
            const char* v = need();
            if (!ParseByte(v, &o.errorStatus)) bad(v);
        } else if (a == "--fault")
            o.faults.push_back(need());
        else if (a == "--baud") {
            const char* v = need();
            // A rate of 0 or text that is not a number is refused here; the baud command on
            // standard input accepts 0 to turn pacing off.
            o.baud = std::atol(v);
            if (o.baud <= 0) bad(v);
        } else if (a == "--idle-ms") {
            const char* v = need();
            if ((o.idleMs = std::atoi(v)) <= 0) bad(v);
        } else if (a == "--form-pause-ms") {
            const char* v = need();
            if ((o.formPauseMs = std::atoi(v)) <= 0) bad(v);
        } else if (a == "--burst") {
            const char* v = need();
            // "128" sets only the burst size and keeps the 20 ms gap; "128:5" sets both.
            if (std::sscanf(v, "%d:%d", &o.burst, &o.burstGapMs) < 1 || o.burst <= 0 ||
                o.burstGapMs < 0)
                bad(v);
        } else {
            std::fprintf(stderr, "ecfemu: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Set before the Emulator runs, since every JStr call made while logging reads it.
    g_codePage = o.codePage;
    Emulator emu(o);
    return emu.Run();
}
