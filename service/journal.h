// The journal: one row per receipt, in SQLite (WAL, synchronous commits), so
// that what was sent to a printer is known after a crash or a power cut.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace ecfd {

// The journal's states of a receipt. `received` and `closing` are written
// before the printer is told. `cancelling`: not printed (its closing was
// never sent) and answered so, but the receipt it opened is still to be
// cancelled (the printer refused the cancel, say for lack of paper).
enum class RState { Received, Closing, Printed, NotPrinted, Attention, Cancelling };
const char* StateName(RState s);
// The answer is final (recorded): printed, not printed (cancelling too), attention.
bool IsFinal(RState s);
// The state a client sees: printed, not-printed, pending, attention.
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
};

// Unix time in ms as ISO 8601 UTC ("2026-12-13T08:09:48Z").
std::string IsoTime(int64_t ms);

class Journal {
  public:
    ~Journal();
    bool Open(const std::string& path, std::string* err);
    void Close();

    // The first point: the receipt is recorded before its first command.
    // False when the key is already there (or the write failed: `*err`).
    bool Insert(const Row& r, std::string* err);
    // The second: before the closing command, with the registers just read.
    bool MarkClosing(const std::string& key, const std::string& registers, std::string* err);
    // The third: the result. `settledFrom` may be empty.
    bool Finish(const std::string& key, RState s, int64_t receiptNumber, int status,
                const std::string& response, const std::string& outcome,
                const std::string& settledFrom, std::string* err);

    // False when there is no such row, or when the journal could not be
    // read: `failed` tells the two apart, and a failed read is never "no
    // such key" (a printed key would print again).
    bool Get(const std::string& key, Row* r, bool* failed = nullptr);
    bool GetByTask(const std::string& task, Row* r, bool* failed = nullptr);
    // Receipts of a printer left without a final state.
    std::vector<Row> Unsettled(const std::string& printer);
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
    bool ReadRows(const std::string& where, const std::vector<std::string>& binds,
                  std::vector<Row>* out);
    sqlite3* db_ = nullptr;
    std::mutex mu_;
};

} // namespace ecfd
