// A receipt document checked and turned into the calls its printer needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ecfd {
enum class Model { Fiskal32, Ecfif32 };
struct Problem {
    std::string pointer;
    std::string detail;
}; // JSON pointer, e.g. "/items/0/unitPrice"
struct Step {
    std::string what;              // "item 1", "payment 1", "closing", "message"...
    std::string exportName;        // e.g. "VendaItem"
    std::vector<std::string> args; // field texts exactly as `ecf` takes them on its command line
};
struct ReceiptPlan {
    std::vector<Step> steps; // in the order the printer needs them, opening to closing
    size_t closing = 0;      // index in steps of the command that closes (prints) the receipt
    Step cancel;             // the command that cancels the open receipt (for this model)
    int64_t totalCents = 0;  // what the receipt's total comes to (grand total moves by this)
    int64_t paidCents = 0, changeCents = 0;
    std::string operatorId;
};
bool PlanReceipt(Model m, const nlohmann::json& doc, ReceiptPlan* out,
                 std::vector<Problem>* problems);
bool LoadApi(const std::string& apiDir, std::string* err);
std::string DocumentHash(const nlohmann::json& doc);
} // namespace ecfd
