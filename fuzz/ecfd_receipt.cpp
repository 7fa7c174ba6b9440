// ecfd's receipt document: parsing, the checks against each model's fields
// and the plan. Input: a JSON text (as a request body brings it). Rules:
// a plan is whole (opening to closing, paid in full, every argument within
// its field and printable) or there is none and every problem has a JSON
// pointer; the hash does not depend on how the document is written.
#include <stdint.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "receipt.h"

using nlohmann::json;

namespace {

// Counts UTF-8 characters by counting each byte that is not a continuation byte (10xxxxxx). For
// example, "ção" is 5 bytes (ç and ã take two each) but counts as 3.
size_t Chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Plans the receipt for one model, then checks the planner's contract. A refusal must carry at
// least one problem and no steps. An acceptance must carry no problems and a whole, paid plan
// whose arguments fit their fields.
void CheckPlan(ecfd::Model m, const json& doc) {
    ecfd::ReceiptPlan plan;
    std::vector<ecfd::Problem> problems;
    const bool ok = ecfd::PlanReceipt(m, doc, &plan, &problems);
    const char* model = ecfd::ModelName(m);
    if (!ok) {
        FUZZ_CHECK(!problems.empty(), "%s: refused without a problem", model);
        FUZZ_CHECK(plan.steps.empty(), "%s: a refused document left a plan", model);
        for (const auto& p : problems) {
            // A pointer is either empty (the whole document) or a JSON pointer, which starts with
            // '/'.
            FUZZ_CHECK(p.pointer.empty() || p.pointer[0] == '/', "%s: pointer \"%s\"", model,
                       p.pointer.c_str());
            FUZZ_CHECK(!p.detail.empty(), "%s: problem at %s without a text", model,
                       p.pointer.c_str());
        }
        return;
    }
    FUZZ_CHECK(problems.empty(), "%s: planned with problems", model);
    FUZZ_CHECK(plan.steps.size() >= 4, "%s: %zu steps", model, plan.steps.size());
    FUZZ_CHECK(plan.closing == plan.steps.size() - 1, "%s: closing at %zu of %zu", model,
               plan.closing, plan.steps.size());
    // The closing call depends on the model: Fiskal32 ends with FinalizaVenda and any other model
    // with FechaCupom.
    const std::string close = m == ecfd::Model::Fiskal32 ? "FinalizaVenda" : "FechaCupom";
    FUZZ_CHECK(plan.steps[plan.closing].exportName == close, "%s: closes with %s", model,
               plan.steps[plan.closing].exportName.c_str());
    FUZZ_CHECK(plan.cancel.exportName == "CancelaVenda", "%s: cancels with %s", model,
               plan.cancel.exportName.c_str());
    // The change must be exactly the overpayment. For example, a total of 1050 cents paid with
    // 2000 leaves 950.
    FUZZ_CHECK(plan.totalCents > 0 && plan.paidCents >= plan.totalCents &&
                   plan.changeCents == plan.paidCents - plan.totalCents,
               "%s: total %lld paid %lld change %lld", model, (long long)plan.totalCents,
               (long long)plan.paidCents, (long long)plan.changeCents);
    int opened = 0;
    for (const auto& s : plan.steps) {
        // Counts each header call over the whole plan, so a receipt opened twice, or never, is
        // caught after the loop.
        opened += s.exportName == "ImprimeCabecalho";
        for (const auto& a : s.args)
            for (unsigned char c : a)
                FUZZ_CHECK(c >= 0x20 && c != 0x7F, "%s: %s has byte %02X", model, s.what.c_str(),
                           c);
    }
    FUZZ_CHECK(opened == 1, "%s: opened %d times", model, opened);
    // No argument is longer than its field: nothing would be cut silently.
    static const std::map<std::string, std::vector<std::string>> kParams[2] = {
        {{"VendaItem", {"codigo", "descr", "qtd", "preco", "st", "un", "form"}},
         {"DescontoItem", {"c", "descr", "valor"}},
         {"DescSubTotal", {"c", "descr", "valor"}},
         {"AcrescSubTotal", {"c", "descr", "valor"}},
         {"Pagamento", {"descr", "valor"}},
         {"IdentificaComprador", {"nome", "tipo", "cpfcgc", "linha1", "linha2"}},
         {"MensagemPromocional", {"atrib", "texto"}},
         {"FinalizaVenda", {"byte", "oper"}}},
        {{"VendaItem", {"codigo", "descr", "qtd", "preco", "st", "un", "form"}},
         {"DescontoItem", {"c", "descr", "valor"}},
         {"DescSubTotal", {"c", "descr", "valor"}},
         {"AcrescSubTotal", {"c", "descr", "valor"}},
         {"Pagamento", {"codigo", "descr", "valor", "c"}},
         {"IdentificaComprador", {"nome", "tipo", "cpfcgc", "linha1", "linha2"}},
         {"MensagemPromocional", {"atrib", "texto"}},
         {"FechaCupom", {"oper"}}},
    };
    for (const auto& s : plan.steps) {
        auto it = kParams[int(m)].find(s.exportName);
        // Steps whose export is not listed, such as ImprimeCabecalho, get no count or width check.
        if (it == kParams[int(m)].end()) continue;
        FUZZ_CHECK(it->second.size() == s.args.size(), "%s: %s with %zu arguments", model,
                   s.exportName.c_str(), s.args.size());
        for (size_t i = 0; i < s.args.size(); ++i) {
            int w = ecfd::FieldWidth(m, s.exportName, it->second[i]);
            // A width of zero or less counts as a failure, so every listed parameter must be known
            // to FieldWidth. Widths are compared in characters, not bytes.
            FUZZ_CHECK(w > 0 && Chars(s.args[i]) <= size_t(w), "%s: %s %s \"%s\" over %d", model,
                       s.exportName.c_str(), it->second[i].c_str(), s.args[i].c_str(), w);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string err;
    // Loads the API description once per process; a failure stops the run before any input is
    // tried.
    FUZZ_CHECK(ecfd::LoadApi(ECF_SOURCE_DIR "/api", &err), "%s", err.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // With exceptions off, invalid JSON comes back as a discarded value; such inputs are skipped,
    // not reported.
    json doc = json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) return 0;
    // Both models see the same parsed document, so each one's refusals and plans are checked on
    // identical input.
    CheckPlan(ecfd::Model::Fiskal32, doc);
    CheckPlan(ecfd::Model::Ecfif32, doc);
    // The hash must be "v2:" followed by 64 lowercase hex digits, 67 characters in all.
    const std::string h = ecfd::DocumentHash(doc);
    // "v2:" and the SHA-256 of the normalized document, in hex.
    FUZZ_CHECK(h.size() == 67 && h.compare(0, 3, "v2:") == 0 &&
                   h.find_first_not_of("0123456789abcdef", 3) == std::string::npos,
               "hash \"%s\"", h.c_str());
    // Written again (another spacing, the keys in order), the same document.
    json again = json::parse(doc.dump(2), nullptr, false);
    // dump(2) re-indents the document and writes object keys in sorted order. Reparsing must give
    // the same hash, which shows the hash ignores layout.
    if (!again.is_discarded())
        FUZZ_CHECK(ecfd::DocumentHash(again) == h,
                   "the hash moved when the document was rewritten");
    return 0;
}
