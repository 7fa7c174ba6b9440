/*
 * Keeps a SQLite journal of receipts, events, printer records and per-printer document notes, with
 * two sibling files beside it: a witness holding the journal's id and generation, and a lock file
 * a serving process holds. Open builds the schema, gives a new database an id and generation 0 in
 * the meta table, and in serve mode refuses a journal that is empty, missing, foreign or older
 * than its witness. Methods that touch the database take mu_ and run prepared statements through
 * Stmt; Finish with a printer record, PutPrinter and Amend group their writes in BEGIN IMMEDIATE
 * transactions. Each printer-record write raises the generation, and the witness is rewritten only
 * after that commit. Lost checks that the file on disk is still the one opened, and HoldServing
 * and Served use an flock on the lock file (POSIX only).
 */
#include "journal.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <sqlite3.h>

namespace ecfd {

// The returned text is what the state column stores; ParseState and the literal state lists in
// Unsettled, Recent and Prune match these exact strings, so renaming one leaves rows already
// written unreadable as that state.
const char* StateName(RState s) {
    switch (s) {
    case RState::Received:
        return "received";
    case RState::Closing:
        return "closing";
    case RState::Printed:
        return "printed";
    case RState::NotPrinted:
        return "not-printed";
    case RState::Attention:
        return "attention";
    case RState::Cancelling:
        return "cancelling";
    case RState::Cancelled:
        return "cancelled";
    }
    // Reached only for a value outside the enum; ParseState reads "?" back as Attention.
    return "?";
}

// Only Received and Closing are still in flight, so Cancelling counts as final here even though
// Unsettled still returns it.
bool IsFinal(RState s) {
    return s != RState::Received && s != RState::Closing;
}

// Folds the stored states into the names a client sees: Received and Closing give "pending",
// Cancelling gives "not-printed", the rest their own name; Recent filters by the same mapping.
const char* ApiState(RState s) {
    if (!IsFinal(s)) return "pending";
    return s == RState::Cancelling ? "not-printed" : StateName(s);
}

// Text matching no known state, as from a damaged row, reads as Attention, so it is never taken
// for a pending or settled receipt.
static RState ParseState(const std::string& s) {
    for (RState r : {RState::Received, RState::Closing, RState::Printed, RState::NotPrinted,
                     RState::Attention, RState::Cancelling, RState::Cancelled})
        if (s == StateName(r)) return r;
    return RState::Attention;
}

// UTC to whole seconds; the milliseconds are dropped by the integer division, so 1000 and 1999
// give the same string.
std::string IsoTime(int64_t ms) {
    time_t t = time_t(ms / 1000);
    struct tm tm;
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

// Wall-clock milliseconds since the Unix epoch, used for created, updated and event times and to
// seed new journal ids.
int64_t Journal::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Journal::~Journal() {
    Close();
}

// A second call finds db_ null and servingFd_ at -1 and does nothing more; closing the descriptor
// releases the serving flock.
void Journal::Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
#if !defined(_WIN32)
    if (servingFd_ >= 0) ::close(servingFd_);
#endif
    servingFd_ = -1;
}

// Runs SQL that returns no rows, possibly several statements; SQLite's message is copied to err
// only when err is given, and the message buffer is freed either way.
bool Journal::Exec(const char* sql, std::string* err) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        if (err) *err = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

namespace {
// Prepares on construction and finalizes on destruction; a failed prepare leaves s null, which
// GetPrinter, GetDocument, Events, ReadRows and Figures test before stepping.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    void Text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as std::to_string
        // results or StateName text may end before the statement is stepped.
        sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    void Int(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    // Uses the byte count rather than stopping at a NUL, and a NULL column gives an empty string.
    std::string Col(int i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, i)))
                 : std::string();
    }
};
// The order here is the column index ReadRows reads by (0 key through 13 updated); adding a column
// means changing both.
const char* kCols = "key, task, printer, hash, state, total_cents, registers, settled_from,"
                    " receipt_number, status, response, outcome, created, updated";
} // namespace

