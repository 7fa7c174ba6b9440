#include "core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace ecfd {

using nlohmann::json;

Answer MakeProblem(int status, const std::string& kind, const std::string& title,
                   const std::string& detail) {
    Answer a;
    a.status = status;
    a.body = {{"type", "urn:ecfd:problem:" + kind}, {"title", title}, {"status", status}};
    if (!detail.empty()) a.body["detail"] = detail;
    return a;
}

const char* PrinterStateName(PrinterState s) {
    switch (s) {
    case PrinterState::Ready:
        return "ready";
    case PrinterState::Busy:
        return "busy";
    case PrinterState::Unavailable:
        return "unavailable";
    case PrinterState::Attention:
        return "attention";
    case PrinterState::WrongPrinter:
        return "wrong-printer";
    }
    return "unavailable";
}

std::string NewTaskId() {
    static std::mutex mu;
    static std::mt19937_64 rng{
        std::random_device{}() ^
        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::lock_guard<std::mutex> l(mu);
    char b[40];
    std::snprintf(b, sizeof b, "%016llx%016llx", (unsigned long long)rng(),
                  (unsigned long long)rng());
    return b;
}

namespace {

// Only these leave the printer's registers as they were.
bool ReadsOnly(const std::string& exportName) {
    return exportName == "LeRegistradores" || exportName == "StatusImpressora" ||
           exportName == "VersaoBiblioteca" || exportName == "LeituraSensor";
}

int64_t Digits(const std::string& s, bool* ok) {
    int64_t v = 0;
    bool any = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            any = true;
        } else if (c != ' ' && c != '\0') {
            *ok = false;
            return 0;
        }
    }
    *ok = any;
    return v;
}

std::string ClockText(const std::string& raw) {
    // DDMMYYhhmmss
    std::string d;
    for (char c : raw)
        if (c >= '0' && c <= '9') d += c;
    if (d.size() < 12) return raw;
    return "20" + d.substr(4, 2) + "-" + d.substr(2, 2) + "-" + d.substr(0, 2) + "T" +
           d.substr(6, 2) + ":" + d.substr(8, 2) + ":" + d.substr(10, 2);
}

} // namespace

// ---------------------------------------------------------------- Printer

void EventBus::Publish(const std::string& type, json data) {
    {
        std::lock_guard<std::mutex> l(mu_);
        items_.push_back({next_++, type, std::move(data)});
        while (items_.size() > kKept)
            items_.pop_front();
    }
    cv_.notify_all();
}

std::vector<EventBus::Item> EventBus::Since(int64_t after, int waitMs, bool* missed) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(waitMs),
                 [&] { return closed_ || next_ - 1 > after; });
    *missed = !items_.empty() && items_.front().id > after + 1 && after > 0;
    std::vector<Item> out;
    for (const auto& i : items_)
        if (i.id > after) out.push_back(i);
    return out;
}

int64_t EventBus::Last() {
    std::lock_guard<std::mutex> l(mu_);
    return next_ - 1;
}

void EventBus::Close() {
    {
        std::lock_guard<std::mutex> l(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool EventBus::Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
}

Printer::Printer(PrinterConfig cfg, std::unique_ptr<Link> link, Journal* journal, size_t queueMax,
                 EventBus* bus)
    : cfg_(std::move(cfg)), status_(cfg_.model), link_(std::move(link)), journal_(journal),
      queueMax_(queueMax), bus_(bus) {
    for (const auto& b : cfg_.statusBytes)
        status_.Override(b.first, b.second);
}

// What a refusal's code means for the client: the library's time-out, and
// the conditions of the printer's status table that a person must see to.
Printer::Refusal Printer::Classify(int code) const {
    if (code == ecf::CatalogOf(cfg_.model).timeout)
        return {504, "timeout", "The printer did not answer"};
    const ecf::StatusInfo s = status_.Lookup(code);
    if (s.known && !s.carriedOut) {
        if (s.condition == "paper-out") return {503, "paper-out", "The printer is out of paper"};
        if (s.condition == "cover-open") return {503, "cover-open", "The printer's cover is open"};
        if (s.name == "OUTRO_DOCUMENTO")
            return {409, "document-open", "Another document is open on the printer"};
    }
    return {422, "printer-refused", "The printer refused a command"};
}

Printer::~Printer() {
    Stop();
}

void Printer::Start() {
    RefreshAttention(); // receipts left waiting for a person before a restart
    std::lock_guard<std::mutex> l(mu_);
    if (running_) return;
    running_ = true;
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
}

void Printer::Stop() {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!running_) return;
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    running_ = false;
    link_->Close();
}

bool Printer::Enqueue(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (queue_.size() >= queueMax_) return false;
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
}

size_t Printer::QueueLength() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
}

void Printer::SetState(PrinterState s, std::optional<std::string> reason,
                       std::optional<PrinterState> onlyFrom) {
    std::lock_guard<std::mutex> l(mu_);
    if (onlyFrom && state_ != *onlyFrom) return;
    state_ = s;
    if (reason) reason_ = *reason;
    LogChangeLocked();
}

void Printer::ShownLocked(PrinterState* s, std::string* reason) const {
    *s = state_;
    *reason = reason_;
    // A receipt waiting for a person shows over everything but a printer
    // that cannot be reached.
    if (!attention_.empty() && state_ != PrinterState::Unavailable) {
        *s = PrinterState::Attention;
        *reason = attention_;
    }
    // A document the service did not open waits for a person too.
    if (attention_.empty() && !left_.empty() && state_ != PrinterState::Unavailable) {
        *s = PrinterState::Attention;
        *reason = left_;
    }
    // Another printer on the line shows over a receipt waiting for a person.
    if (!wrong_.empty() && state_ != PrinterState::Unavailable) {
        *s = PrinterState::WrongPrinter;
        *reason = wrong_;
    }
}

void Printer::LogChangeLocked() {
    PrinterState s;
    std::string reason;
    ShownLocked(&s, &reason);
    PublishLocked();
    // Busy is a request being served, not news about the printer.
    if (s == PrinterState::Busy) s = PrinterState::Ready;
    if (s == logged_) return;
    logged_ = s;
    if (s == PrinterState::Ready || reason.empty())
        std::fprintf(LogStream(), "ecfd: printer %s: %s\n", cfg_.id.c_str(), PrinterStateName(s));
    else
        std::fprintf(LogStream(), "ecfd: printer %s: %s (%s)\n", cfg_.id.c_str(),
                     PrinterStateName(s), reason.c_str());
}

json Printer::Summary() {
    RefreshAttention(); // the journal's, whoever resolved what
    std::lock_guard<std::mutex> l(mu_);
    json j = {{"id", cfg_.id},
              {"model", ModelName(cfg_.model)},
              {"port", cfg_.port},
              {"queue", queue_.size()}};
    PrinterState state;
    std::string reason;
    ShownLocked(&state, &reason);
    j["state"] = PrinterStateName(state);
    if (!reason.empty()) j["reason"] = reason;
    if (!last_.is_null())
        for (auto it = last_.begin(); it != last_.end(); ++it)
            j[it.key()] = it.value();
    if (readAtMs_) {
        j["readAt"] = IsoTime(readAtMs_);
        j["readAgeSeconds"] = double(std::max<int64_t>(0, Journal::NowMs() - readAtMs_)) / 1000.0;
    }
    j["health"] = HealthLocked(true);
    return j;
}

