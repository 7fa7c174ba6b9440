// The journal: one row per receipt, in SQLite (WAL, synchronous commits), so
// that what was sent to a printer is known after a crash or a power cut.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace ecfd {

// The journal's states of a receipt. `received` and `closing` are written
// before the printer is told. `cancelling`: not printed (its closing was
// never sent) and answered so, but the receipt it opened is still to be
// cancelled (the printer refused the cancel, say for lack of paper).
// `cancelled`: printed, then cancelled on the printer by a later document
// (the sale does not count).
enum class RState { Received, Closing, Printed, NotPrinted, Attention, Cancelling, Cancelled };
const char* StateName(RState s);
// The answer is final (recorded): printed, not printed (cancelling too),
// attention, cancelled.
bool IsFinal(RState s);
// The state a client sees: printed, not-printed, pending, attention, cancelled.
const char* ApiState(RState s);

struct Row {
    std::string key, task, printer, hash;
    RState state = RState::Received;
    int64_t totalCents = 0;
    std::string registers;   // JSON: what was read just before the closing
    std::string settledFrom; // JSON: what settling read
    int64_t receiptNumber = -1;
    int status = 0;                   // the HTTP status of the recorded answer
    std::string response;             // its body (JSON)
    std::string outcome;              // a word on how it ended, for people
    int64_t created = 0, updated = 0; // Unix time, ms
};

// The journal in figures, for the metrics: counted by the database, no row loaded.
struct JournalFigures {
    std::map<std::string, int64_t> byState; // rows by their state's name
    std::map<std::string, int64_t> settled; // of those, rows settled from the printer
    int64_t rows = 0;
    int64_t uncertain = 0;         // received or closing: sent, outcome unknown
    int64_t oldestUncertainMs = 0; // when the oldest of those was received
    bool ok = false;               // the journal could be read
    // Events by printer and kind ("outside-document", "cancelled", "resolved"...).
    std::map<std::pair<std::string, std::string>, int64_t> events;
};

// Something that happened on a printer beside a receipt's own course: a
// person resolving a receipt, a cancellation, documents made outside the
// service, a journal adopted. Kept with who, when and why.
struct Event {
    int64_t id = 0;
    std::string printer, kind, key; // key: the receipt it concerns, if any
    std::string by, note;           // who (a person, or "ecfd") and why
    std::string detail;             // JSON: what was read (registers before and after...)
    int64_t at = 0;                 // Unix time, ms
};

// What the journal keeps of a printer between starts.
struct PrinterRecord {
    std::string id;
    std::string identity;  // the printer's serial number; empty when it gives none
    std::string registers; // JSON: the last registers read ({"receiptCounter":..,"grandTotal":..})
    std::string attention; // why a person is needed; empty when not
    int64_t updated = 0;
};

// A document other than a receipt that the service opened on a printer (a
// non-fiscal text, an X or Z reading) and has not seen closed: written
// before the command that opens it and removed once it is closed, so that a
// document left open (a refusal half-way, a crash) is known to be the
// service's own, and how to end it.
struct DocumentNote {
    std::string printer;
    std::string what;     // the operation that opened it ("text", "x-reading"...)
    int64_t counter = -1; // the receipt counter before it opened (it has the next number)
    std::string close;    // JSON: the command that ends it ({"export":..,"args":[..]})
    int64_t at = 0;       // Unix time, ms
};

// Unix time in ms as ISO 8601 UTC ("2026-12-13T08:09:48Z").
std::string IsoTime(int64_t ms);

class Journal {
  public:
    ~Journal();
    // Opens (or creates) the journal at `path`. A journal is refused when
    // the file is there but empty, or gone while the service's mark of it
    // (`WitnessPath`) says a journal was kept there, or older than or other
    // than the one last kept: receipts it forgot would print again. A person
    // who means it says so with `adopt`, which takes the journal as it is.
    // `Plain` (a person reading it, tools, tests) neither checks nor keeps
    // the mark.
    enum class OpenMode { Plain, Serve, Adopt };
    bool Open(const std::string& path, std::string* err, OpenMode mode = OpenMode::Plain);
    // The mark beside the journal: which journal was kept here and how far it
    // had come. Named so that removing "journal.db*" leaves it.
    static std::string WitnessPath(const std::string& path);
    void Close();