namespace {

// Identifies the file on disk; dev and ino stay 0 on Windows, so there Lost can only notice a
// deleted or emptied file.
struct FileId {
    bool exists = false;
    int64_t size = 0;
    uint64_t dev = 0, ino = 0;
};

// A stat failure, as for a missing file, returns exists=false with size 0.
FileId Identify(const std::string& path) {
    FileId f;
#if defined(_WIN32)
    struct _stat64 st;
    if (_stat64(path.c_str(), &st) != 0) return f;
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.dev = uint64_t(st.st_dev);
    f.ino = uint64_t(st.st_ino);
#endif
    f.exists = true;
    f.size = int64_t(st.st_size);
    return f;
}

std::string NewJournalId() {
    std::random_device rd;
    // The shift binds before the xors, so two random_device draws fill both halves of the seed and
    // the clock is mixed in.
    std::mt19937_64 rng(uint64_t(rd()) << 32 ^ rd() ^ uint64_t(Journal::NowMs()));
    char b[40];
    // Each half is zero-padded to 16 hex digits, so an id is always 32 characters.
    std::snprintf(b, sizeof b, "%016llx%016llx", (unsigned long long)rng(),
                  (unsigned long long)rng());
    return b;
}

// The witness: "<id> <generation>\n".
bool ReadWitness(const std::string& path, std::string* id, int64_t* generation) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text;
    std::getline(in, text);
    std::istringstream ss(text);
    // g stays -1 when no number follows the id, so a witness with a missing or negative generation
    // reads as absent.
    long long g = -1;
    ss >> *id >> g;
    *generation = g;
    return !id->empty() && g >= 0;
}

} // namespace

// Puts the witness in the same directory under a dot-prefixed name, splitting on either separator:
// "data/journal.db" gives "data/.ecfd-witness-journal.db".
std::string Journal::WitnessPath(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + ".ecfd-witness-" + base;
}

// Returns 1 with value set when the row exists, 0 when it does not, and -1 on a SQLite error;
// value is untouched unless 1 is returned.
int Journal::Meta(const char* name, std::string* value) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE name=?", -1, &st, nullptr) !=
        SQLITE_OK)
        return -1;
    // SQLITE_STATIC is enough because name outlives the statement, which is finalized before
    // returning.
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    int rc = sqlite3_step(st), found = rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
    if (found == 1) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        *value = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return found;
}

