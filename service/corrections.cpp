// What a person decides about a receipt after the fact, on the record: a
// receipt waiting for a person (`attention`) resolved as printed or not
// printed, and a printed receipt cancelled on the printer. The journal keeps
// who, when and why beside the receipt, and the key's answer is the new one
// from then on.
#include "catalog.h"
#include "core.h"

#include <optional>

namespace ecfd {

using nlohmann::json;

namespace {

// Parses a JSON text kept in a row. An empty text gives an empty object, and a text that is not
// JSON is kept as a JSON string rather than dropped, so "abc" becomes "abc".
json Parsed(const std::string& s) {
    json j = json::parse(s.empty() ? "{}" : s, nullptr, false);
    return j.is_discarded() ? json(s) : j;
}

// A person's name or note: 1 to `max` bytes without control characters.
bool PersonText(const json& body, const char* name, size_t max, std::string* out,
                std::string* err) {
    // A missing field reads as null and fails the string test, so it is refused like an empty one.
    // The limit counts bytes. Only bytes below 32 and byte 127 are refused, so bytes of 128 and up
    // pass and multibyte UTF-8 text is accepted.
    const json v = body.value(name, json());
    bool ok = v.is_string() && !v.get<std::string>().empty() && v.get<std::string>().size() <= max;
    if (ok)
        for (unsigned char c : v.get<std::string>())
            ok = ok && c >= 32 && c != 127;
    if (!ok) {
        *err = std::string("\"") + name + "\" is a text of 1 to " + std::to_string(max) +
               " characters";
        return false;
    }
    *out = v.get<std::string>();
    return true;
}

// A 409 that also carries the key and the row's present state, so the client sees what the receipt
// is now.
Answer WrongState(const Row& row, const std::string& title, const std::string& detail) {
    Answer a = MakeProblem(409, "wrong-state", title, detail);
    a.body["key"] = row.key;
    a.body["state"] = ApiState(row.state);
    return a;
}

// The printed receipt under `key`, to be cancelled; else the answer that
// refuses it (no such key, a journal that cannot be read, another state).
std::optional<Answer> PrintedRow(Journal* journal, const std::string& key, Row* row) {
    // Get false with `failed` set means the journal could not be read (503); without it, the key
    // is unknown (404). On nullopt, `row` holds the printed receipt for the caller to use.
    bool failed = false;
    if (!journal->Get(key, row, &failed))
        return failed
                   ? MakeProblem(503, "journal-unreadable", "The journal cannot be read",
                                 "the key cannot be looked up in the journal")
                   : MakeProblem(404, "not-found", "No such receipt", "no receipt under this key");
    if (row->state != RState::Printed)
        return WrongState(*row, "Only a printed receipt is cancelled",
                          std::string("its state is ") + StateName(row->state));
    return std::nullopt;
}

// The operator printed on a cancellation: printable ASCII up to the model's width.
bool Operator(const json& body, Model m, std::string* out, std::string* err) {
    // An absent "operator" is accepted and leaves `out` as the caller had it. The width is the
    // model's field width for CancelaCupom's "oper". Only printable ASCII (32 to 126) passes,
    // which is stricter than PersonText, because this text is printed.
    if (!body.contains("operator")) return true;
    const size_t w = size_t(ecf::FieldWidth(m, "CancelaCupom", "oper"));
    bool ok = body["operator"].is_string() && body["operator"].get<std::string>().size() <= w;
    if (ok)
        for (unsigned char c : body["operator"].get<std::string>())
            ok = ok && c >= 32 && c <= 126;
    if (!ok) {
        *err = "\"operator\" is up to " + std::to_string(w) + " printable characters";
        return false;
    }
    *out = body["operator"].get<std::string>();
    return true;
}

} // namespace

// Asks for at most two rows: the first is named and a second only adds "(and other receipts)". On
// a read failure attention_ stays as it was. With no rows the reason is empty and the attention
// clears.
void Printer::RefreshAttention() {
    bool failed = false;
    const std::vector<Row> rows = journal_->InAttention(cfg_.id, 2, &failed);
    if (failed) return; // as it was
    std::string reason;
    if (!rows.empty()) {
        reason = "receipt " + rows[0].key + " needs a person: " + rows[0].outcome;
        if (rows.size() > 1) reason += " (and other receipts)";
    }
    std::lock_guard<std::mutex> l(mu_);
    // Logs only on a change, so repeated refreshes say nothing new.
    if (attention_ == reason) return;
    attention_ = reason;
    LogChangeLocked();
}

// The body is checked in full (state, by, note, receiptNumber) before the journal is read, so a
// bad request touches nothing.
Answer ResolveReceipt(Journal* journal, const std::string& key, const json& body,
                      std::string* printer) {
    auto bad = [](const std::string& e) {
        return MakeProblem(400, "invalid-request", "The request is not valid", e);
    };
    if (!body.is_object()) return bad("the body must be a JSON object");
    const std::string state =
        body.value("state", json()).is_string() ? body["state"].get<std::string>() : std::string();
    if (state != "printed" && state != "not-printed")
        return bad("\"state\" is printed or not-printed");
    const bool printed = state == "printed";
    std::string by, note, err;
    if (!PersonText(body, "by", 64, &by, &err) || !PersonText(body, "note", 500, &note, &err))
        return bad(err);
    std::optional<int64_t> number;
    if (body.contains("receiptNumber")) {
        const json& n = body["receiptNumber"];
        // A receipt number only identifies a receipt that printed, so it is refused with
        // "not-printed".
        if (!printed) return bad("\"receiptNumber\" goes with \"state\": \"printed\" only");
        if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 999999999)
            return bad("\"receiptNumber\" is the number printed on the receipt (0 to 999999999)");
        number = n.get<int64_t>();
    }
    Row row;
    bool failed = false;
    if (!journal->Get(key, &row, &failed)) {
        if (failed)
            return MakeProblem(503, "journal-unreadable", "The journal cannot be read",
                               "the key cannot be looked up in the journal");
        return MakeProblem(404, "not-found", "No such receipt", "no receipt under this key");
    }
    // Set before the state check, so the caller can refresh the printer's attention even when the
    // row is no longer in attention.
    if (printer) *printer = row.printer;
    if (row.state != RState::Attention)
        return WrongState(row, "The receipt is not waiting for a person",
                          std::string("its state is ") + StateName(row.state) +
                              "; only a receipt in attention is resolved");
    // A number already taken by another key's printed receipt on the same printer is refused. Rows
    // with that number in other states do not block it.
    if (number)
        for (const Row& other : journal->WithNumber(row.printer, *number))
            if (other.key != row.key && other.state == RState::Printed) {
                Answer a = MakeProblem(409, "conflict", "The receipt number is another receipt's",
                                       "receipt " + std::to_string(*number) + " of " + row.printer +
                                           " is the one printed under key " + other.key);
                a.body["key"] = row.key;
                a.body["state"] = ApiState(row.state);
                return a;
            }
    const int64_t at = Journal::NowMs();
    const json resolved = {{"by", by}, {"note", note}, {"at", IsoTime(at)}};
    // The registers recorded with the row, without their "cancel" entry. They give the change in
    // the answer and go into the event's detail.
    json regs = Parsed(row.registers);
    if (regs.is_object()) regs.erase("cancel");
    // The key's answer from now on.
    Answer a;
    // A printed resolution answers like a printed receipt. The total comes from totalCents,
    // "change" only when the registers hold an integer, and the number only when the person gave
    // one.
    if (printed) {
        a.body = {{"total", DecimalText(row.totalCents)}};
        if (regs.is_object() && regs.contains("change") && regs["change"].is_number_integer())
            a.body["change"] = DecimalText(regs["change"].get<int64_t>());
        if (number) a.body["receiptNumber"] = *number;
    } else {
        // The key's client gets this 503 from now on, with the person's note in it.
        a = MakeProblem(503, "unavailable", "The receipt was not printed",
                        "a person found that it did not print: " + note);
    }
    // The identifying fields, state and resolution overwrite any of the same name set above.
    a.body.update({{"key", row.key}, {"task", row.task}, {"printer", row.printer}});
    a.body["state"] = state;
    a.body["resolved"] = resolved;
    Event e;
    e.printer = row.printer;
    e.kind = "resolved";
    e.key = row.key;
    e.by = by;
    e.note = note;
    e.at = at;
    e.detail = json{{"state", state},
                    {"receiptNumber", number ? json(*number) : json(nullptr)},
                    {"outcome", row.outcome},
                    {"registers", regs},
                    {"read", Parsed(row.settledFrom)}}
                   .dump();
    // The amend applies only while the row is still in attention. A refusal with an empty error
    // means another resolution changed it first (409); an error text means the write failed (503).
    if (!journal->Amend(row.key, printed ? RState::Printed : RState::NotPrinted, a.status,
                        a.body.dump(), "resolved by " + by + " as " + state, e, &err,
                        RState::Attention, number)) {
        if (err.empty())
            return WrongState(row, "The receipt was resolved meanwhile",
                              "another resolution came first; nothing was changed");
        return MakeProblem(503, "unavailable", "The journal cannot be written", err);
    }
    // The resolver gets a summary that wraps the key's new answer and status under "result".
    Answer r;
    r.body = {{"key", row.key},       {"printer", row.printer}, {"state", state},
              {"resolved", resolved}, {"status", a.status},     {"result", a.body}};
    return r;
}

