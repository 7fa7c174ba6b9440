// Stand-in planner (a plain sale) until the document checks land.
#include "receipt.h"

#include <cstdio>
#include <functional>

namespace ecfd {
namespace {
// Reads an unsigned decimal with at most two fraction digits as hundredths: "8.9" gives 890, "1"
// gives 100. A non-string is read from its dump(), so 8.9 works while true or null fail; a sign,
// exponent, space, second point or third fraction digit returns false.
bool Cents(const nlohmann::json& v, int64_t* out) {
    std::string s = v.is_string() ? v.get<std::string>() : v.dump();
    int64_t whole = 0, frac = 0;
    int fd = -1;
    for (char c : s) {
        if (c == '.') {
            if (fd >= 0) return false;
            fd = 0;
        } else if (c >= '0' && c <= '9') {
            if (fd < 0)
                whole = whole * 10 + (c - '0');
            else if (fd < 2)
                frac = frac * 10 + (c - '0'), ++fd;
            else
                return false;
        } else
            return false;
    }
    if (fd == 1) frac *= 10;
    *out = whole * 100 + frac;
    // An empty string writes 0 yet returns false.
    return !s.empty();
}
// Bare integer cents: 890 gives "890".
std::string Money(int64_t c) {
    char b[32];
    std::snprintf(b, sizeof b, "%lld", (long long)c);
    return b;
}
} // namespace

bool LoadApi(const std::string&, std::string*) {
    return true;
}

// Object keys dump sorted, so key order and spacing do not change the hash.
std::string DocumentHash(const nlohmann::json& doc) {
    return std::to_string(std::hash<std::string>()(doc.dump()));
}

// Builds into a local and copies to *out only on success, so a refused document leaves *out
// untouched; planning stops at the first problem.
bool PlanReceipt(Model m, const nlohmann::json& doc, ReceiptPlan* out,
                 std::vector<Problem>* problems) {
    ReceiptPlan p;
    if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array() ||
        doc["items"].empty()) {
        problems->push_back({"/items", "at least one item"});
        return false;
    }
    p.operatorId = doc.value("operator", "");
    int n = 0;
    for (const auto& it : doc["items"]) {
        ++n;
        int64_t q = 0, price = 0;
        // A missing quantity counts as "1" (100); a missing unitPrice reads "" and is refused.
        if (!Cents(it.value("quantity", nlohmann::json("1")), &q) ||
            !Cents(it.value("unitPrice", nlohmann::json("")), &price)) {
            problems->push_back({"/items/" + std::to_string(n - 1), "bad number"});
            return false;
        }
        // Hundredths times hundredths over 100 is cents, truncated: 25 (0.25) x 3990 (39.90) =
        // 99750, giving 997.
        p.totalCents += q * price / 100;
        // The quantity argument keeps whole units: 250 (2.5) becomes "2".
        p.steps.push_back(
            {"item " + std::to_string(n),
             "VendaItem",
             {it.value("code", ""), it.value("description", ""), std::to_string(q / 100),
              Money(price), it.value("taxRate", "01"), it.value("unit", "UN"), "0"}});
    }
    int k = 0;
    for (const auto& pay : doc.value("payments", nlohmann::json::array())) {
        ++k;
        int64_t a = 0;
        // Unchecked: any amount Cents refuses leaves a at 0, adding nothing.
        Cents(pay.value("amount", nlohmann::json("0")), &a);
        p.paidCents += a;
        if (m == Model::Fiskal32)
            p.steps.push_back({"payment " + std::to_string(k),
                               "Pagamento",
                               {pay.value("description", ""), Money(a)}});
        else
            p.steps.push_back(
                {"payment " + std::to_string(k),
                 "Pagamento",
                 {pay.value("code", "01"), pay.value("description", ""), Money(a), "0"}});
    }
    p.changeCents = p.paidCents - p.totalCents;
    if (doc.contains("message"))
        p.steps.push_back(
            {"message", "MensagemPromocional", {"1", doc["message"].get<std::string>()}});
    // Index of the closing step pushed next, always the last step.
    p.closing = p.steps.size();
    if (m == Model::Fiskal32) {
        p.steps.push_back({"closing", "FinalizaVenda", {"0", p.operatorId}});
        p.cancel = {"cancel", "CancelaVenda", {p.operatorId}};
    } else {
        p.steps.push_back({"closing", "FechaCupom", {p.operatorId}});
        p.cancel = {"cancel", "CancelaCupom", {"0", p.operatorId}};
    }
    *out = p;
    return true;
}
} // namespace ecfd