bool Journal::Open(const std::string& path, std::string* err, OpenMode mode) {
    // Only a serving journal is held to its mark (a plain one is a tool's
    // or a test's; adopting and inspecting take it as it is).
    const bool check = mode == OpenMode::Serve;
    std::lock_guard<std::mutex> l(mu_);
    // The file and witness are examined before SQLite opens it, because opening with CREATE turns
    // a missing path into a fresh database and an empty file into a new schema, either of which
    // would hide the lost receipts behind a new id.
    const FileId before = Identify(path);
    std::string wid;
    int64_t wgen = -1;
    const bool witnessed = ReadWitness(WitnessPath(path), &wid, &wgen);
    const std::string adoptHint =
        "; if this journal is the one to keep, a person says so with `ecfd journal adopt` "
        "(receipts it has lost may then print again)";
    // err must be non-null here, since every refusal writes through it.
    if (check && before.exists && before.size == 0) {
        *err = "the journal is an empty file: its receipts are lost" + adoptHint;
        return false;
    }
    if (check && !before.exists && witnessed) {
        *err =
            "the journal is missing, but one was kept here (" + WitnessPath(path) + ")" + adoptHint;
        return false;
    }
    // FULLMUTEX lets SQLite serialize use of the one handle as well; on failure SQLite may still
    // return a handle, which is closed so db_ ends null.
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *err = db_ ? sqlite3_errmsg(db_) : "cannot open";
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    // WAL with FULL: every commit is on the disk (the WAL synced) before the
    // call returns, so a row written before a command survives a power cut.
    bool ok =
        Exec("PRAGMA journal_mode=WAL;", err) && Exec("PRAGMA synchronous=FULL;", err) &&
        Exec("CREATE TABLE IF NOT EXISTS receipts ("
             " key TEXT PRIMARY KEY, task TEXT UNIQUE NOT NULL, printer TEXT NOT NULL,"
             " hash TEXT NOT NULL, state TEXT NOT NULL, total_cents INTEGER NOT NULL,"
             " registers TEXT NOT NULL DEFAULT '', settled_from TEXT NOT NULL DEFAULT '',"
             " receipt_number INTEGER NOT NULL DEFAULT -1, status INTEGER NOT NULL DEFAULT 0,"
             " response TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT '',"
             " created INTEGER NOT NULL, updated INTEGER NOT NULL);"
             "CREATE INDEX IF NOT EXISTS receipts_state ON receipts(printer, state);"
             "CREATE INDEX IF NOT EXISTS receipts_created ON receipts(created);"
             "CREATE INDEX IF NOT EXISTS receipts_number ON receipts(printer, receipt_number);"
             "CREATE TABLE IF NOT EXISTS events ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT, printer TEXT NOT NULL, kind TEXT NOT NULL,"
             " key TEXT NOT NULL DEFAULT '', by TEXT NOT NULL DEFAULT '',"
             " note TEXT NOT NULL DEFAULT '', detail TEXT NOT NULL DEFAULT '',"
             " at INTEGER NOT NULL);"
             "CREATE INDEX IF NOT EXISTS events_printer ON events(printer, kind);"
             "CREATE TABLE IF NOT EXISTS printers ("
             " id TEXT PRIMARY KEY, identity TEXT NOT NULL DEFAULT '',"
             " registers TEXT NOT NULL DEFAULT '', attention TEXT NOT NULL DEFAULT '',"
             " updated INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS documents ("
             " printer TEXT PRIMARY KEY, what TEXT NOT NULL, counter INTEGER NOT NULL,"
             " close TEXT NOT NULL, at INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
             err);
    // The journal's id and generation; a journal whose own record cannot be
    // read (a damaged page) still opens, its reads failing as they come, but
    // it is not compared with its mark nor marks anything.
    std::string gen;
    // 0 means a new database: it gets a fresh id and generation 0 in one insert. -1 means the meta
    // row could not be read, and the journal opens without an id.
    const int hasId = ok ? Meta("id", &id_) : -1;
    if (ok && hasId == 0) {
        id_ = NewJournalId();
        Stmt st(db_, "INSERT INTO meta (name, value) VALUES ('id', ?), ('generation', '0')");
        st.Text(1, id_);
        ok = sqlite3_step(st.s) == SQLITE_DONE;
        if (!ok) *err = sqlite3_errmsg(db_);
    }
    // Without both records readable, id_ is cleared and generation_ is 0, which also keeps
    // witness_ false below so a damaged journal never overwrites a good witness.
    const bool known = ok && hasId >= 0 && Meta("generation", &gen) == 1;
    if (!known) id_.clear();
    generation_ = known ? std::atoll(gen.c_str()) : 0;
    // A different id means another journal sits at this path; a lower generation means an older
    // copy, e.g. a witness "abc 7" against generation 5 is refused while 7 or more passes. With no
    // witness yet, a serving open passes and writes the first one.
    if (ok && mode == OpenMode::Serve && known && witnessed && wid != id_) {
        *err = "the journal is not the one kept here (it is " + id_ + ", " + WitnessPath(path) +
               " says " + wid + ")" + adoptHint;
        ok = false;
    } else if (ok && mode == OpenMode::Serve && known && witnessed && generation_ < wgen) {
        *err = "the journal is older than the one kept here (generation " +
               std::to_string(generation_) + ", last kept " + std::to_string(wgen) + ")" +
               adoptHint;
        ok = false;
    }
    if (!ok) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // The identity is taken after opening, since the file may have only just been created, and
    // Lost compares against it later.
    path_ = path;
    const FileId now = Identify(path);
    dev_ = now.dev;
    ino_ = now.ino;
    // Adopt skips the refusals above but still writes the witness, which is how a person's
    // adoption makes the next serving open accept this journal.
    witness_ = known && (mode == OpenMode::Serve || mode == OpenMode::Adopt);
    // Runs under mu_, taken at the top of Open.
    WriteWitnessLocked();
    return true;
}

// The caller holds mu_. Any failure to write the temporary file returns quietly, leaving the
// previous witness as it was.
void Journal::WriteWitnessLocked() {
    if (!witness_) return;
    // Written after the journal's commit, so that it is never ahead of it;
    // replaced whole (a crash leaves the old one or the new one).
    const std::string w = WitnessPath(path_), tmp = w + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << id_ << ' ' << generation_ << '\n';
        if (!out.flush()) return;
    }