Answer Printer::CancelLast(const std::string& oper, const std::string& by, const std::string& note,
                           const std::string& key) {
    // Every "cannot tell now" answer suggests a retry after 5 seconds and names the key when there
    // is one.
    auto unavailable = [&](const std::string& detail) {
        Answer a = MakeProblem(503, "unavailable", "The printer is unavailable", detail);
        a.headers["Retry-After"] = "5";
        if (!key.empty()) a.body["key"] = key;
        return a;
    };
    Row row;
    // With a key, the row must be a printed receipt. Without one, `row` stays empty and only the
    // registers decide.
    if (!key.empty()) {
        if (std::optional<Answer> no = PrintedRow(journal_, key, &row)) return *no;
    }
    json before;
    // The registers are read before anything is sent, so this failure can truthfully say nothing
    // was sent.
    if (!ReadSnapshot(&before))
        return unavailable("the printer's registers cannot be read; nothing was sent");
    // Example: the row's number is 120 and the counter reads 121. Another document came after it,
    // so the request is refused without sending anything.
    const int64_t doc = before["documentOpen"], counter = before["receiptCounter"];
    // The printer cancels its last document only: this receipt must be it,
    // with nothing opened since.
    if (!key.empty() && (doc != 0 || counter != row.receiptNumber))
        return WrongState(row, "The receipt is not the printer's last document",
                          doc != 0 ? "a document is open on the printer; nothing was sent"
                                   : "the printer's last document is number " +
                                         std::to_string(counter) + ", this receipt is number " +
                                         std::to_string(row.receiptNumber) +
                                         "; only the last document can be cancelled, and "
                                         "nothing was sent");
    // Fiskal32 takes the operator alone; other models take a leading "0" before it.
    const Step step = cfg_.model == Model::Fiskal32 ? Step{"cancel", "CancelaCupom", {oper}}
                                                    : Step{"cancel", "CancelaCupom", {"0", oper}};
    CallResult r = Call(step.exportName, step.args);
    json call = {{"step", step.what},
                 {"export", step.exportName},
                 {"code", r.code},
                 {"meaning", r.meaning},
                 {"ok", r.succeeded}};
    json after = json::object();
    // With no answer, the printer may still have cancelled. The link is reopened when it dropped,
    // and the cancellations and receipt counter are compared: both unchanged means nothing was
    // cancelled. Either changing, say cancellations going from 4 to 5, is taken as done and
    // recorded below.
    if (!r.answered) {
        // Whether it took is for the registers to say.
        std::string err;
        if (!link_->IsOpen() && OpenLink(&err)) SetState(PrinterState::Ready);
        if (!link_->IsOpen() || !ReadSnapshot(&after))
            return unavailable(step.what + " (" + step.exportName + "): " + r.error +
                               "; whether it was cancelled is not known until the printer can "
                               "be read (its cancellations register)");
        if (after["cancellations"] == before["cancellations"] &&
            after["receiptCounter"] == before["receiptCounter"])
            return unavailable(step.what + " (" + step.exportName + "): " + r.error +
                               "; nothing was cancelled");
    } else if (!r.carriedOut()) {
        // The printer's status table turns the refusal into the HTTP status and kind. "statusByte"
        // is given only when the code fits in a byte.
        const Refusal k = Classify(r.code);
        Answer a = MakeProblem(k.http, k.kind, "The printer refused a command",
                               step.what + " (" + step.exportName + "): " + r.meaning);
        a.body["step"] = step.what;
        a.body["code"] = r.code;
        a.body["meaning"] = r.meaning;
        if (r.code >= 0 && r.code <= 255) a.body["statusByte"] = r.code;
        a.body["calls"] = json::array({call});
        if (!key.empty()) {
            a.body["key"] = key;
            a.body["state"] = ApiState(row.state);
        }
        return a;
    } else if (!ReadSnapshot(&after)) {
        after = json::object();
    }
    // On the record: the receipt's row when the journal has it, else an event.
    const int64_t at = Journal::NowMs();
    json cancellation = {{"by", by}, {"note", note}, {"at", IsoTime(at)}};
    if (after.contains("receiptCounter")) cancellation["document"] = after["receiptCounter"];
    Event e;
    e.printer = cfg_.id;
    e.kind = "cancelled";
    e.by = by;
    e.note = note;
    e.at = at;
    // "receiptNumber" is given only when no document was open, since the counter then names the
    // cancelled receipt. With a receipt open, only "openReceipt" says what went.
    e.detail = json{
        {"receiptNumber", doc == 0 ? json(counter) : json(nullptr)},
        {"openReceipt", doc == 1},
        {"before", before},
        {"after",
         after}}.dump();
    // With a key, the checked row is the target. Without one and with no open document, the target
    // is the first printed row carrying the counter's number. An open receipt has no row, so only
    // the event records it.
    Row target;
    bool found = false;
    if (!key.empty()) {
        target = row;
        found = true;
    } else if (doc == 0) {
        for (const Row& x : journal_->WithNumber(cfg_.id, counter))
            if (x.state == RState::Printed) {
                target = x;
                found = true;
                break;
            }
    }
    json answer;
    std::string err;
    if (found) {
        // The stored answer is kept, so the total and number stay, and the state and cancellation
        // are laid over it.
        answer = json::parse(target.response.empty() ? "{}" : target.response, nullptr, false);
        if (!answer.is_object()) answer = json::object();
        answer.update({{"key", target.key}, {"task", target.task}, {"printer", target.printer}});
        if (!answer.contains("total")) answer["total"] = DecimalText(target.totalCents);
        if (!answer.contains("receiptNumber") && target.receiptNumber >= 0)
            answer["receiptNumber"] = target.receiptNumber;
        answer["state"] = ApiState(RState::Cancelled);
        answer["cancellation"] = cancellation;
        e.key = target.key;
        // The amend applies only while the row is still printed. On failure the printer has
        // already cancelled, so the 503 and the log line both say so.
        if (!journal_->Amend(target.key, RState::Cancelled, 200, answer.dump(),
                             "cancelled by " + by, e, &err, RState::Printed)) {
            std::fprintf(LogStream(), "ecfd: journal: receipt %s cancelled on the printer: %s\n",
                         target.key.c_str(), err.empty() ? "its row changed" : err.c_str());
            Answer a = MakeProblem(503, "unavailable", "The journal cannot be written",
                                   "the receipt was cancelled on the printer but the journal "
                                   "could not record it: " +
                                       (err.empty() ? std::string("its row changed") : err));
            a.body["key"] = target.key;
            return a;
        }
    } else if (!journal_->AddEvent(e, &err)) {
        std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
    }
    std::fprintf(LogStream(), "ecfd: printer %s: %s cancelled by %s\n", cfg_.id.c_str(),
                 found      ? ("receipt " + target.key).c_str()
                 : doc == 1 ? "the open receipt"
                            : ("receipt number " + std::to_string(counter)).c_str(),
                 by.c_str());
    // What the journal keeps of the printer: the cancellation is the
    // service's own document, not one made outside it.
    if (after.contains("receiptCounter")) Remember(after);
    // A missing "documentOpen" reads as -1, so an unread state leaves left_ alone. Only a read of
    // 0 clears it.
    if (after.value("documentOpen", int64_t(-1)) == 0) SetLeft(""); // nothing left open
    Answer a;
    // With a key, the answer is the key's new answer; otherwise it is the call and a summary of
    // what was cancelled.
    if (!key.empty()) {
        a.body = answer;
        return a;
    }
    a.body = {{"calls", json::array({call})},
              {"cancelled",
               {{"key", found ? json(target.key) : json(nullptr)},
                {"receiptNumber", doc == 0 ? json(counter) : json(nullptr)},
                {"openReceipt", doc == 1}}}};
    return a;
}

