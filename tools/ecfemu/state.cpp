// The printer's memory as a text file: one record a line, texts in hex (they
// may hold any byte), and a checksum line at the end so that a damaged file
// is told from a good one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "printer.h"

namespace ecfemu {

namespace {

// The first word of the header line Load requires; together with kVersion and the model name it
// makes a header of exactly three words.
const char* kMagic = "ecfemu-state";
// Load refuses any other number outright, so a file written with a different version is rejected
// whole rather than read in part.
const int kVersion = 1;

// Hash behind the checksum line: each byte is xored into the 64-bit value, which is then
// multiplied by the odd constant, wrapping modulo 2^64.
uint64_t Fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// "x" then the bytes in hex: an empty text is still one word.
std::string Word(const std::string& s) {
    return "x" + Hex(s);
}

bool Unword(const std::string& w, std::string* out) {
    // A word must be the x plus whole pairs of hex digits, so its size is odd: "x" alone decodes
    // to an empty text, and "x4" is refused.
    if (w.empty() || w[0] != 'x' || w.size() % 2 != 1) return false;
    out->clear();
    for (size_t i = 1; i < w.size(); i += 2) {
        char b[3] = {w[i], w[i + 1], 0};
        char* end = nullptr;
        // Each pair is read on its own from a terminated three-byte buffer. If the second
        // character is not a hex digit, end stops short and the word is refused. For example,
        // "x4142" yields the two bytes 0x41 and 0x42.
        long v = std::strtol(b, &end, 16);
        if (*end) return false;
        out->push_back(char(v));
    }
    return true;
}

bool Int(const std::string& w, int64_t* out) {
    if (w.empty()) return false;
    // errno is cleared first because strtoll only sets it on failure; an out-of-range value
    // (ERANGE) is then refused rather than clamped.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(w.c_str(), &end, 10);
    // Trailing characters such as "12a" are refused. The empty check above matters because strtoll
    // consumes nothing from "", which would leave *end at the terminator and give 0.
    if (*end || errno) return false;
    *out = v;
    return true;
}

} // namespace

std::string Printer::Save() const {
    std::ostringstream o;
    o << kMagic << " " << kVersion << " " << ModelName(model_) << "\n";
    // n writes a number in decimal, and bools pass through it as 0 or 1. t writes a key and its
    // text as one hex word, so no byte in a text can split the line or add a field.
    auto n = [&](const char* k, int64_t v) { o << k << " " << v << "\n"; };
    auto t = [&](const char* k, const std::string& v) { o << k << " " << Word(v) << "\n"; };
    n("doc", int(doc_));
    n("reading", static_cast<unsigned char>(readingType_));
    n("adjust", adjust_);
    n("paid", paid_);
    n("totalShown", totalShown_);
    n("lastTotal", lastTotal_);
    n("lastChange", lastChange_);
    n("lastCancelled", lastCancelled_);
    n("zDay", zDay_);
    n("coo", coo_);
    n("crz", crz_);
    n("xCount", xCount_);
    n("gt", gt_);
    n("dayGross", dayGross_);
    n("dayCancel", dayCancel_);
    n("dayDiscount", dayDiscount_);
    n("daySurcharge", daySurcharge_);
    // time_t is widened to int64_t so that it prints as a plain decimal number, which Int reads
    // back.
    n("clockOffset", int64_t(clockOffset_));
    for (int i = 0; i < 3; ++i)
        t(("cliche" + std::to_string(i)).c_str(), cliche_[i]);
    t("loja", loja_);
    t("seq", seq_);
    t("cgc", cgc_);
    t("ie", ie_);
    t("simbolo", simbolo_);
    t("moedaSing", moedaSing_);
    t("moedaPlur", moedaPlur_);
    t("promo", promo_);
    t("serial", serial_);
    t("form", form_);
    // rates_ is a map, so rates come out in key order; Load puts them back into a map, where that
    // order carries no meaning.
    for (const auto& r : rates_)
        o << "rate " << Word(r.first) << " " << Word(r.second) << "\n";
    for (const auto& b : buyer_)
        t("buyer", b);
    // Reductions and items are written in vector order, and Load appends them in file order, so
    // their order survives a Save/Load round trip.
    for (const auto& z : history_)
        o << "z " << z.crz << " " << int64_t(z.when) << " " << z.coo << " " << z.gross << " "
          << z.gt << "\n";
    for (const auto& it : items_)
        o << "item " << it.n << " " << it.qty << " " << it.price << " " << it.total << " "
          << it.discount << " " << int(it.cancelled) << " " << Word(it.codigo) << " "
          << Word(it.descr) << " " << Word(it.st) << " " << Word(it.un) << "\n";
    // The checksum covers every byte before it, header included. %016llx zero-pads to 16 digits,
    // so Load can rebuild the identical line and compare it exactly.
    std::string body = o.str();
    char sum[40];
    std::snprintf(sum, sizeof sum, "sum %016llx\n", static_cast<unsigned long long>(Fnv(body)));
    return body + sum;
}

bool Printer::Load(const std::string& text, std::string* err) {
    auto bad = [&](const std::string& why) {
        *err = why;
        return false;
    };
    // rfind takes the last "sum ", which must begin a line; a file cut off before its checksum
    // line fails here.
    size_t sumAt = text.rfind("sum ");
    if (sumAt == std::string::npos || (sumAt > 0 && text[sumAt - 1] != '\n'))
        return bad("no checksum line (the file is cut short or not a state file)");
    char want[40];
    std::snprintf(want, sizeof want, "sum %016llx\n",
                  static_cast<unsigned long long>(Fnv(text.substr(0, sumAt))));
    // The rest of the text must equal the rebuilt line exactly, trailing newline included, so any
    // extra bytes after it also count as damage.
    if (text.compare(sumAt, std::string::npos, want) != 0)
        return bad("checksum mismatch (the file is damaged)");

    // Records are applied to a copy, so failing at any line leaves this printer untouched. Fields
    // the file does not hold (paper, held lines, conditions, status, lenient) carry over, as do
    // scalars the file omits. The four lists are emptied because their records append.
    Printer p = *this;
    p.items_.clear();
    p.history_.clear();
    p.rates_.clear();
    p.buyer_.clear();
    std::istringstream in(text.substr(0, sumAt));
    std::string line;
    int lineNo = 0;
    bool head = false;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream ls(line);
        std::vector<std::string> w;
        for (std::string x; ls >> x;)
            w.push_back(x);
        auto where = [&] { return "line " + std::to_string(lineNo) + ": "; };
        if (!head) {
            if (w.size() != 3 || w[0] != kMagic) return bad("not an ecfemu state file");
            if (w[1] != std::to_string(kVersion)) return bad("state file version " + w[1]);
            // A file saved for the other model is refused instead of being loaded into this one.
            if (w[2] != ModelName(model_))
                return bad("the state of a " + w[2] + " printer, not " + ModelName(model_));
            head = true;
            continue;
        }
        // Save never writes a blank line, so a blank line between header and checksum is refused.
        if (w.empty()) return bad(where() + "empty");
        const std::string& k = w[0];
        std::vector<int64_t> num;
        std::vector<std::string> txt;
        // Records: numbers first, then texts.
        auto shape = [&](size_t nums, size_t texts) {
            if (w.size() != 1 + nums + texts) return false;
            num.resize(nums);
            txt.resize(texts);
            for (size_t i = 0; i < nums; ++i)
                if (!Int(w[1 + i], &num[i])) return false;
            for (size_t i = 0; i < texts; ++i)
                if (!Unword(w[1 + nums + i], &txt[i])) return false;
            return true;
        };
        // Records copied straight into a field with no range check; each entry has either a number
        // or a text.
        struct {
            const char* key;
            int64_t* n;
            std::string* s;
        } simple[] = {{"adjust", &p.adjust_, nullptr},
                      {"paid", &p.paid_, nullptr},
                      {"lastTotal", &p.lastTotal_, nullptr},
                      {"lastChange", &p.lastChange_, nullptr},
                      {"gt", &p.gt_, nullptr},
                      {"dayGross", &p.dayGross_, nullptr},
                      {"dayCancel", &p.dayCancel_, nullptr},
                      {"dayDiscount", &p.dayDiscount_, nullptr},
                      {"daySurcharge", &p.daySurcharge_, nullptr},
                      {"cliche0", nullptr, &p.cliche_[0]},
                      {"cliche1", nullptr, &p.cliche_[1]},
                      {"cliche2", nullptr, &p.cliche_[2]},
                      {"loja", nullptr, &p.loja_},
                      {"seq", nullptr, &p.seq_},
                      {"cgc", nullptr, &p.cgc_},
                      {"ie", nullptr, &p.ie_},
                      {"simbolo", nullptr, &p.simbolo_},
                      {"moedaSing", nullptr, &p.moedaSing_},
                      {"moedaPlur", nullptr, &p.moedaPlur_},
                      {"promo", nullptr, &p.promo_},
                      {"serial", nullptr, &p.serial_},
                      {"form", nullptr, &p.form_}};
        bool done = false;
        // When a key repeats in the file, the later line overwrites the earlier one; the same
        // holds for the scalar records below.
        for (const auto& s : simple) {
            if (k != s.key) continue;
            if (!shape(s.n ? 1 : 0, s.s ? 1 : 0)) return bad(where() + "bad " + k);
            if (s.n) *s.n = num[0];
            if (s.s) *s.s = txt[0];
            done = true;
        }
        if (done) continue;
        // One number that lies within lo..hi inclusive.
        auto small = [&](int64_t lo, int64_t hi) {
            return shape(1, 0) && num[0] >= lo && num[0] <= hi;
        };
        if (k == "doc") {
            if (!small(0, 3)) return bad(where() + "bad doc");
            // 0 to 3 covers the four Doc values None, Fiscal, NonFiscal and Reading in their
            // declared order.
            p.doc_ = Doc(num[0]);
        } else if (k == "reading") {
            if (!small(0, 255)) return bad(where() + "bad reading");
            p.readingType_ = char(num[0]);
        } else if (k == "totalShown" || k == "lastCancelled") {
            if (!small(0, 1)) return bad(where() + "bad " + k);
            (k == "totalShown" ? p.totalShown_ : p.lastCancelled_) = num[0] != 0;
        } else if (k == "zDay" || k == "clockOffset") {
            if (!shape(1, 0)) return bad(where() + "bad " + k);
            if (k == "zDay")
                p.zDay_ = long(num[0]);
            else
                p.clockOffset_ = time_t(num[0]);
        } else if (k == "coo" || k == "crz" || k == "xCount") {
            // The upper bound keeps these counters within int range before the cast.
            if (!small(0, 999999999)) return bad(where() + "bad " + k);
            (k == "coo" ? p.coo_ : k == "crz" ? p.crz_ : p.xCount_) = int(num[0]);
        } else if (k == "rate") {
            if (!shape(0, 2)) return bad(where() + "bad rate");
            // A repeated rate code keeps the last text given for it.
            p.rates_[txt[0]] = txt[1];
        } else if (k == "buyer") {
            if (!shape(0, 1)) return bad(where() + "bad buyer");
            p.buyer_.push_back(txt[0]);
        } else if (k == "z") {
            if (!shape(5, 0)) return bad(where() + "bad reduction");
            // The fields are crz, when, coo, gross and gt, in the order Save writes them.
            p.history_.push_back({int(num[0]), time_t(num[1]), int(num[2]), num[3], num[4]});
        } else if (k == "item") {
            // The six numbers are n, qty, price, total, discount and the cancelled flag (0 or 1).
            // Item's member order puts the four texts before qty, hence the reordering.
            if (!shape(6, 4) || num[5] < 0 || num[5] > 1) return bad(where() + "bad item");
            p.items_.push_back(Item{int(num[0]), txt[0], txt[1], txt[2], txt[3], num[1], num[2],
                                    num[3], num[4], num[5] != 0});
        } else {
            // An unknown key fails the whole load instead of being skipped.
            return bad(where() + "unknown record \"" + Printable(k) + "\"");
        }
    }
    // A text holding only a checksum line has no header and is refused here.
    if (!head) return bad("empty");
    *this = p;
    return true;
}