#if defined(_WIN32)
    // std::rename does not replace an existing file on Windows, so the old witness is removed
    // first.
    std::remove(w.c_str());
#endif
    std::rename(tmp.c_str(), w.c_str());
}

// Returns an empty string while the file on disk is still the one Open saw, otherwise a reason; a
// delete followed by re-creation shows as replaced through a changed device or inode.
std::string Journal::Lost() {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) return "the journal is not open";
    const FileId f = Identify(path_);
    if (!f.exists) return "the journal file " + path_ + " was deleted";
    if (f.size == 0) return "the journal file " + path_ + " was emptied";
    if (f.dev != dev_ || f.ino != ino_) return "the journal file " + path_ + " was replaced";
    return std::string();
}

// created and updated get the same timestamp and the remaining columns their defaults
// (receipt_number -1, status 0); a repeated key or task fails the primary key or UNIQUE constraint
// and the message goes to err.
bool Journal::Insert(const Row& r, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    Stmt st(db_, "INSERT INTO receipts (key, task, printer, hash, state, total_cents, created,"
                 " updated, registers) VALUES (?,?,?,?,?,?,?,?,?)");
    st.Text(1, r.key);
    st.Text(2, r.task);
    st.Text(3, r.printer);
    st.Text(4, r.hash);
    st.Text(5, StateName(r.state));
    st.Int(6, r.totalCents);
    int64_t now = NowMs();
    st.Int(7, now);
    st.Int(8, now);
    st.Text(9, r.registers);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        *err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Journal::MarkClosing(const std::string& key, const std::string& registers, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    Stmt st(db_, "UPDATE receipts SET state='closing', registers=?, updated=? WHERE key=?");
    st.Text(1, registers);
    st.Int(2, NowMs());
    st.Text(3, key);
    // Exactly one row must change, so an unknown key returns false as well.
    if (sqlite3_step(st.s) != SQLITE_DONE || sqlite3_changes(db_) != 1) {
        *err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// With a printer record, the receipt update, the printer upsert and the generation increment
// commit together and the witness follows; without one, the update autocommits alone and the
// witness is not touched.
bool Journal::Finish(const std::string& key, RState s, int64_t receiptNumber, int status,
                     const std::string& response, const std::string& outcome,
                     const std::string& settledFrom, std::string* err,
                     const PrinterRecord* printer) {
    std::lock_guard<std::mutex> l(mu_);
    if (printer && !Exec("BEGIN IMMEDIATE;", err)) return false;
    auto fail = [&] {
        *err = sqlite3_errmsg(db_);
        if (printer) Exec("ROLLBACK;", nullptr);
        return false;
    };
    {
        Stmt st(db_,
                "UPDATE receipts SET state=?, receipt_number=?, status=?, response=?, outcome=?,"
                " settled_from=?, updated=? WHERE key=?");
        st.Text(1, StateName(s));
        st.Int(2, receiptNumber);
        st.Int(3, status);
        st.Text(4, response);
        st.Text(5, outcome);
        st.Text(6, settledFrom);
        st.Int(7, NowMs());
        st.Text(8, key);
        // For an unknown key no row changes, so fail() runs and rolls back when a transaction was
        // opened.
        if (sqlite3_step(st.s) != SQLITE_DONE || sqlite3_changes(db_) != 1) return fail();
    }
    if (!printer) return true;
    if (!PutPrinterLocked(*printer, err)) {
        Exec("ROLLBACK;", nullptr);
        return false;
    }
    if (!Exec("COMMIT;", err)) return fail();
    WriteWitnessLocked();
    return true;
}

// Needs mu_ held and a transaction open. Upserts the printer by id and raises the stored
// generation through an integer cast, e.g. '7' becomes '8'; generation_ follows only when both
// steps succeed.
bool Journal::PutPrinterLocked(const PrinterRecord& r, std::string* err) {
    Stmt st(db_, "INSERT INTO printers (id, identity, registers, attention, updated)"
                 " VALUES (?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET identity=excluded.identity,"
                 " registers=excluded.registers, attention=excluded.attention,"
                 " updated=excluded.updated");
    st.Text(1, r.id);
    st.Text(2, r.identity);
    st.Text(3, r.registers);
    st.Text(4, r.attention);
    st.Int(5, NowMs());
    Stmt g(db_, "UPDATE meta SET value=CAST(CAST(value AS INTEGER) + 1 AS TEXT)"
                " WHERE name='generation'");
    // If the upsert fails, the generation update is never stepped.
    if (sqlite3_step(st.s) != SQLITE_DONE || sqlite3_step(g.s) != SQLITE_DONE) {
        *err = sqlite3_errmsg(db_);
        return false;
    }
    ++generation_;
    return true;
}

// The witness is rewritten only after COMMIT succeeds, so it never names a generation the file
// lacks.
bool Journal::PutPrinter(const PrinterRecord& r, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) {
        *err = "the journal is not open";
        return false;
    }
    if (!Exec("BEGIN IMMEDIATE;", err)) return false;
    if (!PutPrinterLocked(r, err) || !Exec("COMMIT;", err)) {
        --generation_;
        Exec("ROLLBACK;", nullptr);
        return false;
    }
    WriteWitnessLocked();
    return true;
}

// Three outcomes: true when found (failed false), false with failed false when no row exists, and
// false with failed true when the journal is closed or SQLite fails; failed starts true so each
// early return reports failure.
bool Journal::GetPrinter(const std::string& id, PrinterRecord* r, bool* failed) {
    std::lock_guard<std::mutex> l(mu_);
    if (failed) *failed = true;
    if (!db_) return false;
    Stmt st(db_, "SELECT identity, registers, attention, updated FROM printers WHERE id=?");
    if (!st.s) return false;
    st.Text(1, id);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        r->id = id;
        r->identity = st.Col(0);
        r->registers = st.Col(1);
        r->attention = st.Col(2);
        r->updated = sqlite3_column_int64(st.s, 3);
        if (failed) *failed = false;
        return true;
    }
    if (failed) *failed = rc != SQLITE_DONE;
    return false;
}

namespace {
// Takes no lock itself: AddEvent and Amend call it while holding mu_, Amend inside its
// transaction. An at of 0 means now.
bool InsertEvent(sqlite3* db, const Event& e, std::string* err) {
    Stmt st(db, "INSERT INTO events (printer, kind, key, by, note, detail, at)"
                " VALUES (?,?,?,?,?,?,?)");
    st.Text(1, e.printer);
    st.Text(2, e.kind);
    st.Text(3, e.key);
    st.Text(4, e.by);
    st.Text(5, e.note);
    st.Text(6, e.detail);
    st.Int(7, e.at ? e.at : Journal::NowMs());
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        *err = sqlite3_errmsg(db);
        return false;
    }
    return true;
}
} // namespace

