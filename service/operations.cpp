// The printer's other operations, each a short fixed sequence of calls with
// the request's values checked before they reach the library.
#include "catalog.h"
#include "child.h"
#include "core.h"

#include <fstream>
#include <sstream>

namespace ecfd {

using nlohmann::json;

namespace {

// Printable ASCII of at most `max` characters (the fields are fixed-width).
bool Text(const json& body, const char* name, size_t max, bool required, std::string* out,
          std::string* err) {
    // When the key is absent, the result depends only on `required`: an optional field returns
    // true and leaves *out as the caller set it, while a required one sets *err and returns false.
    if (!body.contains(name)) {
        if (required) *err = std::string("\"") + name + "\" is required";
        return !required;
    }
    if (!body[name].is_string()) {
        *err = std::string("\"") + name + "\" must be a string";
        return false;
    }
    std::string s = body[name].get<std::string>();
    // The size is counted in bytes. The loop below accepts only bytes 32 to 126, so for any string
    // that passes, bytes and characters are the same count.
    if (s.size() > max) {
        *err = std::string("\"") + name + "\" has more than " + std::to_string(max) + " characters";
        return false;
    }
    // Any byte outside 32..126 is refused, including every byte of a multi-byte UTF-8 character.
    // An accented letter therefore fails here even though the receipt planner would take it.
    for (unsigned char c : s)
        if (c < 32 || c > 126) {
            *err = std::string("\"") + name + "\" has a character the printer cannot print";
            return false;
        }
    *out = s;
    return true;
}

// A file of the service's own for a fiscal memory capture, in a directory
// only this user can enter, removed afterwards.
struct CaptureFile {
    // `dir` stays empty until Make succeeds, and the destructor relies on that to skip removal
    // when no directory was made.
    std::string dir, path;
    bool Make() {
        if (!MakePrivateDir(&dir)) return false;
        path = dir + "/capture.txt";
        return true;
    }
    // If the file was never created or cannot be opened, nothing is streamed and the result is an
    // empty string.
    std::string Read() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs on every return path of the run lambda, including a failed step, so the private
    // directory never outlives the request.
    ~CaptureFile() {
        if (!dir.empty()) RemovePrivateDir(dir, path);
    }
};

// The width of a field on the line, from the call catalog: what the service
// accepts for it, so that the library never cuts a value short.
size_t Width(Model m, const char* exportName, const char* param, char tipo = 0) {
    // `tipo` stays 0 for fields whose width does not depend on a type digit. Only the fiscal
    // memory reading passes one.
    return size_t(ecf::FieldWidth(m, exportName, param, tipo));
}

// Requires exactly n ASCII digits. With n = 6, "12345" and "12a456" both fail. Callers pair it
// with Text at the same width, so a shorter value must be zero-padded.
bool AllDigits(const std::string& s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

// Checks the request and builds its list of steps here, before anything reaches the printer. An
// unknown printer answers 404 before the body is looked at, and an unknown operation answers 404
// after the body is known to be an object.
Answer Service::Operation(const std::string& printer, const std::string& op, const json& body) {
    Printer* p = Find(printer);
    if (!p)
        return MakeProblem(404, "not-found", "No such printer", "no printer \"" + printer + "\"");
    const Model m = p->config().model;
    const bool f = m == Model::Fiskal32;
    // Both models take the reading's operator width from FinalizaXZ.
    const size_t operWidth = Width(m, "FinalizaXZ", "oper");
    std::vector<Step> steps;
    std::string err, oper, v1, v2;
    auto bad = [&](const std::string& e) {
        return MakeProblem(400, "invalid-request", "The request is not valid", e);
    };
    if (!body.is_object()) return bad("the body must be a JSON object");
    if (op == "x-reading" || op == "z-reading") {
        if (!Text(body, "operator", operWidth, false, &oper, &err)) return bad(err);
        steps = {{"reading", "IniciaXZ", {op == "x-reading" ? "X" : "Z"}},
                 {"end of reading", "FinalizaXZ", {oper}}};
    } else if (op == "text") {
        // Accepts 1 to 100 lines. An empty list, a missing key or a list of 101 lines all give the
        // same message.
        if (!body.contains("lines") || !body["lines"].is_array() || body["lines"].empty() ||
            body["lines"].size() > 100)
            return bad("\"lines\" must be a list of 1 to 100 texts");
        // The operator's width comes from FinalizaXZ on fiskal32 and from FechaCupom on the other
        // model.
        if (!Text(body, "operator", Width(m, f ? "FinalizaXZ" : "FechaCupom", "oper"), false, &oper,
                  &err))
            return bad(err);
        // Only fiskal32 has an explicit opening call. On the other model the first printed line
        // starts the document.
        if (f) steps.push_back({"open", "IniciaCupomNFiscal", {}});
        for (size_t i = 0; i < body["lines"].size(); ++i) {
            std::string line;
            if (!Text(json{{"line", body["lines"][i]}}, "line", 48, true, &line, &err))
                return bad("line " + std::to_string(i + 1) + ": " + err);
            steps.push_back({"line " + std::to_string(i + 1), "ImprimeLinhaNFiscal", {line}});
        }
        steps.push_back(f ? Step{"close", "FimCupomNFiscal", {}}
                          : Step{"close", "FechaCupom", {oper}});
    } else if (op == "drawer") {
        steps = {{"drawer", "AbreGaveta", {}}};
    } else if (op == "cancel-last") {
        // The printer's last receipt, cancelled and recorded (corrections.cpp).
        return Cancel(printer, "", body);
    } else if (op == "tax-rate") {
        // Text caps both values at the catalog width, and AllDigits then demands exactly that many
        // digits. If "valor" were 4 wide, 18% would have to be sent as "1800", in hundredths of a
        // percent.
        const size_t nw = Width(m, "CarregaTabAliq", "aliq"),
                     vw = Width(m, "CarregaTabAliq", "valor");
        if (!Text(body, "number", nw, true, &v1, &err)) return bad(err);
        if (!Text(body, "value", vw, true, &v2, &err)) return bad(err);
        if (!AllDigits(v1, nw) || !AllDigits(v2, vw))
            return bad("\"number\" is " + std::to_string(nw) + " digits and \"value\" " +
                       std::to_string(vw) + " (hundredths of a percent)");
        steps = {{"tax rate", "CarregaTabAliq", {v1, v2}}};
    } else if (op == "clock") {
        const size_t dw = Width(m, "ProgramaRelogio", "data"),
                     tw = Width(m, "ProgramaRelogio", "hora");
        if (!Text(body, "date", dw, true, &v1, &err)) return bad(err);
        if (!Text(body, "time", tw, true, &v2, &err)) return bad(err);
        if (!AllDigits(v1, dw) || !AllDigits(v2, tw))
            return bad("\"date\" is DDMMYY, \"time\" hhmmss");
        // The date and time go to the export as its second and third arguments. The first argument
        // is the fixed "0".
        steps = {{"clock", "ProgramaRelogio", {"0", v1, v2}}};
    } else if (op == "header") {
        // Up to 3 lines are accepted, and an empty list is allowed. Lines not sent stay empty
        // strings in `l`.
        if (!body.contains("lines") || !body["lines"].is_array() || body["lines"].size() > 3)
            return bad("\"lines\" must be a list of up to 3 texts");
        std::vector<std::string> l(3);
        for (size_t i = 0; i < body["lines"].size(); ++i)
            if (!Text(json{{"l", body["lines"][i]}}, "l", Width(m, "CarregaCliche", "linha1"), true,
                      &l[i], &err))
                return bad("line " + std::to_string(i + 1) + ": " + err);
        std::string loja, seq, cgc, ie;
        if (!Text(body, "store", Width(m, "CarregaCliche", "loja"), false, &loja, &err) ||
            !Text(body, "sequence", Width(m, "CarregaCliche", "seq"), false, &seq, &err) ||
            !Text(body, "cnpj", Width(m, "CarregaCliche", "cgc"), false, &cgc, &err) ||
            !Text(body, "ie", Width(m, "CarregaCliche", "ie"), false, &ie, &err))
            return bad(err);
        // The argument order follows the export: an empty first argument, the three lines, then
        // store, sequence, tax number and ie. The other model takes one more, "N".
        std::vector<std::string> a = {"", l[0], l[1], l[2], loja, seq, cgc, ie};
        if (!f) a.push_back("N");
        steps = {{"header", "CarregaCliche", a}};
    } else if (op == "fiscal-memory") {
        std::string by = body.value("by", std::string("dates"));
        const bool dates = by == "dates";
        // The default is "dates". Any other value than the two names is refused.
        if (by != "dates" && by != "reductions") return bad("\"by\" is dates or reductions");
        // The reading's type digit ('0' by dates, '1' by reductions) picks the
        // width where the model's fields share one place for both.
        const size_t w = f ? Width(m, "LeituraMemFiscal", dates ? "datain" : "redin")
                           : Width(m, "LeituraMemFiscal", "inicio", dates ? '0' : '1');
        if (!Text(body, "from", w, true, &v1, &err) || !Text(body, "to", w, true, &v2, &err))
            return bad(err);
        if (!AllDigits(v1, w) || !AllDigits(v2, w))
            return bad(dates ? "\"from\" and \"to\" are dates DDMMYY"
                             : "\"from\" and \"to\" are reduction numbers of " + std::to_string(w) +
                                   " digits");
        // Capture is on only when "capture" is the boolean true. A string "true" or a number
        // counts as off.
        bool capture =
            body.contains("capture") && body["capture"].is_boolean() && body["capture"].get<bool>();
        if (capture && f) return bad("fiskal32 prints its fiscal memory reading; no capture");
        // On fiskal32 one reading takes both ranges: by dates, the reduction fields are
        // zero-filled, and by reductions, the date fields are.
        if (f)
            steps = {{"fiscal memory", "LeituraMemFiscal",
                      dates ? std::vector<std::string>{"0", v1, v2, "0000", "0000"}
                            : std::vector<std::string>{"1", "000000", "000000", v1, v2}}};
        else
            // The capture file is the service's own, named below; no request
            // names a file.
            steps = {{"fiscal memory",
                      "LeituraMemFiscal",
                      {capture ? (dates ? "2" : "3") : (dates ? "0" : "1"), v1, v2, ""}}};
    } else if (op == "register") {
        const size_t rw = Width(m, "LeRegistradores", "regist");
        if (!Text(body, "number", rw, true, &v1, &err)) return bad(err);
        if (!AllDigits(v1, rw)) return bad("\"number\" is " + std::to_string(rw) + " digits");
        steps = {{"register", "LeRegistradores", {v1}}};
    } else {
        return MakeProblem(404, "not-found", "No such operation", op);
    }
    // Derived from the planned type digit ("2" or "3" mean a capture), so the run lambda and the
    // steps cannot disagree about it.
    const bool capture =
        op == "fiscal-memory" && !f && (steps[0].args[0] == "2" || steps[0].args[0] == "3");
    // A non-fiscal text and a reading open a document of their own, ended by
    // their last step: noted in the journal while it is open, and closed
    // when a step after its opening fails.
    const bool opensDocument = op == "text" || op == "x-reading" || op == "z-reading";
    // The lambda captures the steps by copy and is `mutable` so that it can write the capture path
    // into them. Everything from here on runs through RunOn.
    return RunOn(p, [p, op, steps, capture, opensDocument]() mutable {
        Answer why;
        if (!p->Ready(&why)) return why;
        // A document left open is closed when it is the service's own; one
        // of another's stops what would print on it.
        if (op != "register" && op != "drawer" && !p->CloseLeftDocument(&why)) return why;
        // The document is noted before the first call, with its closing step (the last one). A
        // failure partway can then be ended through EndDocument.
        if (opensDocument && !p->NoteDocument(op, steps.back(), &why)) return why;
        // What became of the document, in an answer to a failed step.
        auto document = [&](Answer* a) {
            // Only document operations report a document. The printer's account of how the
            // document ended is appended to the detail after "; ", even when the detail is empty.
            if (!opensDocument) return;
            std::string said;
            a->body["document"] = p->EndDocument(&said);
            a->body["detail"] = a->body.value("detail", std::string()) + "; " + said;
        };
        Answer a;
        // Constructed on every run. Without a capture, Make is never called, so `dir` stays empty
        // and the destructor removes nothing.
        CaptureFile cap;
        if (capture) {
            if (!cap.Make()) return MakeProblem(500, "internal", "No room for the capture", "");
            // The fiscal memory step was planned with an empty fourth argument. It now gets the
            // path of the service's own file.
            steps[0].args[3] = cap.path;
        }
        // Holds the record of every step attempted so far, the failing one included. A refusal
        // returns it whole, but an unanswered call does not.
        json calls = json::array();
        for (const auto& st : steps) {
            CallResult r = p->Call(st.exportName, st.args);
            json c = {{"step", st.what},
                      {"export", st.exportName},
                      {"code", r.code},
                      {"meaning", r.meaning},
                      {"ok", r.succeeded}};
            if (!r.out.empty()) c["out"] = r.out;
            calls.push_back(c);
            // There are two ways to fail. A call the printer never answered gives 503. An answered
            // call that was not carried out gives the status and kind that Classify assigns to its
            // code.
            if (!r.answered) {
                a = MakeProblem(503, "unavailable", "The printer is unavailable",
                                st.what + " (" + st.exportName + "): " + r.error);
                a.body["step"] = st.what;
                document(&a);
                return a;
            }
            if (!r.carriedOut()) {
                const Printer::Refusal k = p->Classify(r.code);
                a = MakeProblem(k.http, k.kind, "The printer refused a command",
                                st.what + " (" + st.exportName + "): " + r.meaning);
                a.body["step"] = st.what;
                a.body["code"] = r.code;
                a.body["meaning"] = r.meaning;
                // `statusByte` is added only when the code fits in 0..255.
                if (r.code >= 0 && r.code <= 255) a.body["statusByte"] = r.code;
                a.body["calls"] = calls;
                document(&a);
                return a;
            }
        }
        // The document is marked done only after every step was carried out. Any earlier return
        // went through `document` instead.
        if (opensDocument) p->DocumentDone();
        a.body = {{"calls", calls}};
        if (capture) a.body["report"] = cap.Read();
        // For a register read, the register's text is returned as "value", or an empty string when
        // the call gave no "out".
        if (steps.size() == 1 && steps[0].exportName == "LeRegistradores")
            a.body["value"] = calls[0].value("out", std::string());
        return a;
    });
}

} // namespace ecfd