bool WriteAtomic(const std::string& path, const std::string& data, std::string* err) {
    // A temporary file beside the target, flushed to the disk, then renamed
    // over it: a reader (or a restart after a kill) finds the old file or the
    // new one, never a part. The temporary file is a new one of our own
    // (never a file or link planted under a known name), readable by its
    // owner only, as the file it replaces: it holds a shop's sales.
    std::string tmp = path + ".tmp.XXXXXX";
    auto fail = [&](const char* what) {
        *err = std::string(what) + " " + tmp + ": " + std::strerror(errno);
        return false;
    };
    // mkostemp replaces the six X in tmp with unique characters and creates the file exclusively,
    // so tmp then names the actual temporary file; O_CLOEXEC keeps the descriptor from crossing an
    // exec.
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return fail("create");
    // drop keeps errno across close and unlink, so the message reports the failure that happened
    // and not a later one.
    auto drop = [&](const char* what) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = e;
        return fail(what);
    };
    if (fchmod(fd, 0600) != 0) return drop("chmod");
    size_t done = 0;
    // write may take fewer bytes than asked for, so the loop resumes at done and retries EINTR. A
    // write of 0 bytes is reported as ENOSPC, which gives a reason and ends the loop.
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return drop("write");
        }
        done += size_t(w);
    }
    // Flushed before the rename, so the new contents are on the disk before the name points at
    // them.
    if (fsync(fd) != 0) return drop("fsync");
    // The descriptor is gone even when close fails, so drop (which closes again) is not used here.
    if (close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return fail("close");
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return fail("rename");
    }
    // The rename itself lasts once the directory is on the disk too.
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    // For "/state" the prefix is empty, so the root is used. A bare "state" uses ".", and
    // "a/b/state" gives "a/b".
    if (dir.empty()) dir = "/";
    // The directory flush is best effort: if open or fsync fails, the write still counts as done.
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return true;
}

int LockFor(const std::string& path, std::string* err) {
    // The state file itself is replaced on every write, so the lock is held
    // on a companion file that stays: one printer per memory.
    std::string lock = path + ".lock";
    // O_NOFOLLOW refuses a symbolic link at the lock name. The file is created on first use and
    // never removed.
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = "cannot open " + lock + ": " + std::strerror(errno);
        return -1;
    }
    // LOCK_NB fails at once instead of waiting. The lock lasts only while the returned descriptor
    // stays open, so the caller must keep it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        *err = e == EWOULDBLOCK ? "in use by another ecfemu (" + lock + " is locked)"
                                : "cannot lock " + lock + ": " + std::strerror(e);
        return -1;
    }
    return fd;
}

int ReadWhole(const std::string& path, std::string* out, std::string* err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = std::strerror(errno);
        // err is filled even for the 0 (no such file) result, where a caller can ignore it.
        return errno == ENOENT ? 0 : -1;
    }
    out->clear();
    char buf[8192];
    // Reads 8 KiB at a time until read returns 0, retrying EINTR; an empty file gives 1 with an
    // empty out.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = std::strerror(errno);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return 1;
}

} // namespace ecfemu