bool Journal::AddEvent(const Event& e, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) {
        *err = "the journal is not open";
        return false;
    }
    return InsertEvent(db_, e, err);
}

// Changes a receipt and records the event in one transaction. An empty ?9 matches any state, so
// onlyFrom makes the update apply only while the row is still in the expected state; ?7 at 0 keeps
// the stored receipt number.
bool Journal::Amend(const std::string& key, RState s, int status, const std::string& response,
                    const std::string& outcome, const Event& e, std::string* err,
                    std::optional<RState> onlyFrom, std::optional<int64_t> receiptNumber) {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) {
        *err = "the journal is not open";
        return false;
    }
    if (!Exec("BEGIN IMMEDIATE;", err)) return false;
    Stmt st(db_, "UPDATE receipts SET state=?1, status=?2, response=?3, outcome=?4, updated=?5,"
                 " receipt_number=CASE WHEN ?7 THEN ?8 ELSE receipt_number END"
                 " WHERE key=?6 AND (?9 = '' OR state = ?9)");
    st.Text(1, StateName(s));
    st.Int(2, status);
    st.Text(3, response);
    st.Text(4, outcome);
    st.Int(5, NowMs());
    st.Text(6, key);
    st.Int(7, receiptNumber ? 1 : 0);
    st.Int(8, receiptNumber ? *receiptNumber : -1);
    st.Text(9, onlyFrom ? StateName(*onlyFrom) : "");
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        *err = sqlite3_errmsg(db_);
        Exec("ROLLBACK;", nullptr);
        return false;
    }
    // No row matched: an unknown key, or onlyFrom not met, e.g. onlyFrom Attention against a
    // Printed row. err is cleared so callers can tell this from a SQLite failure, where err holds
    // the message.
    if (sqlite3_changes(db_) != 1) {
        err->clear();
        Exec("ROLLBACK;", nullptr);
        return false;
    }
    if (!InsertEvent(db_, e, err) || !Exec("COMMIT;", err)) {
        Exec("ROLLBACK;", nullptr);
        return false;
    }
    return true;
}

