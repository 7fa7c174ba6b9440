// The service without its HTTP front: printers, their queues, receipts
// printed exactly once, settling. Answers are HTTP status and JSON body so
// the front only carries them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal.h"
#include "link.h"
#include "log.h"
#include "receipt.h"

namespace ecfd {

// The registers the service reads, by number as the printer numbers them.
struct RegisterMap {
    std::string counter = "03", docOpen = "13", grandTotal = "02", subtotal = "01", clock = "09",
                cancellations = "06", reductions = "04";
    // The printer's serial number, where its model gives one through a
    // register; empty: none (the counters alone tell a printer from another).
    std::string serial;
};

struct PrinterConfig {
    std::string id;
    Model model = Model::Fiskal32;
    std::string port;
    std::string codePage = "cp850";
    std::string library; // empty: this installation's
    RegisterMap registers;
    // Status bytes this printer's firmware answers differently from its
    // model's table (api/<model>.json), by byte.
    std::map<int, ecf::StatusInfo> statusBytes;
    // A standing message printed on every receipt that has none of its own
    // (the configuration's "footer"); empty: such a receipt prints none.
    std::string footer;
};

struct Answer {
    int status = 200;
    nlohmann::json body;
    std::map<std::string, std::string> headers;
    bool problem() const { return status >= 400; }
};

// A problem answer (application/problem+json) of one stable kind.
Answer MakeProblem(int status, const std::string& kind, const std::string& title,
                   const std::string& detail);

// A printer's state as GET /printers shows it. `Attention` is never stored:
// it is shown over the others while a receipt waits for a person.
// `WrongPrinter`: the printer on the line is not the one the journal knows
// under this id (its serial number differs, or its counters went back);
// nothing is printed on it until a person accepts it.
enum class PrinterState { Ready, Busy, Unavailable, Attention, WrongPrinter };
// "ready", "busy", "unavailable", "attention", "wrong-printer".
const char* PrinterStateName(PrinterState s);

// What happens, in order, for the clients that follow it (GET /events): a
// printer's state or health changing, a receipt becoming final, documents
// made outside the service. The last few are kept so that a client that
// reconnects (Last-Event-ID) misses nothing it could still be given.
class EventBus {
  public:
    struct Item {
        int64_t id;
        std::string type; // "printer", "receipt", "outside-document"
        nlohmann::json data;
    };
    void Publish(const std::string& type, nlohmann::json data);
    // The items after `after`, waiting up to `waitMs` for one; `missed` when
    // some after `after` are no longer kept.
    std::vector<Item> Since(int64_t after, int waitMs, bool* missed);
    int64_t Last();
    void Close();
    bool Closed();
    static constexpr size_t kKept = 1000;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    int64_t next_ = 1;
    bool closed_ = false;
};

// How a receipt ends: what the journal records and the client is answered.
struct Decision {
    RState state = RState::NotPrinted;
    int64_t receiptNumber = -1;
    Answer answer;           // its body's "state" is set when recorded
    std::string outcome;     // a word for people
    std::string settledFrom; // JSON: what settling read; empty when not settled
    // The printer's registers after it (receipt counter, grand total,
    // cancellations), when known: kept as the journal's record of the printer.
    nlohmann::json printerAfter;
};

class Printer {
  public:
    Printer(PrinterConfig cfg, std::unique_ptr<Link> link, Journal* journal, size_t queueMax,
            EventBus* bus = nullptr);
    ~Printer();
    void Start();
    void Stop();

    const PrinterConfig& config() const { return cfg_; }
    // Runs `fn` on the printer's thread after every earlier request; false
    // when the queue is full.
    bool Enqueue(std::function<void()> fn);
    size_t QueueLength();
    // How long the request now served has run (0: none): a printer that
    // hangs shows it.
    int64_t StalledMs() const {
        const int64_t t = jobStartedMs_;
        return t ? Journal::NowMs() - t : 0;
    }
    // The last known state, without asking the printer: its state, the
    // health (`idle`, `processing`, `stopped` and the reasons), the last
    // reading and its age.
    nlohmann::json Summary();

    // These run on the printer's thread (from a queued job).
    Answer RunReceipt(const std::string& key, const std::string& task, const std::string& hash,
                      const ReceiptPlan& plan);
    // Opens the worker when needed and settles what is left uncertain; false
    // (with the answer to give) when the printer cannot be used now.
    // `request`: a request waits for it (the printer is then checked against
    // the journal's record of it); else, from the idle loop, only when
    // something is left to settle.
    bool Ready(Answer* why, bool request = true);
    // One call through the worker, judged by the one verdict rule with this
    // printer's status table (CallResult::verdict).
    CallResult Call(const std::string& exportName, const std::vector<std::string>& args);
    bool ReadRegister(const std::string& number, int64_t* value, std::string* raw = nullptr);
    nlohmann::json Status(); // live: status byte, registers
    bool LinkOpen() const { return link_->IsOpen(); }
    // What a refusal means for the client, from the printer's status table.
    struct Refusal {
        int http;
        const char* kind;
        const char* title;
    };
    Refusal Classify(int code) const;
    // A person takes the printer now on the line as this printer (a printer
    // replaced on purpose): its identity and registers become the journal's.
    Answer AcceptIdentity(const std::string& by, const std::string& note);