Answer Service::Cancel(const std::string& printer, const std::string& key, const json& body) {
    auto bad = [](const std::string& e) {
        return MakeProblem(400, "invalid-request", "The request is not valid", e);
    };
    if (!body.is_object()) return bad("the body must be a JSON object");
    std::string name = printer;
    // With a key, the printer is the receipt's own, and the `printer` argument is not used.
    if (!key.empty()) {
        Row row;
        if (std::optional<Answer> no = PrintedRow(journal_, key, &row)) return *no;
        name = row.printer;
    }
    Printer* p = Find(name);
    if (!p) return MakeProblem(404, "not-found", "No such printer", "no printer \"" + name + "\"");
    std::string oper, by, note, err;
    // The operator is checked against the width of the printer the cancellation goes to.
    if (!Operator(body, p->config().model, &oper, &err)) return bad(err);
    if ((body.contains("by") && !PersonText(body, "by", 64, &by, &err)) ||
        (body.contains("note") && !PersonText(body, "note", 500, &note, &err)))
        return bad(err);
    // The record always names someone: the operator when no "by" is given, else "unnamed".
    if (by.empty()) by = oper.empty() ? "unnamed" : oper;
    // Runs on the printer's queue. CancelLast reads the row again there, since its state may have
    // changed while waiting.
    return RunOn(p, [p, oper, by, note, key] {
        Answer why;
        // A document of the service's own left open is closed first; the
        // registers then say whether the receipt is still the last one.
        if (!p->Ready(&why) || !p->CloseLeftDocument(&why, false)) return why;
        return p->CancelLast(oper, by, note, key);
    });
}

Answer Service::Resolve(const std::string& key, const json& body) {
    std::string printer;
    Answer a = ResolveReceipt(journal_, key, body, &printer);
    // The resolved receipt must stop showing as attention on its printer without waiting for the
    // idle loop.
    if (Printer* p = Find(printer)) p->RefreshAttention();
    return a;
}

} // namespace ecfd