// Keeps one note per printer, replaced whole on each call; an at of 0 means now.
bool Journal::PutDocument(const DocumentNote& n, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) {
        *err = "the journal is not open";
        return false;
    }
    Stmt st(db_, "INSERT INTO documents (printer, what, counter, close, at) VALUES (?,?,?,?,?)"
                 " ON CONFLICT(printer) DO UPDATE SET what=excluded.what,"
                 " counter=excluded.counter, close=excluded.close, at=excluded.at");
    st.Text(1, n.printer);
    st.Text(2, n.what);
    st.Int(3, n.counter);
    st.Text(4, n.close);
    st.Int(5, n.at ? n.at : NowMs());
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        *err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Journal::ClearDocument(const std::string& printer, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) {
        *err = "the journal is not open";
        return false;
    }
    // Deleting a note that does not exist still succeeds.
    Stmt st(db_, "DELETE FROM documents WHERE printer=?");
    st.Text(1, printer);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        *err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Returns 1 with n filled, 0 when the printer has no note, and -1 when the journal is closed or
// SQLite fails; n is untouched unless 1.
int Journal::GetDocument(const std::string& printer, DocumentNote* n) {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) return -1;
    Stmt st(db_, "SELECT what, counter, close, at FROM documents WHERE printer=?");
    if (!st.s) return -1;
    st.Text(1, printer);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return -1;
    n->printer = printer;
    n->what = st.Col(0);
    n->counter = sqlite3_column_int64(st.s, 1);
    n->close = st.Col(2);
    n->at = sqlite3_column_int64(st.s, 3);
    return 1;
}

// Newest first by id; an empty printer or kind matches every value. A limit of zero or less
// returns no events with failed left true.
std::vector<Event> Journal::Events(const std::string& printer, const std::string& kind, int limit,
                                   bool* failed) {
    std::vector<Event> v;
    std::lock_guard<std::mutex> l(mu_);
    if (failed) *failed = true;
    if (!db_ || limit <= 0) return v;
    Stmt st(db_, "SELECT id, printer, kind, key, by, note, detail, at FROM events"
                 " WHERE (?1 = '' OR printer = ?1) AND (?2 = '' OR kind = ?2)"
                 " ORDER BY id DESC LIMIT ?3");
    if (!st.s) return v;
    st.Text(1, printer);
    st.Text(2, kind);
    st.Int(3, limit);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        Event e;
        e.id = sqlite3_column_int64(st.s, 0);
        e.printer = st.Col(1);
        e.kind = st.Col(2);
        e.key = st.Col(3);
        e.by = st.Col(4);
        e.note = st.Col(5);
        e.detail = st.Col(6);
        e.at = sqlite3_column_int64(st.s, 7);
        v.push_back(e);
    }
    if (failed) *failed = rc != SQLITE_DONE;
    return v;
}

// where is pasted into the SQL as text, so callers pass only fixed clauses and put values in
// binds. Every bind is text for ?1 to ?n, which is why numeric values are cast in the SQL. Rows
// append to out and those read before an error are kept.
bool Journal::ReadRows(const std::string& where, const std::vector<std::string>& binds,
                       std::vector<Row>* out) {
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) return false;
    std::string sql = std::string("SELECT ") + kCols + " FROM receipts " + where;
    Stmt st(db_, sql.c_str());
    if (!st.s) return false;
    for (size_t i = 0; i < binds.size(); ++i)
        st.Text(int(i + 1), binds[i]);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        Row r;
        r.key = st.Col(0);
        r.task = st.Col(1);
        r.printer = st.Col(2);
        r.hash = st.Col(3);
        r.state = ParseState(st.Col(4));
        r.totalCents = sqlite3_column_int64(st.s, 5);
        r.registers = st.Col(6);
        r.settledFrom = st.Col(7);
        r.receiptNumber = sqlite3_column_int64(st.s, 8);
        r.status = sqlite3_column_int(st.s, 9);
        r.response = st.Col(10);
        r.outcome = st.Col(11);
        r.created = sqlite3_column_int64(st.s, 12);
        r.updated = sqlite3_column_int64(st.s, 13);
        out->push_back(r);
    }
    return rc == SQLITE_DONE;
}

