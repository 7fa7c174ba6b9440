#include "journal.h"

#include <chrono>
#include <ctime>

#include <sqlite3.h>

namespace ecfd {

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
    }
    return "?";
}

bool IsFinal(RState s) {
    return s != RState::Received && s != RState::Closing;
}

const char* ApiState(RState s) {
    if (!IsFinal(s)) return "pending";
    return s == RState::Cancelling ? "not-printed" : StateName(s);
}

static RState ParseState(const std::string& s) {
    for (RState r : {RState::Received, RState::Closing, RState::Printed, RState::NotPrinted,
                     RState::Attention, RState::Cancelling})
        if (s == StateName(r)) return r;
    return RState::Attention;
}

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

int64_t Journal::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Journal::~Journal() {
    Close();
}

void Journal::Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool Journal::Exec(const char* sql, std::string* err) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        if (err) *err = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Journal::Open(const std::string& path, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *err = db_ ? sqlite3_errmsg(db_) : "cannot open";
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    // WAL with FULL: every commit is on the disk (the WAL synced) before the
    // call returns, so a row written before a command survives a power cut.
    return Exec("PRAGMA journal_mode=WAL;", err) && Exec("PRAGMA synchronous=FULL;", err) &&
           Exec("CREATE TABLE IF NOT EXISTS receipts ("
                " key TEXT PRIMARY KEY, task TEXT UNIQUE NOT NULL, printer TEXT NOT NULL,"
                " hash TEXT NOT NULL, state TEXT NOT NULL, total_cents INTEGER NOT NULL,"
                " registers TEXT NOT NULL DEFAULT '', settled_from TEXT NOT NULL DEFAULT '',"
                " receipt_number INTEGER NOT NULL DEFAULT -1, status INTEGER NOT NULL DEFAULT 0,"
                " response TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT '',"
                " created INTEGER NOT NULL, updated INTEGER NOT NULL);"
                "CREATE INDEX IF NOT EXISTS receipts_state ON receipts(printer, state);"
                "CREATE INDEX IF NOT EXISTS receipts_created ON receipts(created);",
                err);
}

namespace {
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    void Text(int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    void Int(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    std::string Col(int i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, i)))
                 : std::string();
    }
};
const char* kCols = "key, task, printer, hash, state, total_cents, registers, settled_from,"
                    " receipt_number, status, response, outcome, created, updated";
} // namespace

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
    if (sqlite3_step(st.s) != SQLITE_DONE || sqlite3_changes(db_) != 1) {
        *err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Journal::Finish(const std::string& key, RState s, int64_t receiptNumber, int status,
                     const std::string& response, const std::string& outcome,
                     const std::string& settledFrom, std::string* err) {
    std::lock_guard<std::mutex> l(mu_);
    Stmt st(db_, "UPDATE receipts SET state=?, receipt_number=?, status=?, response=?, outcome=?,"
                 " settled_from=?, updated=? WHERE key=?");
    st.Text(1, StateName(s));
    st.Int(2, receiptNumber);
    st.Int(3, status);
    st.Text(4, response);
    st.Text(5, outcome);
    st.Text(6, settledFrom);
    st.Int(7, NowMs());
    st.Text(8, key);
    if (sqlite3_step(st.s) != SQLITE_DONE || sqlite3_changes(db_) != 1) {
        *err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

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

bool Journal::Get(const std::string& key, Row* r, bool* failed) {
    std::vector<Row> v;
    const bool read = ReadRows("WHERE key=?", {key}, &v);
    if (failed) *failed = !read;
    if (!read || v.empty()) return false;
    *r = v[0];
    return true;
}

bool Journal::GetByTask(const std::string& task, Row* r, bool* failed) {
    std::vector<Row> v;
    const bool read = ReadRows("WHERE task=?", {task}, &v);
    if (failed) *failed = !read;
    if (!read || v.empty()) return false;
    *r = v[0];
    return true;
}

std::vector<Row> Journal::Unsettled(const std::string& printer) {
    std::vector<Row> v;
    ReadRows("WHERE printer=? AND state IN ('received','closing','cancelling') ORDER BY created",
             {printer}, &v);
    return v;
}

std::vector<Row> Journal::List(int64_t sinceMs, int limit) {
    std::vector<Row> v;
    ReadRows("WHERE created >= CAST(? AS INTEGER) ORDER BY created, rowid LIMIT CAST(? AS INTEGER)",
             {std::to_string(sinceMs), std::to_string(limit)}, &v);
    return v;
}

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
        where += " AND state NOT IN ('received','closing','printed','not-printed','cancelling')";
    else if (!apiState.empty())
        return v; // no receipt is in it
    where += " ORDER BY created DESC, rowid DESC LIMIT CAST(? AS INTEGER)";
    binds.push_back(std::to_string(limit));
    ReadRows(where, binds, &v);
    return v;
}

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
    return f;
}

int Journal::Prune(int64_t beforeMs) {
    std::lock_guard<std::mutex> l(mu_);
    Stmt st(db_, "DELETE FROM receipts WHERE created < ? AND state IN"
                 " ('printed','not-printed')");
    st.Int(1, beforeMs);
    if (sqlite3_step(st.s) != SQLITE_DONE) return 0;
    return sqlite3_changes(db_);
}

int64_t Journal::Count() {
    std::lock_guard<std::mutex> l(mu_);
    Stmt st(db_, "SELECT COUNT(*) FROM receipts");
    if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(st.s, 0);
}

} // namespace ecfd