    // The first point: the receipt is recorded before its first command.
    // False when the key is already there (or the write failed: `*err`).
    bool Insert(const Row& r, std::string* err);
    // The second: before the closing command, with the registers just read.
    bool MarkClosing(const std::string& key, const std::string& registers, std::string* err);
    // The third: the result. `settledFrom` may be empty.
    // With `printer`, what is known of the printer after it is kept in the
    // same transaction.
    bool Finish(const std::string& key, RState s, int64_t receiptNumber, int status,
                const std::string& response, const std::string& outcome,
                const std::string& settledFrom, std::string* err,
                const PrinterRecord* printer = nullptr);

    // False when there is no such row, or when the journal could not be
    // read: `failed` tells the two apart, and a failed read is never "no
    // such key" (a printed key would print again).
    bool Get(const std::string& key, Row* r, bool* failed = nullptr);
    bool GetByTask(const std::string& task, Row* r, bool* failed = nullptr);
    // A receipt's state set by a person (attention resolved, a cancellation
    // recorded) with its answer, and the event that says so, in one
    // transaction. False when there is no such row, or (with `onlyFrom`) it
    // is no longer in that state (`*err` empty), or the write failed. With
    // `receiptNumber` the row's number is set too.
    bool Amend(const std::string& key, RState s, int status, const std::string& response,
               const std::string& outcome, const Event& e, std::string* err,
               std::optional<RState> onlyFrom = std::nullopt,
               std::optional<int64_t> receiptNumber = std::nullopt);

    bool AddEvent(const Event& e, std::string* err);
    // Events, newest first; `printer` and `kind` narrow them when not empty.
    std::vector<Event> Events(const std::string& printer, const std::string& kind, int limit,
                              bool* failed = nullptr);

    // What the journal knows of a printer; false when nothing yet (or the
    // read failed: `failed`).
    bool GetPrinter(const std::string& id, PrinterRecord* r, bool* failed = nullptr);
    bool PutPrinter(const PrinterRecord& r, std::string* err);

    // The document the service has open on a printer, if any: written
    // before its first command, removed after its last.
    bool PutDocument(const DocumentNote& n, std::string* err);
    bool ClearDocument(const std::string& printer, std::string* err);
    // 1 there is one, 0 none, -1 the journal could not be read.
    int GetDocument(const std::string& printer, DocumentNote* n);

    // Whether the file this journal opened is still the one at its path: a
    // journal deleted, replaced or emptied under the service is lost, and
    // a receipt taken then would be forgotten. Empty when it is; else why.
    std::string Lost();

    // A printer's receipts waiting for a person (`attention`), the last
    // changed first, at most `limit`.
    std::vector<Row> InAttention(const std::string& printer, int limit, bool* failed = nullptr);
    // A printer's receipts recorded with receipt number `number`.
    std::vector<Row> WithNumber(const std::string& printer, int64_t number, bool* failed = nullptr);

    // Whether a running service holds the journal at `path` (it keeps a
    // lock beside it while it runs: `HoldServing`). A person's tool then
    // writes beside it, and the service reads what it wrote.
    static bool Served(const std::string& path);
    // Taken by the service once it serves this journal; released when the
    // process ends. False when another process holds it.
    bool HoldServing();

    // Receipts of a printer left without a final state.
    // `failed`: the journal could not be read (the list is then not all).
    std::vector<Row> Unsettled(const std::string& printer, bool* failed = nullptr);
    std::vector<Row> List(int64_t sinceMs, int limit);
    // The newest `limit` rows, newest first; `printer` and `apiState` (as
    // ApiState names it) narrow them when not empty.
    std::vector<Row> Recent(const std::string& printer, const std::string& apiState, int limit);
    JournalFigures Figures();
    // Removes final rows older than `beforeMs`; returns how many.
    int Prune(int64_t beforeMs);
    int64_t Count();

    static int64_t NowMs();

  private:
    bool Exec(const char* sql, std::string* err);
    // Writes the printer's record and advances the journal's generation; mu_
    // held, inside a transaction.
    bool PutPrinterLocked(const PrinterRecord& r, std::string* err);
    // The witness: this journal's id and generation; mu_ held.
    void WriteWitnessLocked();
    // 1 found, 0 not there, -1 unreadable.
    int Meta(const char* name, std::string* value);
    std::string id_;
    int64_t generation_ = 0;
    bool witness_ = false; // this journal keeps the witness up to date
    bool ReadRows(const std::string& where, const std::vector<std::string>& binds,
                  std::vector<Row>* out);
    sqlite3* db_ = nullptr;
    std::mutex mu_;
    std::string path_;
    uint64_t dev_ = 0, ino_ = 0; // the file opened, to tell it from another at the path
    int servingFd_ = -1;         // the lock `HoldServing` took
};

} // namespace ecfd