// key is the primary key, so at most one row comes back; failed tells a read error apart from an
// absent key.
bool Journal::Get(const std::string& key, Row* r, bool* failed) {
    std::vector<Row> v;
    const bool read = ReadRows("WHERE key=?", {key}, &v);
    if (failed) *failed = !read;
    if (!read || v.empty()) return false;
    *r = v[0];
    return true;
}

// task is UNIQUE, so at most one row matches, as in Get.
bool Journal::GetByTask(const std::string& task, Row* r, bool* failed) {
    std::vector<Row> v;
    const bool read = ReadRows("WHERE task=?", {task}, &v);
    if (failed) *failed = !read;
    if (!read || v.empty()) return false;
    *r = v[0];
    return true;
}

// The receipts still open at the printer, Cancelling included, oldest first.
std::vector<Row> Journal::Unsettled(const std::string& printer, bool* failed) {
    std::vector<Row> v;
    const bool read = ReadRows(
        "WHERE printer=? AND state IN ('received','closing','cancelling') ORDER BY created",
        {printer}, &v);
    if (failed) *failed = !read;
    return v;
}

// Most recently updated first; rowid breaks ties between rows updated in the same millisecond.
std::vector<Row> Journal::InAttention(const std::string& printer, int limit, bool* failed) {
    std::vector<Row> v;
    const bool read = ReadRows("WHERE printer=? AND state='attention'"
                               " ORDER BY updated DESC, rowid DESC LIMIT CAST(? AS INTEGER)",
                               {printer, std::to_string(limit)}, &v);
    if (failed) *failed = !read;
    return v;
}

// The (printer, receipt_number) index is not unique, so several rows may come back; receipts never
// numbered hold -1.
std::vector<Row> Journal::WithNumber(const std::string& printer, int64_t number, bool* failed) {
    std::vector<Row> v;
    const bool read = ReadRows("WHERE printer=? AND receipt_number=CAST(? AS INTEGER)",
                               {printer, std::to_string(number)}, &v);
    if (failed) *failed = !read;
    return v;
}