json Printer::HealthLocked(bool working) const {
    // One health in the manner of the printing standards: what stops the
    // printer, what only warns, and whether it is at work.
    json reasons = json::array();
    if (state_ == PrinterState::Unavailable) reasons.push_back("offline");
    if (!wrong_.empty()) reasons.push_back("wrong-printer");
    if (!attention_.empty()) reasons.push_back("attention");
    for (const auto& c : conditions_)
        reasons.push_back(c);
    bool stopped = false;
    for (const auto& r : reasons)
        for (const char* s :
             {"offline", "wrong-printer", "paper-out", "cover-open", "memory-full", "day-closed"})
            stopped |= r == s;
    working = working && (state_ == PrinterState::Busy || !queue_.empty());
    return {{"state", stopped ? "stopped" : working ? "processing" : "idle"}, {"reasons", reasons}};
}

void Printer::PublishLocked() {
    if (!bus_) return;
    PrinterState s;
    std::string reason;
    ShownLocked(&s, &reason);
    // A request being served is not news about the printer.
    if (s == PrinterState::Busy) s = PrinterState::Ready;
    json now = {
        {"printer", cfg_.id}, {"state", PrinterStateName(s)}, {"health", HealthLocked(false)}};
    if (!reason.empty() && s != PrinterState::Ready) now["reason"] = reason;
    if (now == lastPublished_) return;
    lastPublished_ = now;
    bus_->Publish("printer", now);
}

void Printer::NoteConditionsLocked(const std::string& exportName, const CallResult& r) {
    struct Publish {
        Printer* p;
        ~Publish() { p->PublishLocked(); }
    } publish{this};
    static const char* const printerSide[] = {"paper-out", "paper-low", "cover-open", "memory-full",
                                              "memory-nearly-full"};
    const ecf::StatusInfo s = status_.Lookup(r.code);
    const std::string cond = s.known ? s.condition : std::string();
    if (exportName == "StatusImpressora") {
        // The status command reports the printer's conditions as they are now.
        for (const char* c : printerSide)
            conditions_.erase(c);
        if (!cond.empty() && cond != "day-closed") conditions_.insert(cond);
        return;
    }
    if (ReadsOnly(exportName)) return;
    if (!cond.empty()) conditions_.insert(cond);
    if (r.carriedOut()) {
        // Carried out: there was paper and the cover was shut; a sale taken
        // means the day is open.
        conditions_.erase("paper-out");
        conditions_.erase("cover-open");
        if (exportName == "VendaItem" || exportName == "ImprimeCabecalho")
            conditions_.erase("day-closed");
    }
}

void Printer::Loop() {
    // At start-up: open the worker and settle what the journal left open.
    Answer why;
    Ready(&why, false);
    int backoff = 0; // seconds between idle attempts to open the port
    auto nextTry = std::chrono::steady_clock::now();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait_for(l, std::chrono::seconds(2), [&] { return stop_ || !queue_.empty(); });
            if (stop_) {
                // Requests still waiting are answered, not dropped.
                while (!queue_.empty()) {
                    auto j = std::move(queue_.front());
                    queue_.pop_front();
                    l.unlock();
                    j();
                    l.lock();
                }
                return;
            }
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (job) {
            SetState(PrinterState::Busy, std::nullopt, PrinterState::Ready);
            jobStartedMs_ = Journal::NowMs();
            job();
            jobStartedMs_ = 0;
            SetState(PrinterState::Ready, std::nullopt, PrinterState::Busy);
        } else {
            // Idle: a printer that went away (its worker ended, its port
            // failed) or a receipt left uncertain is taken up again without
            // waiting for the next request; a port that will not open is
            // tried again after 2, 4, ... up to 30 seconds.
            const auto now = std::chrono::steady_clock::now();
            bool retry = !link_->IsOpen();
            if (!retry) retry = !journal_->Unsettled(cfg_.id).empty();
            if (retry && now >= nextTry) {
                const bool ok = Ready(&why, false);
                backoff = ok || link_->IsOpen() ? 0 : std::min(backoff ? backoff * 2 : 2, 30);
                nextTry = now + std::chrono::seconds(backoff);
            }
        }
    }
}

bool Printer::OpenLink(std::string* err) {
    if (!link_->Open(err)) return false;
    // A port opened again may have another printer behind it.
    identityChecked_ = false;
    return true;
}

bool Printer::Ready(Answer* why, bool request) {
    if (!link_->IsOpen()) {
        std::string err;
        if (!OpenLink(&err)) {
            SetState(PrinterState::Unavailable, err);
            *why = MakeProblem(503, "unavailable", "The printer is unavailable", err);
            why->headers["Retry-After"] = "5";
            return false;
        }
        SetState(PrinterState::Ready);
    }
    // The journal first: a printer is not read for a journal that cannot be.
    bool unreadable = false;
    const bool unsettled = !journal_->Unsettled(cfg_.id, &unreadable).empty();
    if (unreadable) {
        *why = MakeProblem(503, "unavailable", "The journal cannot be read",
                           "the receipts left to settle cannot be read from the journal");
        why->headers["Retry-After"] = "30";
        return false;
    }
    // Before anything is settled or sent: is this the printer the journal
    // knows? (An idle printer with nothing to settle is left unread until a
    // request comes.)
    const bool fresh = !identityChecked_;
    if (!request && !unsettled && wrong_.empty()) return true;
    if (fresh || !wrong_.empty()) {
        if (!CheckIdentity(why)) return false;
    }
    if (!SettleAll()) {
        *why = MakeProblem(503, "unavailable", "The printer is unavailable",
                           "an earlier receipt is still being settled and the printer cannot be "
                           "read");
        why->headers["Retry-After"] = "5";
        return false;
    }
    if (fresh) {
        // What the printer shows now, its settled receipts included, is
        // where documents made outside the service are counted from.
        json regs;
        if (ReadSnapshot(&regs)) Remember(regs);
    }
    // Settled: usable again (the reason stays as it was).
    SetState(PrinterState::Ready, std::nullopt, PrinterState::Unavailable);
    return true;
}

namespace {

std::string Trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

int64_t Reg(const json& j, const char* name) {
    return j.is_object() && j.contains(name) && j[name].is_number_integer() ? j[name].get<int64_t>()
                                                                            : -1;
}
} // namespace