    // Documents other than receipts that an operation opens (a non-fiscal
    // text, an X or Z reading), in documents.cpp. Before a document: one
    // left open on the printer is closed when the journal proves the service
    // opened it (its note, and the receipt counter at the number that
    // document took); any other is left for a person, answered 409 naming
    // it (with `othersBlock` false it does not stop the request). False
    // with the answer to give; nothing was sent then.
    bool CloseLeftDocument(Answer* why, bool othersBlock = true);
    // Notes in the journal, before its first command, the document an
    // operation is about to open (`what`) and the command that ends it.
    bool NoteDocument(const std::string& what, const Step& close, Answer* why);
    // After a step of that document was refused or not answered: closes it
    // when it is open. What became of it ({"open": bool or null when the
    // printer cannot be read, "closed": bool}), and a sentence for people.
    nlohmann::json EndDocument(std::string* said);
    // After its last step: the note is removed.
    void DocumentDone();
    // Reads from the journal whether receipts of this printer wait for a
    // person (rows in `attention`), so that a restart does not forget them
    // and a resolution made elsewhere (`ecfd journal resolve`) is seen.
    void RefreshAttention();
    // Cancels the printer's last receipt (or the receipt open on it) and
    // records it (corrections.cpp): the journal's row with that receipt's
    // number becomes `cancelled`, else an event `cancelled` says what was.
    // With `key`, only that receipt, and only while it is the printer's
    // last document (409 otherwise, nothing sent); the answer is then the
    // key's new one.
    Answer CancelLast(const std::string& oper, const std::string& by, const std::string& note,
                      const std::string& key);

  private:
    void Loop();
    // Settles every unsettled receipt of this printer; false when one could
    // not be settled (the printer cannot be read).
    bool SettleAll();
    // What the printer shows of a receipt left uncertain, not yet recorded;
    // none when it cannot be told now (the printer cannot be read, or a
    // receipt left open cannot be cancelled yet).
    std::optional<Decision> Settle(const Row& row);
    bool ReadSnapshot(nlohmann::json* regs);
    // Opens the link; the printer on it is then checked again.
    bool OpenLink(std::string* err);
    // Tells whether the printer on the line is the one the journal knows
    // under this id, before anything is settled or sent; learns it when the
    // journal knows none. Records documents made outside the service since
    // the journal last saw it. False with the answer to give.
    bool CheckIdentity(Answer* why);
    // Keeps the registers just read as the journal's last knowledge of the
    // printer (after its own documents), so that later differences are
    // documents made outside the service.
    void Remember(const nlohmann::json& regs);
    // Records documents the registers show that the service did not make.
    void NoteOutside(const nlohmann::json& last, const nlohmann::json& now, const char* when);
    // Records the end of a receipt (the journal's third point) and gives its answer.
    Answer Record(const std::string& key, Decision d);
    Answer Pending(const std::string& key, const std::string& task, const std::string& why);
    Answer Refused(const Step& step, const CallResult& r);
    // The one place the state changes; a change of the state shown (busy
    // and back aside) is logged, one line with its reason. `reason`: why,
    // shown beside the state; none keeps the one there. With `onlyFrom`, a
    // printer in another state is left alone.
    void SetState(PrinterState s, std::optional<std::string> reason = std::string(),
                  std::optional<PrinterState> onlyFrom = std::nullopt);

    // The state as Summary shows it (attention over ready and busy); mu_ held.
    void ShownLocked(PrinterState* s, std::string* reason) const;
    // Logs the shown state when it differs from what the log said last; mu_ held.
    void LogChangeLocked();