namespace {
// The lock a serving ecfd holds beside its journal, named so that removing
// "journal.db*" leaves it.
std::string ServingPath(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // "data/journal.db" gives "data/.ecfd-serving-journal.db".
    return dir + ".ecfd-serving-" + base;
}

// A descriptor holding the lock on `path`, or -1 (held by another process,
// or the file cannot be made: `*held` says which).
int LockServing(const std::string& path, bool* held) {
    *held = false;
#if defined(_WIN32)
    (void)path;
    return -1;
#else
    // O_CLOEXEC keeps child processes from inheriting the descriptor and with it the lock.
    int fd = ::open(ServingPath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Non-blocking: EWOULDBLOCK means another holder and sets held; any other error returns -1
    // with held false.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *held = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}
} // namespace

// Probes by taking the lock and releasing it at once; true only when it was held elsewhere, and
// always false on Windows.
bool Journal::Served(const std::string& path) {
    bool held = false;
    int fd = LockServing(path, &held);
#if !defined(_WIN32)
    if (fd >= 0) ::close(fd);
#endif
    return held;
}

// Uses path_, so it comes after Open; the descriptor stays in servingFd_ until Close. It returns
// !held, so only a lock held elsewhere refuses, and a lock file that cannot be made (and Windows)
// still lets serving go on, with a later call trying again.
bool Journal::HoldServing() {
    std::lock_guard<std::mutex> l(mu_);
    if (servingFd_ >= 0) return true;
    bool held = false;
    servingFd_ = LockServing(path_, &held);
    return !held;
}

// Oldest first from sinceMs; a read error is ignored and the rows read before it are returned.
std::vector<Row> Journal::List(int64_t sinceMs, int limit) {
    std::vector<Row> v;
    ReadRows("WHERE created >= CAST(? AS INTEGER) ORDER BY created, rowid LIMIT CAST(? AS INTEGER)",
             {std::to_string(sinceMs), std::to_string(limit)}, &v);
    return v;
}

// Newest first; an empty printer or apiState means no filter, and "WHERE 1" lets each filter begin
// with AND.
std::vector<Row> Journal::Recent(const std::string& printer, const std::string& apiState,
                                 int limit) {
    std::vector<Row> v;
    if (limit <= 0) return v;
    std::string where = "WHERE 1";
    std::vector<std::string> binds;
    if (!printer.empty()) {
        where += " AND printer=?";
        binds.push_back(printer);
    }
    // The states behind each name a client sees (ApiState); a state this
    // program does not know reads as attention.
    if (apiState == "pending")
        where += " AND state IN ('received','closing')";
    else if (apiState == "printed")
        where += " AND state='printed'";
    else if (apiState == "not-printed")
        where += " AND state IN ('not-printed','cancelling')";
    else if (apiState == "attention")
        where += " AND state NOT IN ('received','closing','printed','not-printed','cancelling',"
                 "'cancelled')";
    else if (apiState == "cancelled")
        where += " AND state='cancelled'";
    else if (!apiState.empty())
        return v; // no receipt is in it
    where += " ORDER BY created DESC, rowid DESC LIMIT CAST(? AS INTEGER)";
    // LIMIT is always the last placeholder, after the optional printer.
    binds.push_back(std::to_string(limit));
    ReadRows(where, binds, &v);
    return v;
}

// Counts receipts per state, those with a non-empty settled_from, and the uncertain ones (received
// or closing) with their oldest created time; 0 there means none is set yet, so with received at
// 1000 and closing at 800 it ends at 800. ok is false when either query fails.
JournalFigures Journal::Figures() {
    JournalFigures f;
    std::lock_guard<std::mutex> l(mu_);
    if (!db_) return f;
    Stmt st(db_, "SELECT state, count(*), sum(settled_from <> ''), min(created)"
                 " FROM receipts GROUP BY state");
    if (!st.s) return f;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        std::string state = st.Col(0);
        int64_t n = sqlite3_column_int64(st.s, 1);
        f.byState[state] += n;
        f.rows += n;
        f.settled[state] += sqlite3_column_int64(st.s, 2);
        if (state == "received" || state == "closing") {
            f.uncertain += n;
            int64_t c = sqlite3_column_int64(st.s, 3);
            if (!f.oldestUncertainMs || c < f.oldestUncertainMs) f.oldestUncertainMs = c;
        }
    }
    f.ok = rc == SQLITE_DONE;
    Stmt ev(db_, "SELECT printer, kind, count(*) FROM events GROUP BY printer, kind");
    while (ev.s && (rc = sqlite3_step(ev.s)) == SQLITE_ROW)
        f.events[{ev.Col(0), ev.Col(1)}] = sqlite3_column_int64(ev.s, 2);
    if (!ev.s || rc != SQLITE_DONE) f.ok = false;
    return f;
}

// Removes only Printed, NotPrinted and Cancelled receipts created before beforeMs, leaving
// Attention, Cancelling and the pending states; events and printers stay. 0 is returned both on an
// error and when nothing matched.
int Journal::Prune(int64_t beforeMs) {
    std::lock_guard<std::mutex> l(mu_);
    Stmt st(db_, "DELETE FROM receipts WHERE created < ? AND state IN"
                 " ('printed','not-printed','cancelled')");
    st.Int(1, beforeMs);
    if (sqlite3_step(st.s) != SQLITE_DONE) return 0;
    return sqlite3_changes(db_);
}

// 0 is returned on an error as well as for an empty table.
int64_t Journal::Count() {
    std::lock_guard<std::mutex> l(mu_);
    Stmt st(db_, "SELECT COUNT(*) FROM receipts");
    if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(st.s, 0);
}

} // namespace ecfd