bool Printer::CheckIdentity(Answer* why) {
    auto unreadable = [&](const std::string& detail) {
        *why = MakeProblem(503, "unavailable", "The printer is unavailable", detail);
        why->headers["Retry-After"] = "5";
        return false;
    };
    std::string serial, error;
    if (!ReadSerial(&serial, &error)) return unreadable("the printer cannot be read: " + error);
    json now;
    if (!ReadSnapshot(&now)) return unreadable("the printer's registers cannot be read");
    PrinterRecord rec;
    bool failed = false;
    const bool known = journal_->GetPrinter(cfg_.id, &rec, &failed);
    if (failed)
        return unreadable("the journal's record of this printer cannot be read; nothing was sent");
    json last = json::parse(rec.registers.empty() ? "{}" : rec.registers, nullptr, false);
    std::string wrong;
    if (known && !rec.identity.empty() && !serial.empty() && rec.identity != serial) {
        wrong = "the printer on the line has serial number " + serial + ", the journal's " +
                cfg_.id + " is " + rec.identity;
    } else if (known && Reg(last, "receiptCounter") >= 0 &&
               (Reg(now, "receiptCounter") < Reg(last, "receiptCounter") ||
                Reg(now, "grandTotal") < Reg(last, "grandTotal"))) {
        wrong = "the printer's counters are behind what the journal last saw of " + cfg_.id +
                " (receipt counter " + std::to_string(Reg(now, "receiptCounter")) + " < " +
                std::to_string(Reg(last, "receiptCounter")) + " or grand total " +
                std::to_string(Reg(now, "grandTotal")) + " < " +
                std::to_string(Reg(last, "grandTotal")) + ")";
    }
    if (!wrong.empty()) {
        {
            std::lock_guard<std::mutex> l(mu_);
            const bool news = wrong_ != wrong;
            wrong_ = wrong;
            if (news) LogChangeLocked();
        }
        // What was sent to the other printer cannot be read from this one.
        for (const Row& row : journal_->Unsettled(cfg_.id)) {
            Decision d;
            d.state = RState::Attention;
            d.outcome = "the printer on the line is not the one this receipt was sent to";
            d.answer = MakeProblem(500, "attention", "The receipt needs a person",
                                   d.outcome + ": " + wrong);
            d.answer.body.update({{"key", row.key},
                                  {"task", row.task},
                                  {"printer", row.printer},
                                  {"settled", true}});
            d.settledFrom = json{{"after", now}, {"wrongPrinter", wrong}}.dump();
            Record(row.key, std::move(d));
        }
        *why = MakeProblem(503, "wrong-printer", "Another printer is on the line",
                           wrong + "; nothing is printed on it until a person accepts it");
        return false;
    }
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!wrong_.empty()) {
            wrong_.clear();
            LogChangeLocked();
        }
    }
    identity_ = serial.empty() ? rec.identity : serial;
    // Documents since the journal last saw the printer, when none of its own
    // receipts is left to settle (they would be counted as outside).
    if (known && !ownSinceRecord_ && !last.value("stale", false) &&
        Reg(last, "receiptCounter") >= 0 && journal_->Unsettled(cfg_.id).empty())
        NoteOutside(last, now, "while the service was away");
    if (!known || (rec.identity.empty() && !serial.empty())) Remember(now);
    identityChecked_ = true;
    return true;
}

bool Printer::ReadSerial(std::string* serial, std::string* error) {
    serial->clear();
    if (cfg_.registers.serial.empty()) return true;
    CallResult r = Call("LeRegistradores", {cfg_.registers.serial});
    if (!r.answered) {
        *error = r.error;
        return false;
    }
    if (r.succeeded) *serial = Trimmed(r.out);
    return true;
}

namespace {
// Marks a printer's record as moved by the service since its registers were
// kept; false when it says so already (or holds no registers).
bool MarkStale(PrinterRecord* rec) {
    json regs = json::parse(rec->registers.empty() ? "{}" : rec->registers, nullptr, false);
    if (!regs.is_object() || regs.value("stale", false)) return false;
    regs["stale"] = true;
    rec->registers = regs.dump();
    return true;
}
} // namespace

void Printer::MarkRecordStale() {
    PrinterRecord rec;
    if (!journal_->GetPrinter(cfg_.id, &rec) || !MarkStale(&rec)) return;
    std::string err;
    if (!journal_->PutPrinter(rec, &err))
        std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
}

void Printer::Remember(const json& regs) {
    PrinterRecord rec;
    bool failed = false;
    journal_->GetPrinter(cfg_.id, &rec, &failed);
    if (failed) return;
    rec.id = cfg_.id;
    rec.identity = identity_.empty() ? rec.identity : identity_;
    json keep = {{"receiptCounter", Reg(regs, "receiptCounter")},
                 {"grandTotal", Reg(regs, "grandTotal")},
                 {"cancellations", Reg(regs, "cancellations")}};
    rec.registers = keep.dump();
    std::string err;
    if (journal_->PutPrinter(rec, &err))
        ownSinceRecord_ = false;
    else
        std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
}

void Printer::NoteOutside(const json& last, const json& now, const char* when) {
    const int64_t dn = Reg(now, "receiptCounter") - Reg(last, "receiptCounter");
    const int64_t dc = Reg(now, "cancellations") - Reg(last, "cancellations");
    if (dn == 0 && dc == 0) return;
    json after = now;
    int64_t v;
    if (!after.contains("grandTotal") && ReadRegister(cfg_.registers.grandTotal, &v))
        after["grandTotal"] = v;
    if (ReadRegister(cfg_.registers.reductions, &v)) after["reductions"] = v;
    Event e;
    e.printer = cfg_.id;
    e.kind = "outside-document";
    e.by = "ecfd";
    e.note = "the printer shows " + std::to_string(dn) + " document(s)" +
             (dc ? " and cancellations" : "") + " that the service did not make (" + when + ")";
    json before = {{"receiptCounter", Reg(last, "receiptCounter")},
                   {"grandTotal", Reg(last, "grandTotal")},
                   {"cancellations", Reg(last, "cancellations")}};
    e.detail = json{{"before", before}, {"after", after}}.dump();
    std::string err;
    if (!journal_->AddEvent(e, &err))
        std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
    else
        std::fprintf(LogStream(), "ecfd: printer %s: %s\n", cfg_.id.c_str(), e.note.c_str());
    if (bus_)
        bus_->Publish(
            "outside-document",
            {{"printer", cfg_.id}, {"note", e.note}, {"before", before}, {"after", after}});
}

Answer Printer::AcceptIdentity(const std::string& by, const std::string& note) {
    Answer why;
    if (!link_->IsOpen()) {
        std::string err;
        if (!OpenLink(&err))
            return MakeProblem(503, "unavailable", "The printer is unavailable", err);
    }
    // Without an answer the registers below cannot be read either.
    std::string serial, error;
    ReadSerial(&serial, &error);
    json now;
    if (!ReadSnapshot(&now))
        return MakeProblem(503, "unavailable", "The printer is unavailable",
                           "the printer's registers cannot be read");
    PrinterRecord before;
    bool failed = false;
    journal_->GetPrinter(cfg_.id, &before, &failed);
    if (failed)
        return MakeProblem(503, "unavailable", "The journal cannot be read",
                           "the journal's record of this printer cannot be read");
    Event e;
    e.printer = cfg_.id;
    e.kind = "printer-accepted";
    e.by = by;
    e.note = note;
    e.detail = json{{"before",
                     {{"identity", before.identity},
                      {"registers", json::parse(before.registers.empty() ? "{}" : before.registers,
                                                nullptr, false)}}},
                    {"after", {{"identity", serial}, {"registers", now}}}}
                   .dump();
    std::string err;
    if (!journal_->AddEvent(e, &err))
        return MakeProblem(503, "unavailable", "The journal cannot be written", err);
    identity_ = serial;
    Remember(now);
    {
        std::lock_guard<std::mutex> l(mu_);
        wrong_.clear();
        LogChangeLocked();
    }
    identityChecked_ = true;
    Answer a;
    a.body = {{"printer", cfg_.id}, {"identity", serial}, {"registers", now}, {"by", by}};
    return a;
}