    PrinterConfig cfg_;
    ecf::StatusTable status_; // the model's status bytes with cfg_.statusBytes over them
    std::unique_ptr<Link> link_;
    Journal* journal_;
    size_t queueMax_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false, running_ = false;
    std::thread thread_;
    PrinterState state_ = PrinterState::Unavailable;
    std::string reason_, attention_;
    // What the log said last (busy counted as ready; none at first), so that
    // it says a change once.
    std::optional<PrinterState> logged_;
    EventBus* bus_;
    nlohmann::json lastPublished_; // the state and health last published (mu_)
    // Publishes the state and health when they changed since; mu_ held.
    void PublishLocked();
    // The health; `working`: a request being served shows as processing. mu_ held.
    nlohmann::json HealthLocked(bool working) const;
    nlohmann::json last_;  // last status read
    int64_t readAtMs_ = 0; // when (Unix ms; 0: never)
    // The printer's conditions as its last answers showed them (paper-out,
    // paper-low, cover-open, memory-full, memory-nearly-full from the status
    // command; day-closed from a refused sale until a sale is taken), by name.
    std::set<std::string> conditions_;
    // Updates conditions_ from one answered call; mu_ held.
    void NoteConditionsLocked(const std::string& exportName, const CallResult& r);
    // Identity: checked once per opening of the link; `wrong_` says why the
    // printer on the line is refused (mu_); `identity_` its serial number.
    bool identityChecked_ = false;
    std::string wrong_, identity_;
    // A command that changes the printer's registers was sent since the
    // journal last kept them: a difference is then the service's own.
    bool ownSinceRecord_ = false;
    bool inReceipt_ = false; // a receipt is being served (its end keeps the record)
    // Says in the journal's record of the printer that the service changed its
    // registers since (an operation), so that a start after it does not take
    // them for documents made outside the service.
    void MarkRecordStale();
    // The serial number from its configured register (empty when none is
    // configured or the printer refuses it); false without an answer.
    bool ReadSerial(std::string* serial, std::string* error);
    std::atomic<int64_t> jobStartedMs_{0};
    // A document the service did not open, open on the printer (mu_): shown
    // as attention until it is closed.
    std::string left_;
    void SetLeft(const std::string& reason);
};

class Service {
  public:
    explicit Service(Journal* journal) : journal_(journal) {}
    ~Service();
    // Takes the printer (its link made by the caller).
    void AddPrinter(PrinterConfig cfg, std::unique_ptr<Link> link, size_t queueMax = 64);
    void Start();
    void Stop();

    Answer Receipt(const std::string& printer, const std::string& key, const nlohmann::json& doc,
                   bool async);
    Answer Task(const std::string& id);
    Answer ListPrinters();
    Answer GetPrinter(const std::string& id);
    // Any export by name with `ecf`'s texts (administrators).
    Answer CallExport(const std::string& printer, const std::string& exportName,
                      const std::vector<std::string>& args);
    // A named operation of the printer (x-reading, z-reading, text, drawer,
    // clock, cancel-last, header, tax-rate, register).
    Answer Operation(const std::string& printer, const std::string& op, const nlohmann::json& body);
    Printer* Find(const std::string& id);
    // A person takes the printer now on the line as `printer` (body: "by",
    // "note"); recorded with both printers' identities and registers.
    Answer AcceptPrinter(const std::string& printer, const nlohmann::json& body);
    // A person resolves a receipt waiting for one (`attention`): body
    // "state" (printed, not-printed), "by", "note", optional
    // "receiptNumber"; the key's answer becomes that state's (in
    // corrections.cpp).
    Answer Resolve(const std::string& key, const nlohmann::json& body);
    // Cancels a printed receipt while it is its printer's last document
    // (`key`), or the printer's last receipt (`printer`, the operation
    // cancel-last; `key` empty); body "operator", "by", "note", all
    // optional. Recorded either way (corrections.cpp).
    Answer Cancel(const std::string& printer, const std::string& key, const nlohmann::json& body);
    // The journal's rows, newest first.
    Answer JournalList(const std::string& printer, const std::string& state, int limit);
    Journal* journal() const { return journal_; }
    EventBus* events() { return &events_; }

    // Waits for the printer's queue to run `fn`; the answer when full or gone.
    // With `mayLeave` (requests that change nothing), a request stops waiting
    // on a printer that hangs (503, Retry-After) rather than hold a connection.
    Answer RunOn(Printer* p, std::function<Answer()> fn, bool mayLeave = false);

  private:
    struct InFlight {
        std::string task, hash, printer;
        std::shared_future<Answer> result;
    };
    Journal* journal_;
    EventBus events_;
    std::map<std::string, std::unique_ptr<Printer>> printers_;
    std::mutex mu_;
    std::map<std::string, InFlight> inflight_; // by key
    std::map<std::string, std::string> tasks_; // task -> key, while in flight
    // Answers of tasks that ended before the journal had a row for them (the
    // printer was unavailable): the last few, so that an async client learns.
    std::map<std::string, Answer> unrecorded_;
    std::atomic<bool> journalLostLogged_{false};
    // Requests waiting for each printer's answer, each holding a connection:
    // a printer that hangs may hold only a few, so that it cannot take every
    // connection from the others.
    std::map<std::string, int> waiting_;
    static constexpr int kStalledMs = 5000, kWaitersOnStalled = 2;
    // Waits until `done()` says the answer is there; false when the printer
    // hangs (one request served for kStalledMs) and more than
    // kWaitersOnStalled requests wait on it: this one then stops waiting.
    bool WaitOn(Printer* p, const std::function<bool(int ms)>& done);
    std::deque<std::string> unrecordedOrder_;
};

std::string NewTaskId();

// A receipt in `attention` resolved by a person in `journal` (the service's,
// or `ecfd journal resolve`'s): validates the body, amends the row with the
// answer the key gets from now on and records the event `resolved` (who,
// when, why, what settling read), in one transaction. `printer`: the
// receipt's printer, when the key is known.
Answer ResolveReceipt(Journal* journal, const std::string& key, const nlohmann::json& body,
                      std::string* printer = nullptr);

} // namespace ecfd
