// What a person decides about a receipt after the fact, on the record: a
// receipt waiting for a person (`attention`) resolved as printed or not
// printed. The journal keeps who, when and why beside the receipt, and the
// key's answer is the resolved one from then on.
#include "core.h"

namespace ecfd {

using nlohmann::json;

namespace {

json Parsed(const std::string& s) {
    json j = json::parse(s.empty() ? "{}" : s, nullptr, false);
    return j.is_discarded() ? json(s) : j;
}

// A person's name or note: 1 to `max` bytes without control characters.
bool PersonText(const json& body, const char* name, size_t max, std::string* out,
                std::string* err) {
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

Answer WrongState(const Row& row, const std::string& title, const std::string& detail) {
    Answer a = MakeProblem(409, "wrong-state", title, detail);
    a.body["key"] = row.key;
    a.body["state"] = ApiState(row.state);
    return a;
}

} // namespace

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
    if (attention_ == reason) return;
    attention_ = reason;
    LogChangeLocked();
}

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
    if (printer) *printer = row.printer;
    if (row.state != RState::Attention)
        return WrongState(row, "The receipt is not waiting for a person",
                          std::string("its state is ") + StateName(row.state) +
                              "; only a receipt in attention is resolved");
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
    json regs = Parsed(row.registers);
    if (regs.is_object()) regs.erase("cancel");
    // The key's answer from now on.
    Answer a;
    if (printed) {
        a.body = {{"total", DecimalText(row.totalCents)}};
        if (regs.is_object() && regs.contains("change") && regs["change"].is_number_integer())
            a.body["change"] = DecimalText(regs["change"].get<int64_t>());
        if (number) a.body["receiptNumber"] = *number;
    } else {
        a = MakeProblem(503, "unavailable", "The receipt was not printed",
                        "a person found that it did not print: " + note);
    }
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
    if (!journal->Amend(row.key, printed ? RState::Printed : RState::NotPrinted, a.status,
                        a.body.dump(), "resolved by " + by + " as " + state, e, &err,
                        RState::Attention, number)) {
        if (err.empty())
            return WrongState(row, "The receipt was resolved meanwhile",
                              "another resolution came first; nothing was changed");
        return MakeProblem(503, "unavailable", "The journal cannot be written", err);
    }
    Answer r;
    r.body = {{"key", row.key},       {"printer", row.printer}, {"state", state},
              {"resolved", resolved}, {"status", a.status},     {"result", a.body}};
    return r;
}

Answer Service::Resolve(const std::string& key, const json& body) {
    std::string printer;
    Answer a = ResolveReceipt(journal_, key, body, &printer);
    if (Printer* p = Find(printer)) p->RefreshAttention();
    return a;
}

} // namespace ecfd