namespace {
// A library code that says the port itself failed (the device went away: a
// printer switched off and on behind a USB adapter, an adapter re-plugged),
// not the printer: the port is opened again, following its name.
bool PortLost(const ecf::StatusTable& table, Model m, const std::string& exportName, int code) {
    // fiskal32's 12 is also the cheque layout's bad entry.
    if (exportName == "ImprimeCheque" || table.Lookup(code).known) return false;
    const ecf::Code* c = ecf::FindCode(m, code);
    if (!c) return false;
    static const char* const lost[] = {"NAO_ABERTA",     "ERRO_ABERTURA",     "ERRO_SERIAL",
                                       "SERIAL_FECHADA", "ERRO_CONFIGURACAO", "ERRO_TX",
                                       "ERRO_RX",        "ERRO_DEVICE",       "ERRO_DESCONHECIDO"};
    for (const char* n : lost)
        if (std::string(c->name) == n) return true;
    return false;
}
} // namespace

CallResult Printer::Call(const std::string& exportName, const std::vector<std::string>& args) {
    if (!ReadsOnly(exportName)) {
        if (!ownSinceRecord_ && !inReceipt_) MarkRecordStale();
        ownSinceRecord_ = true;
    }
    CallResult r = link_->Call(exportName, args);
    if (r.answered && PortLost(status_, cfg_.model, exportName, r.code)) {
        // Whether the frame reached the printer is unknown: no answer. The
        // worker goes, and the next request (or the idle loop) opens the
        // port again.
        link_->Close();
        r.answered = false;
        r.error = "the port failed (" + r.meaning + "); it is opened again";
    }
    if (!r.answered) {
        SetState(PrinterState::Unavailable, r.error);
    } else if (const ecf::Export* e = ecf::FindExport(cfg_.model, exportName)) {
        r.verdict = ecf::Judge(status_, *e, r.code, r.succeeded);
        {
            std::lock_guard<std::mutex> l(mu_);
            NoteConditionsLocked(exportName, r);
        }
        // The worker names a byte from the model's table; this printer's own
        // meaning of it is the one to show.
        if (cfg_.statusBytes.count(r.code & 0xFF) && !ecf::FindCode(cfg_.model, r.code))
            r.meaning = ecf::StatusMeaning(status_, r.code);
    } else {
        r.verdict = r.succeeded ? ecf::Verdict::Done : ecf::Verdict::Refused;
    }
    return r;
}

bool Printer::ReadRegister(const std::string& number, int64_t* value, std::string* raw) {
    CallResult r = Call("LeRegistradores", {number});
    if (!r.answered || !r.succeeded) return false;
    if (raw) *raw = r.out;
    bool ok = false;
    *value = Digits(r.out, &ok);
    return ok || raw;
}

bool Printer::ReadSnapshot(json* regs) {
    const RegisterMap& m = cfg_.registers;
    int64_t gt, counter, doc, sub, canc;
    if (!ReadRegister(m.grandTotal, &gt) || !ReadRegister(m.counter, &counter) ||
        !ReadRegister(m.docOpen, &doc) || !ReadRegister(m.subtotal, &sub) ||
        !ReadRegister(m.cancellations, &canc))
        return false;
    *regs = {{"grandTotal", gt},
             {"receiptCounter", counter},
             {"documentOpen", doc},
             {"subtotal", sub},
             {"cancellations", canc}};
    return true;
}

json Printer::Status() {
    json j;
    CallResult s = Call("StatusImpressora", {});
    if (s.answered)
        j["lastStatus"] = {{"code", s.code}, {"meaning", s.meaning}, {"ok", s.succeeded}};
    json regs;
    if (ReadSnapshot(&regs)) {
        std::string raw;
        int64_t v;
        j["registers"] = regs;
        if (ReadRegister(cfg_.registers.clock, &v, &raw)) j["printerTime"] = ClockText(raw);
        j["documentOpen"] = regs["documentOpen"].get<int64_t>() != 0;
        if (!j["documentOpen"].get<bool>()) SetLeft(""); // closed, by whoever
        j["receiptCounter"] = regs["receiptCounter"];
        j["grandTotal"] = DecimalText(regs["grandTotal"].get<int64_t>());
    }
    std::lock_guard<std::mutex> l(mu_);
    last_ = j;
    readAtMs_ = Journal::NowMs();
    return j;
}

Answer Printer::Record(const std::string& key, Decision d) {
    Answer& a = d.answer;
    a.body["state"] = ApiState(d.state);
    std::string err;
    PrinterRecord rec;
    const bool remember = d.printerAfter.is_object();
    // Ended without its registers known after it (not printed, settled):
    // the record says the service moved them, in the same transaction.
    const bool stale =
        !remember && ownSinceRecord_ && journal_->GetPrinter(cfg_.id, &rec) && MarkStale(&rec);
    if (remember) {
        rec.id = cfg_.id;
        rec.identity = identity_;
        rec.registers = d.printerAfter.dump();
        // The attention a person still has to see to stays on the record.
        PrinterRecord old;
        if (journal_->GetPrinter(cfg_.id, &old)) {
            rec.attention = old.attention;
            if (rec.identity.empty()) rec.identity = old.identity;
        }
    }
    if (journal_->Finish(key, d.state, d.receiptNumber, a.status, a.body.dump(), d.outcome,
                         d.settledFrom, &err, remember || stale ? &rec : nullptr)) {
        if (remember) ownSinceRecord_ = false;
    } else {
        // The printer's outcome is known but not recorded: say so rather than
        // give an answer the journal would not repeat.
        std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
    }
    if (bus_) {
        json e = {
            {"key", key}, {"printer", cfg_.id}, {"state", ApiState(d.state)}, {"status", a.status}};
        if (d.receiptNumber >= 0) e["receiptNumber"] = d.receiptNumber;
        bus_->Publish("receipt", e);
    }
    if (d.state == RState::Attention) RefreshAttention();
    return a;
}

Answer Printer::Pending(const std::string& key, const std::string& task, const std::string& why) {
    Answer a;
    a.status = 202;
    a.body = {
        {"key", key}, {"task", task}, {"state", "pending"}, {"printer", cfg_.id}, {"detail", why}};
    a.headers["Location"] = "/tasks/" + task;
    a.headers["Retry-After"] = "2";
    return a;
}

Answer Printer::Refused(const Step& step, const CallResult& r) {
    Refusal k = Classify(r.code);
    Answer a = MakeProblem(k.http, k.kind, k.title,
                           step.what + " (" + step.exportName + "): " + r.meaning);
    a.body["step"] = step.what;
    a.body["export"] = step.exportName;
    a.body["code"] = r.code;
    a.body["meaning"] = r.meaning;
    // What a person does about it, from the printer's status table.
    if (r.answered) {
        const ecf::StatusInfo s = status_.Lookup(r.code);
        if (s.known && !s.action.empty() && !ecf::FindCode(cfg_.model, r.code))
            a.body["action"] = s.action;
    }
    if (r.code >= 0 && r.code <= 255) a.body["statusByte"] = r.code;
    return a;
}

