// Documents other than receipts that an operation opens: a non-fiscal text,
// an X or Z reading. Each is noted in the journal before its first command
// and the note removed after its last, so that a document left open (a step
// refused half-way, the service killed during it) is known to be the
// service's own and closed by it, and one the service did not open is left
// for a person to close, never touched.
#include "core.h"

namespace ecfd {

using nlohmann::json;

namespace {

// What the document register shows: 0 none, 1 a fiscal receipt, 2 a
// non-fiscal document, 3 a reading (X or Z).
constexpr int64_t kReceiptOpen = 1;

std::string DocumentName(int64_t doc) {
    switch (doc) {
    case 1:
        return "a fiscal receipt";
    case 2:
        return "a non-fiscal document";
    case 3:
        return "a reading (X or Z)";
    }
    return "a document";
}

// The word an answer gives for it ("receipt", "non-fiscal", "reading", "other").
const char* DocumentWord(int64_t doc) {
    switch (doc) {
    case 1:
        return "receipt";
    case 2:
        return "non-fiscal";
    case 3:
        return "reading";
    }
    return "other";
}

// The document an operation opens, named for people.
std::string NotedName(const DocumentNote& n) {
    if (n.what == "text") return "non-fiscal document";
    if (n.what == "x-reading") return "X reading";
    if (n.what == "z-reading") return "Z reduction";
    return n.what;
}

bool CloseCommand(const DocumentNote& n, Step* s) {
    json c = json::parse(n.close.empty() ? "{}" : n.close, nullptr, false);
    if (!c.is_object() || !c.contains("export") || !c["export"].is_string()) return false;
    s->what = "closing the " + NotedName(n);
    s->exportName = c["export"].get<std::string>();
    for (const auto& a : c.value("args", json::array()))
        if (a.is_string()) s->args.push_back(a.get<std::string>());
    return true;
}

} // namespace

void Printer::SetLeft(const std::string& reason) {
    std::lock_guard<std::mutex> l(mu_);
    if (left_ == reason) return;
    left_ = reason;
    LogChangeLocked();
}

bool Printer::CloseLeftDocument(Answer* why, bool othersBlock) {
    auto unavailable = [&](const std::string& title, const std::string& detail, const char* after) {
        *why = MakeProblem(503, "unavailable", title, detail + "; nothing was sent");
        why->headers["Retry-After"] = after;
        return false;
    };
    DocumentNote note;
    const int noted = journal_->GetDocument(cfg_.id, &note);
    if (noted < 0)
        return unavailable("The journal cannot be read",
                           "the journal's note of the documents the service opened cannot be read",
                           "30");
    int64_t doc = 0, counter = -1;
    if (!ReadRegister(cfg_.registers.docOpen, &doc) ||
        (doc != 0 && !ReadRegister(cfg_.registers.counter, &counter)))
        return unavailable("The printer is unavailable", "the printer's registers cannot be read",
                           "5");
    std::string err;
    auto forget = [&] {
        if (noted == 1 && !journal_->ClearDocument(cfg_.id, &err))
            std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
    };
    if (doc == 0) {
        // Closed after all, or never opened: nothing is left.
        forget();
        SetLeft("");
        return true;
    }
    Step close;
    if (noted == 1 && doc != kReceiptOpen && counter == note.counter + 1 &&
        CloseCommand(note, &close)) {
        // The service's own: the document it opened took the number after
        // the counter it noted, and nothing was opened since.
        CallResult c = Call(close.exportName, close.args);
        if (!c.answered)
            return unavailable("The printer is unavailable", close.what + ": " + c.error, "5");
        if (!c.carriedOut()) {
            const Refusal k = Classify(c.code);
            *why = MakeProblem(k.http, k.kind, k.title,
                               "the " + NotedName(note) +
                                   " the service left open cannot be closed now (" +
                                   close.exportName + "): " + c.meaning +
                                   "; it is closed before the next document once the printer "
                                   "takes it; nothing was sent");
            why->body["step"] = close.what;
            why->body["export"] = close.exportName;
            why->body["code"] = c.code;
            why->body["meaning"] = c.meaning;
            if (c.code >= 0 && c.code <= 255) why->body["statusByte"] = c.code;
            why->body["openDocument"] = DocumentWord(doc);
            return false;
        }
        Event e;
        e.printer = cfg_.id;
        e.kind = "document-closed";
        e.by = "ecfd";
        e.note = "closed the " + NotedName(note) + " the service had left open";
        e.detail = json{{"what", note.what},
                        {"documentOpen", doc},
                        {"receiptCounter", counter},
                        {"opened", IsoTime(note.at)},
                        {"close", close.exportName}}
                       .dump();
        if (!journal_->AddEvent(e, &err))
            std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
        else
            std::fprintf(LogStream(), "ecfd: printer %s: %s\n", cfg_.id.c_str(), e.note.c_str());
        forget();
        SetLeft("");
        return true;
    }
    // Not the service's, or nothing shows that it is: left as it is. A note
    // that does not match proves nothing any more.
    forget();
    const std::string name = DocumentName(doc);
    const std::string said = name +
                             " is open on the printer and nothing in the journal shows "
                             "that the service opened it (document register " +
                             cfg_.registers.docOpen + " = " + std::to_string(doc) + ")";
    SetLeft(said + "; a person closes it");
    if (!othersBlock) return true;
    *why = MakeProblem(409, "document-open", "A document the service did not open is open",
                       said + ": it is left for a person to close; nothing was sent");
    why->body["openDocument"] = DocumentWord(doc);
    return false;
}

bool Printer::NoteDocument(const std::string& what, const Step& close, Answer* why) {
    int64_t counter = -1;
    if (!ReadRegister(cfg_.registers.counter, &counter)) {
        *why = MakeProblem(503, "unavailable", "The printer is unavailable",
                           "the printer's registers cannot be read; nothing was sent");
        why->headers["Retry-After"] = "5";
        return false;
    }
    DocumentNote n;
    n.printer = cfg_.id;
    n.what = what;
    n.counter = counter;
    n.close = json{{"export", close.exportName}, {"args", close.args}}.dump();
    std::string err;
    if (!journal_->PutDocument(n, &err)) {
        *why = MakeProblem(503, "unavailable", "The journal cannot be written",
                           err + "; nothing was sent");
        why->headers["Retry-After"] = "30";
        return false;
    }
    return true;
}

json Printer::EndDocument(std::string* said) {
    DocumentNote note;
    std::string err;
    if (journal_->GetDocument(cfg_.id, &note) != 1) {
        *said = "the journal's note of the document cannot be read";
        return {{"open", nullptr}, {"closed", false}};
    }
    const std::string name = NotedName(note);
    auto later = [&](const std::string& why) {
        *said = why + "; the " + name + " is closed before the next document";
        return json{{"open", nullptr}, {"closed", false}};
    };
    if (!link_->IsOpen()) {
        if (!OpenLink(&err)) return later("the printer cannot be reached (" + err + ")");
        SetState(PrinterState::Ready);
    }
    int64_t doc = 0, counter = -1;
    if (!ReadRegister(cfg_.registers.docOpen, &doc) ||
        !ReadRegister(cfg_.registers.counter, &counter))
        return later("the printer's registers cannot be read");
    Step close;
    const bool opened = counter == note.counter + 1;
    if (doc == 0 || doc == kReceiptOpen || !opened || !CloseCommand(note, &close)) {
        // Not open (never opened, or closed after all).
        if (!journal_->ClearDocument(cfg_.id, &err))
            std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
        *said = opened ? "the " + name + " is closed" : "no " + name + " was opened";
        return {{"open", false}, {"closed", false}};
    }
    CallResult c = Call(close.exportName, close.args);
    if (c.carriedOut()) {
        if (!journal_->ClearDocument(cfg_.id, &err))
            std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
        *said = "the " + name + " was closed (" + close.exportName + ")";
        return {{"open", false}, {"closed", true}};
    }
    *said = "the " + name + " stays open (" + close.exportName + ": " +
            (c.answered ? c.meaning : c.error) +
            "); it is closed before the next document once the printer takes it";
    return {{"open", c.answered ? json(true) : json(nullptr)}, {"closed", false}};
}

void Printer::DocumentDone() {
    std::string err;
    if (!journal_->ClearDocument(cfg_.id, &err))
        std::fprintf(LogStream(), "ecfd: journal: %s\n", err.c_str());
}

} // namespace ecfd