Answer Printer::RunReceipt(const std::string& key, const std::string& task, const std::string& hash,
                           const ReceiptPlan& plan) {
    // The receipt's own end keeps the journal's record of the printer.
    struct InReceipt {
        bool& flag;
        explicit InReceipt(bool& f) : flag(f) { flag = true; }
        ~InReceipt() { flag = false; }
    } inReceipt(inReceipt_);
    Answer why;
    bool ready = Ready(&why) && CloseLeftDocument(&why);
    // A port that failed on the way (the printer switched off and on behind
    // its adapter) is opened again at once: nothing was sent yet.
    if (!ready && !link_->IsOpen()) ready = Ready(&why) && CloseLeftDocument(&why);
    if (!ready) {
        // Nothing was sent: the client may send the same key again.
        why.body["key"] = key;
        why.body["state"] = "not-printed";
        return why;
    }
    // Where the printer stands before this receipt: the number it will have
    // and the cancellations so far, so that settling can tell this receipt
    // from any other document.
    int64_t counter0 = -1, cancellations0 = -1;
    auto readOpening = [&] {
        return ReadRegister(cfg_.registers.counter, &counter0) &&
               ReadRegister(cfg_.registers.cancellations, &cancellations0);
    };
    bool opened = readOpening();
    // A port that failed (the printer switched off and on behind its
    // adapter) is opened again at once, and read again: nothing was sent.
    if (!opened && !link_->IsOpen() && Ready(&why)) opened = readOpening();
    if (!opened) {
        Answer a = MakeProblem(503, "unavailable", "The printer is unavailable",
                               "the printer's registers cannot be read; nothing was sent");
        a.headers["Retry-After"] = "5";
        a.body["key"] = key;
        a.body["state"] = "not-printed";
        return a;
    }
    const json opening = {{"receiptCounter", counter0}, {"cancellations", cancellations0}};
    if (!ownSinceRecord_) {
        PrinterRecord rec;
        if (journal_->GetPrinter(cfg_.id, &rec)) {
            json last = json::parse(rec.registers.empty() ? "{}" : rec.registers, nullptr, false);
            if (Reg(last, "receiptCounter") >= 0 && !last.value("stale", false)) {
                NoteOutside(last, opening, "before a receipt");
                if (Reg(last, "receiptCounter") != counter0 ||
                    Reg(last, "cancellations") != cancellations0) {
                    json seen = opening;
                    int64_t gt;
                    if (ReadRegister(cfg_.registers.grandTotal, &gt)) seen["grandTotal"] = gt;
                    Remember(seen);
                }
            }
        }
    }
    Row row;
    row.key = key;
    row.task = task;
    row.printer = cfg_.id;
    row.hash = hash;
    row.totalCents = plan.totalCents;
    json cancel = {{"export", plan.cancel.exportName}, {"args", plan.cancel.args}};
    row.registers = json{{"cancel", cancel}, {"opening", opening}}.dump();
    std::string err;
    // First point: before the first command.
    if (!journal_->Insert(row, &err)) {
        Answer a = MakeProblem(503, "unavailable", "The journal cannot be written", err);
        a.body["key"] = key;
        a.body["state"] = "not-printed";
        return a;
    }
    // How the receipt ends when the printer said so itself (not settled).
    auto decided = [&](RState s, int64_t number, Answer a, const std::string& outcome,
                       const json* after = nullptr) {
        Decision d;
        d.state = s;
        d.receiptNumber = number;
        d.answer = std::move(a);
        d.outcome = outcome;
        if (after) d.printerAfter = *after;
        return Record(key, std::move(d));
    };
    auto uncertain = [&](const std::string& what) {
        // The worker is gone or hung: start it again and read the printer.
        Row r;
        journal_->Get(key, &r);
        std::string e;
        if (link_->IsOpen() || link_->Open(&e))
            if (std::optional<Decision> d = Settle(r)) return Record(key, std::move(*d));
        SetState(PrinterState::Unavailable, what);
        return Pending(key, task,
                       what + "; the receipt is settled from the printer when it "
                              "can be read");
    };
    // Every step up to the closing; the journal's row already says a receipt
    // may be open on the printer.
    for (size_t i = 0; i < plan.closing && i < plan.steps.size(); ++i) {
        const Step& st = plan.steps[i];
        CallResult r = Call(st.exportName, st.args);
        if (!r.answered) return uncertain(st.what + ": " + r.error);
        if (!r.carriedOut()) {
            Answer a = Refused(st, r);
            a.body["key"] = key;
            // Cancel what the printer has open, if anything.
            int64_t doc = 0;
            if (!ReadRegister(cfg_.registers.docOpen, &doc))
                return uncertain("reading the printer");
            if (doc == 1) {
                CallResult c = Call(plan.cancel.exportName, plan.cancel.args);
                if (!c.answered) return uncertain("cancelling: " + c.error);
                if (!c.carriedOut()) {
                    // Not printed all the same (its closing was never sent);
                    // the open receipt is cancelled before the next document.
                    a.body["cancelled"] = false;
                    return decided(RState::Cancelling, -1, a,
                                   st.what + " refused: " + r.meaning +
                                       "; cancelling the open receipt: " + c.meaning);
                }
                a.body["cancelled"] = true;
            }
            return decided(RState::NotPrinted, -1, a, st.what + " refused: " + r.meaning);
        }
    }
    // Second point: the registers just before the closing.
    json regs;
    if (!ReadSnapshot(&regs)) return uncertain("reading the registers before the closing");
    regs["cancel"] = cancel;
    regs["change"] = plan.changeCents;
    regs["opening"] = opening;
    if (!journal_->MarkClosing(key, regs.dump(), &err)) {
        // Not recorded: the closing is not sent; the receipt is cancelled.
        Call(plan.cancel.exportName, plan.cancel.args);
        Answer a = MakeProblem(503, "unavailable", "The journal cannot be written", err);
        a.body["key"] = key;
        return decided(RState::NotPrinted, -1, a, "journal write failed");
    }
    const Step& closing = plan.steps[plan.closing];
    CallResult r = Call(closing.exportName, closing.args);
    if (r.carriedOut()) {
        int64_t number = -1, v;
        std::string raw;
        Answer a;
        a.status = 200;
        a.body = {{"key", key},
                  {"task", task},
                  {"printer", cfg_.id},
                  {"total", DecimalText(plan.totalCents)},
                  {"change", DecimalText(plan.changeCents)}};
        if (ReadRegister(cfg_.registers.counter, &number)) a.body["receiptNumber"] = number;
        if (ReadRegister(cfg_.registers.clock, &v, &raw)) a.body["printerTime"] = ClockText(raw);
        // Third point: the result, with what the printer's registers now
        // are (this receipt's own step) for the journal's record of it.
        json after = {{"receiptCounter", number},
                      {"grandTotal", Reg(regs, "grandTotal") + plan.totalCents},
                      {"cancellations", Reg(regs, "cancellations")}};
        return decided(RState::Printed, number, a, "printed", number >= 0 ? &after : nullptr);
    }
    // Refused, timed out or no answer at all: only the printer can say
    // whether it printed.
    Row now;
    journal_->Get(key, &now);
    std::string e;
    if (!r.answered) {
        if (!link_->Open(&e)) return Pending(key, task, "closing: " + r.error);
    }
    std::optional<Decision> d = Settle(now);
    if (!d) return Pending(key, task, "closing: " + (r.answered ? r.meaning : r.error));
    Answer& a = d->answer;
    if (a.problem() && r.answered) {
        // Not printed: the answer says what the printer said to the closing.
        Answer p = Refused(closing, r);
        for (auto it = p.body.begin(); it != p.body.end(); ++it)
            if (!a.body.contains(it.key()) || it.key() == "type" || it.key() == "title" ||
                it.key() == "detail" || it.key() == "status")
                a.body[it.key()] = it.value();
        a.status = p.status;
    }
    return Record(key, std::move(*d));
}

bool Printer::SettleAll() {
    bool unreadable = false;
    const std::vector<Row> rows = journal_->Unsettled(cfg_.id, &unreadable);
    if (unreadable) return false;
    for (const Row& r : rows) {
        std::optional<Decision> d = Settle(r);
        if (!d) return false;
        Record(r.key, std::move(*d));
    }
    return true;
}

std::optional<Decision> Printer::Settle(const Row& row) {
    json before = json::parse(row.registers.empty() ? "{}" : row.registers, nullptr, false);
    if (before.is_discarded()) before = json::object();
    json now;
    if (!ReadSnapshot(&now)) return std::nullopt;
    Answer a;
    a.body = {{"key", row.key}, {"task", row.task}, {"printer", row.printer}, {"settled", true}};
    json cancel = before.value("cancel", json::object());
    std::string exportName = cancel.value("export", std::string());
    std::vector<std::string> args;
    for (const auto& x : cancel.value("args", json::array()))
        args.push_back(x.get<std::string>());
    if (exportName.empty()) {
        exportName = cfg_.model == Model::Fiskal32 ? "CancelaVenda" : "CancelaCupom";
        args = cfg_.model == Model::Fiskal32 ? std::vector<std::string>{""}
                                             : std::vector<std::string>{"0", ""};
    }
    json read = {{"before", before}, {"after", now}};
    read["before"].erase("cancel");
    read["before"].erase("change");
    const int64_t docNow = now["documentOpen"];
    Decision d;
    d.settledFrom = read.dump();
    // A problem answer saying the receipt was not printed, with what settling knows.
    auto notPrinted = [&](const std::string& detail) {
        Answer p = MakeProblem(503, "unavailable", "The receipt was not printed", detail);
        p.body.update(a.body);
        return p;
    };
    // Cancels the receipt left open. False when the printer refuses now (no
    // paper, say): the row stays as it is and is taken up again later.
    auto cancelOpen = [&]() {
        CallResult c = Call(exportName, args);
        if (!c.answered) return false;
        if (!c.succeeded) {
            SetState(PrinterState::Unavailable,
                     "the receipt left open cannot be cancelled now: " + c.meaning);
            return false;
        }
        return true;
    };
    // This receipt's own document: the number it took at its opening (the
    // counter before it, one on) and no cancellation since. A row written
    // by an older ecfd knows no opening: it is settled by the rule it was
    // written under (whatever is open is its receipt; the counter may have
    // moved by the closing's own step).
    const json opening = before.value("opening", json::object());
    const int64_t c0 = Reg(opening, "receiptCounter"), k0 = Reg(opening, "cancellations");
    const bool legacy = c0 < 0;
    const int64_t n1 = now["receiptCounter"], k1 = Reg(now, "cancellations");
    const bool ownOpen = docNow == 1 && (legacy || (n1 == c0 + 1 && k1 == k0));
    // Not printed, and the receipt left open is proven to be this one: it is
    // cancelled; another's is left alone (another program's sale).
    auto leftOpen = [&](Decision* dd, const std::string& interrupted) {
        dd->state = RState::NotPrinted;
        if (docNow != 1) {
            dd->outcome = interrupted;
            dd->answer = notPrinted(interrupted);
            return true;
        }
        if (ownOpen) {
            if (!cancelOpen()) return false;
            dd->outcome = interrupted + "; its open receipt was cancelled";
            dd->answer = notPrinted(dd->outcome);
            dd->answer.body["cancelled"] = true;
            return true;
        }
        dd->outcome = interrupted + "; the document open on the printer is not proven to be this "
                                    "receipt and was left alone";
        dd->answer = notPrinted(dd->outcome);
        dd->answer.body["cancelled"] = false;
        return true;
    };
    if (row.state == RState::Cancelling) {
        // Answered not printed already; only its open receipt is left.
        json recorded = json::parse(row.response.empty() ? "{}" : row.response, nullptr, false);
        if (recorded.is_discarded()) recorded = json::object();
        if (ownOpen && !cancelOpen()) return std::nullopt;
        recorded["cancelled"] = docNow != 1 || ownOpen;
        d.state = RState::NotPrinted;
        d.answer.status = row.status;
        d.answer.body = recorded;
        d.outcome = ownOpen || docNow != 1
                        ? row.outcome
                        : row.outcome + "; the document open on the printer is not proven to "
                                        "be this receipt and was left alone";
        return d;
    }
    if (row.state == RState::Received) {
        // The closing was never sent: the receipt cannot have printed.
        if (!leftOpen(&d, "the receipt was interrupted before its closing")) return std::nullopt;
        return d;
    }
    const int64_t gt0 = before.value("grandTotal", int64_t(-1));
    const int64_t n0 = before.value("receiptCounter", int64_t(-1));
    const int64_t sub0 = Reg(before, "subtotal"), kc = Reg(before, "cancellations");
    const int64_t gt1 = now["grandTotal"];
    // The number this receipt has once closed: the one after the counter
    // before its opening, whichever of its opening or closing moves the
    // counter.
    const int64_t number = c0 + 1;
    const bool itsNumber =
        legacy ? n0 >= 0 && n1 - n0 >= 0 && n1 - n0 <= 1 : n1 == number && k1 == kc;
    // Printed only when the registers prove that the document closed was
    // this one: nothing open, its number the last, the grand total moved by
    // exactly its total, and no cancellation since.
    if (docNow == 0 && gt0 >= 0 && itsNumber && gt1 - gt0 == row.totalCents &&
        row.totalCents != 0) {
        a.status = 200;
        a.body["receiptNumber"] = n1;
        a.body["total"] = DecimalText(row.totalCents);
        a.body["change"] = DecimalText(before.value("change", int64_t(0)));
        int64_t v;
        std::string raw;
        if (ReadRegister(cfg_.registers.clock, &v, &raw)) a.body["printerTime"] = ClockText(raw);
        d.state = RState::Printed;
        d.receiptNumber = n1;
        d.answer = a;
        d.outcome = "printed (settled from the registers)";
        return d;
    }
    // Not printed when they prove it: this receipt still open, nothing moved
    // since the closing was sent...
    if (docNow == 1 && gt1 == gt0 && n1 == n0 && k1 == kc) {
        if (!cancelOpen()) return std::nullopt;
        d.state = RState::NotPrinted;
        d.outcome = "the closing did not take; the open receipt was cancelled";
        d.answer = notPrinted(d.outcome);
        d.answer.body["cancelled"] = true;
        return d;
    }
    // ...or this receipt cancelled on the printer (by a person or another
    // program): nothing sold, no other document, the cancellations moved by
    // exactly its subtotal.
    if (docNow == 0 && gt1 == gt0 && n1 == n0 && sub0 > 0 && kc >= 0 && k1 - kc == sub0) {
        d.state = RState::NotPrinted;
        d.outcome = "the open receipt was cancelled on the printer before its closing took";
        d.answer = notPrinted(d.outcome);
        d.answer.body["cancelled"] = true;
        return d;
    }
    // Anything else: the registers cannot tell. A person decides.
    d.state = RState::Attention;
    d.answer = MakeProblem(500, "attention", "The receipt needs a person",
                           "the printer's registers do not show whether this receipt printed");
    d.answer.body.update(a.body);
    d.answer.body["read"] = read;
    d.outcome = "the registers cannot tell whether it printed";
    return d;
}

// ---------------------------------------------------------------- Service

Service::~Service() {
    Stop();
}

void Service::AddPrinter(PrinterConfig cfg, std::unique_ptr<Link> link, size_t queueMax) {
    std::string id = cfg.id;
    printers_[id] =
        std::make_unique<Printer>(std::move(cfg), std::move(link), journal_, queueMax, &events_);
}

void Service::Start() {
    for (auto& p : printers_)
        p.second->Start();
}

void Service::Stop() {
    events_.Close();
    for (auto& p : printers_)
        p.second->Stop();
}

Printer* Service::Find(const std::string& id) {
    auto it = printers_.find(id);
    return it == printers_.end() ? nullptr : it->second.get();
}

static Answer NoPrinter(const std::string& id) {
    return MakeProblem(404, "not-found", "No such printer", "no printer \"" + id + "\"");
}

static Answer Recorded(const Row& r) {
    Answer a;
    if (IsFinal(r.state) && !r.response.empty()) {
        a.status = r.status;
        a.body = json::parse(r.response, nullptr, false);
        if (a.body.is_discarded()) a.body = json::object();
        return a;
    }
    a.status = 202;
    a.body = {{"key", r.key}, {"task", r.task}, {"state", "pending"}, {"printer", r.printer}};
    a.headers["Location"] = "/tasks/" + r.task;
    a.headers["Retry-After"] = "2";
    return a;
}

Answer Service::Receipt(const std::string& printer, const std::string& key, const json& doc,
                        bool async) {
    Printer* p = Find(printer);
    if (!p) return NoPrinter(printer);
    const std::string lost = journal_->Lost();
    if (!lost.empty()) {
        // A receipt taken now would be forgotten at the next start, and its
        // key printed again: none is taken until a person sees to it.
        if (!journalLostLogged_.exchange(true))
            std::fprintf(LogStream(),
                         "ecfd: journal: %s; receipts are refused until ecfd is "
                         "restarted on a kept journal\n",
                         lost.c_str());
        Answer a =
            MakeProblem(503, "journal-lost", "The journal is lost", lost + "; nothing was sent");
        a.body["key"] = key;
        a.headers["Retry-After"] = "30";
        return a;
    }
    const std::string hash = DocumentHash(doc);
    // A different document (or printer) under a used key: 422, naming what
    // the key holds, the original receipt's state and number, so that a
    // page reloaded after a crash never takes a printed key for a sale still
    // to make.
    auto conflict = [&](const std::string& state, int64_t number, const std::string& task) {
        Answer a = MakeProblem(422, "conflict", "The key was used for another receipt",
                               "the Idempotency-Key was already used with a different document; "
                               "the state is that receipt's");
        a.body["key"] = key;
        a.body["state"] = state;
        if (number >= 0) a.body["receiptNumber"] = number;
        if (state == "pending") a.body["task"] = task;
        return a;
    };
    std::unique_lock<std::mutex> l(mu_);
    auto it = inflight_.find(key);
    if (it != inflight_.end()) {
        if (it->second.hash != hash || it->second.printer != printer)
            return conflict("pending", -1, it->second.task);
        Answer a;
        a.status = 202;
        a.body = {{"key", key},
                  {"task", it->second.task},
                  {"state", "pending"},
                  {"printer", it->second.printer}};
        a.headers["Location"] = "/tasks/" + it->second.task;
        a.headers["Retry-After"] = "1";
        return a;
    }
    Row row;
    bool unreadable = false;
    if (journal_->Get(key, &row, &unreadable)) {
        if (!SameDocument(row.hash, doc) || row.printer != printer)
            return conflict(ApiState(row.state), row.receiptNumber, row.task);
        return Recorded(row);
    }
    if (unreadable) {
        // Whether this key printed is in the part that cannot be read:
        // nothing is sent, and nothing recorded.
        Answer a = MakeProblem(503, "journal-unreadable", "The journal cannot be read",
                               "the key cannot be looked up in the journal; nothing was sent");
        a.body["key"] = key;
        a.headers["Retry-After"] = "30";
        return a;
    }
    ReceiptPlan plan;
    std::vector<Problem> problems;
    if (!PlanReceipt(p->config().model, doc, &plan, &problems, p->config().footer)) {
        Answer a = MakeProblem(400, "invalid-document", "The receipt is not valid",
                               std::to_string(problems.size()) + " problem(s); nothing was sent");
        a.body["key"] = key;
        a.body["state"] = "not-printed";
        a.body["final"] = false; // nothing recorded: the key is still free
        json list = json::array();
        for (const auto& pr : problems)
            list.push_back({{"pointer", pr.pointer}, {"detail", pr.detail}});
        a.body["problems"] = list;
        return a;
    }
    const std::string task = NewTaskId();
    auto promise = std::make_shared<std::promise<Answer>>();
    InFlight f{task, hash, printer, promise->get_future().share()};
    bool queued = p->Enqueue([this, p, key, task, hash, plan, promise] {
        Answer a = p->RunReceipt(key, task, hash, plan);
        if (!a.body.contains("key")) a.body["key"] = key;
        Row r;
        const bool recorded = journal_->Get(key, &r);
        // Refused before the journal held the key (the printer could not be
        // used, the journal not written): nothing was sent, nothing is
        // recorded, and the same key may be sent again.
        if (!recorded && a.problem()) a.body["final"] = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            inflight_.erase(key);
            tasks_.erase(task);
            if (!recorded) {
                unrecorded_[task] = a;
                unrecordedOrder_.push_back(task);
                if (unrecordedOrder_.size() > 1000) {
                    unrecorded_.erase(unrecordedOrder_.front());
                    unrecordedOrder_.pop_front();
                }
            }
        }
        promise->set_value(a);
    });
    if (!queued) {
        Answer a =
            MakeProblem(503, "queue-full", "The printer's queue is full", "try again in a moment");
        a.headers["Retry-After"] = "2";
        a.body["key"] = key;
        a.body["state"] = "not-printed";
        a.body["final"] = false;
        return a;
    }
    inflight_[key] = f;
    tasks_[task] = key;
    l.unlock();
    // A printer that hangs holds only a few connections: the others' receipts
    // wait in its queue and their clients follow their tasks.
    if (async || !WaitOn(p, [&](int ms) {
            return f.result.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
        })) {
        Answer a;
        a.status = 202;
        a.body = {{"key", key}, {"task", task}, {"state", "pending"}, {"printer", printer}};
        a.headers["Location"] = "/tasks/" + task;
        if (!async) a.headers["Retry-After"] = "5";
        return a;
    }
    return f.result.get();
}

Answer Service::Task(const std::string& id) {
    std::string key;
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = tasks_.find(id);
        if (it != tasks_.end()) key = it->second;
        auto u = unrecorded_.find(id);
        if (u != unrecorded_.end()) {
            Answer a;
            a.body = {{"task", id},
                      {"key", u->second.body.value("key", std::string())},
                      {"state", u->second.body.value("state", std::string("not-printed"))},
                      {"status", u->second.status},
                      {"result", u->second.body}};
            if (u->second.body.value("final", true) == false) a.body["final"] = false;
            return a;
        }
    }
    Answer a;
    Row row;
    bool unreadable = false;
    bool found = !key.empty() ? journal_->Get(key, &row, &unreadable)
                              : journal_->GetByTask(id, &row, &unreadable);
    if (unreadable)
        return MakeProblem(503, "unavailable", "The journal cannot be read",
                           "the task cannot be looked up in the journal");
    if (!found && key.empty())
        return MakeProblem(404, "not-found", "No such task", "no task \"" + id + "\"");
    a.status = 200;
    if (!found || !IsFinal(row.state)) {
        a.body = {{"task", id}, {"key", found ? row.key : key}, {"state", "pending"}};
        return a;
    }
    Answer rec = Recorded(row);
    a.body = {{"task", id},
              {"key", row.key},
              {"state", ApiState(row.state)},
              {"status", rec.status},
              {"result", rec.body}};
    return a;
}

bool Service::WaitOn(Printer* p, const std::function<bool(int ms)>& done) {
    const std::string id = p->config().id;
    {
        std::lock_guard<std::mutex> l(mu_);
        ++waiting_[id];
    }
    bool answered = false;
    for (;;) {
        if (done(250)) {
            answered = true;
            break;
        }
        if (p->StalledMs() <= kStalledMs) continue;
        std::lock_guard<std::mutex> l(mu_);
        if (waiting_[id] > kWaitersOnStalled) break;
    }
    std::lock_guard<std::mutex> l(mu_);
    --waiting_[id];
    return answered;
}

namespace {
Answer Stalled(Printer* p) {
    Answer a = MakeProblem(503, "queue-full", "The printer is not answering",
                           "printer " + p->config().id + " has been serving one request for " +
                               std::to_string(p->StalledMs() / 1000) + " s; try again in a moment");
    a.headers["Retry-After"] = "5";
    return a;
}
} // namespace

Answer Service::RunOn(Printer* p, std::function<Answer()> fn, bool mayLeave) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    if (!p->Enqueue([promise, fn] { promise->set_value(fn()); })) {
        Answer a =
            MakeProblem(503, "queue-full", "The printer's queue is full", "try again in a moment");
        a.headers["Retry-After"] = "2";
        return a;
    }
    if (!mayLeave) return fut.get();
    if (!WaitOn(p, [&](int ms) {
            return fut.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
        }))
        return Stalled(p);
    return fut.get();
}

Answer Service::JournalList(const std::string& printer, const std::string& state, int limit) {
    Answer a;
    a.body = {{"receipts", json::array()}};
    for (const Row& r : journal_->Recent(printer, state, limit)) {
        const std::string st = ApiState(r.state);
        json o = {
            {"key", r.key},         {"task", r.task},       {"printer", r.printer},
            {"hash", r.hash},       {"state", st},          {"total", DecimalText(r.totalCents)},
            {"outcome", r.outcome}, {"created", r.created}, {"updated", r.updated}};
        o["receiptNumber"] = r.receiptNumber >= 0 ? json(r.receiptNumber) : json(nullptr);
        o["created"] = IsoTime(r.created);
        o["updated"] = IsoTime(r.updated);
        a.body["receipts"].push_back(o);
    }
    return a;
}

Answer Service::ListPrinters() {
    Answer a;
    a.body = {{"printers", json::array()}};
    for (auto& p : printers_)
        a.body["printers"].push_back(p.second->Summary());
    return a;
}

Answer Service::GetPrinter(const std::string& id) {
    Printer* p = Find(id);
    if (!p) return NoPrinter(id);
    // A printer that hangs is answered from what is known.
    if (p->StalledMs() > kStalledMs) {
        Answer a;
        a.body = p->Summary();
        return a;
    }
    return RunOn(
        p,
        [p] {
            Answer why;
            // The status is read even while settling waits (it shows why).
            if (p->Ready(&why) || p->LinkOpen()) p->Status();
            Answer a;
            a.body = p->Summary();
            // Busy only with this very request.
            if (a.body["state"] == PrinterStateName(PrinterState::Busy)) {
                a.body["state"] = PrinterStateName(PrinterState::Ready);
                if (a.body["health"]["state"] == "processing" && a.body.value("queue", 0) == 0)
                    a.body["health"]["state"] = "idle";
            }
            return a;
        },
        true);
}

Answer Service::AcceptPrinter(const std::string& printer, const json& body) {
    Printer* p = Find(printer);
    if (!p) return NoPrinter(printer);
    auto bad = [](const std::string& e) {
        return MakeProblem(400, "invalid-request", "The request is not valid", e);
    };
    if (!body.is_object()) return bad("the body must be a JSON object");
    const json by = body.value("by", json()), note = body.value("note", json(""));
    if (!by.is_string() || by.get<std::string>().empty() || by.get<std::string>().size() > 64)
        return bad("\"by\" (who accepts the printer) is 1 to 64 characters");
    if (!note.is_string() || note.get<std::string>().size() > 500)
        return bad("\"note\" is at most 500 characters");
    const std::string who = by.get<std::string>(), why = note.get<std::string>();
    return RunOn(p, [p, who, why] { return p->AcceptIdentity(who, why); });
}

Answer Service::CallExport(const std::string& printer, const std::string& exportName,
                           const std::vector<std::string>& args) {
    Printer* p = Find(printer);
    if (!p) return NoPrinter(printer);
    return RunOn(p, [p, exportName, args] {
        Answer why;
        if (!p->Ready(&why)) return why;
        CallResult r = p->Call(exportName, args);
        Answer a;
        if (!r.answered) {
            a = MakeProblem(503, "unavailable", "The printer is unavailable", r.error);
            return a;
        }
        if (r.code == -1 && !r.error.empty()) {
            a = MakeProblem(400, "invalid-request", "The call is not valid", r.error);
            return a;
        }
        a.body = {
            {"export", exportName}, {"code", r.code}, {"meaning", r.meaning}, {"ok", r.succeeded}};
        if (!r.out.empty()) a.body["out"] = r.out;
        return a;
    });
}

} // namespace ecfd
