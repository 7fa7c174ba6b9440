// A receipt document (JSON) checked against one printer model's fields and
// turned into the library calls that print it. No I/O: the worker makes the
// calls; this only decides which, in what order, with what texts.
//
// Field widths and kinds come from the call catalog (lib/catalog.h, built
// from api/*.json); LoadApi reads the installed description once and holds
// it to the catalog, so that a stale copy is refused at start.
//
// Texts in the step arguments are UTF-8, limited to characters that every
// single-byte code page a printer uses has (printable ASCII and Latin-1), one
// character per byte on the line: the worker converts them to the printer's
// code page. Amounts go out in cents and quantities in units with a decimal
// comma, the form both models' fields take ("1990" is 19,90; "0,5").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog.h"

namespace ecfd {

using ecf::Model;
using ecf::ModelName;
using ecf::ParseModel;

struct Problem {
    std::string pointer; // JSON pointer into the document, e.g. "/items/0/unitPrice"
    std::string detail;
};

struct Step {
    std::string what;              // "item 1", "item 1 discount", "payment 1", "closing"...
    std::string exportName;        // e.g. "VendaItem"
    std::vector<std::string> args; // field texts exactly as `ecf` takes them
};

struct ReceiptPlan {
    std::vector<Step> steps; // in the order the printer needs them, opening to closing
    size_t closing = 0;      // index in steps of the command that closes (prints) the receipt
    Step cancel;             // the command that cancels the open receipt (for this model)
    int64_t totalCents = 0;  // what the receipt's total comes to (grand total moves by this)
    int64_t paidCents = 0, changeCents = 0;
    std::string operatorId;
};

// Validates the whole document against the model's field widths and kinds.
// False with every problem listed (in document order); `out` is then left
// untouched. Needs LoadApi first (else one problem at "" says so).
// The promotional message is a setting of the printer that would stay for
// the receipts that follow: every plan sends one, the document's `message`,
// else `footer` (the printer's standing footer), else an empty one.
bool PlanReceipt(Model m, const nlohmann::json& doc, ReceiptPlan* out,
                 std::vector<Problem>* problems, const std::string& footer = std::string());

// Whether `footer` can stand as the message of a printer of model `m`
// (printable Latin-1, within the message's width); else why not.
bool CheckFooter(Model m, const std::string& footer, std::string* why);

// Reads apiDir/fiskal32.json and apiDir/ecfif32.json. False with a reason
// when one is missing or not a description of that library; the previously
// loaded description then stays.
bool LoadApi(const std::string& apiDir, std::string* err);

// The document as a value, the form its hash is taken of: amounts and
// quantities as their exact decimal values ("8.90", "8.9" and 8.9 are
// "8.9"; "1.000" and 1 are "1"), and the fields left out given their
// defaults (operator "", message "", an item's unit "UN", the buyer's name
// "", the buyer's address as two lines). Values that are no decimal, and
// anything the document should not hold, stay as they came.
nlohmann::json NormalizedDocument(const nlohmann::json& doc);

// "v2:" and the SHA-256 (lower-case hex) of the normalized document's
// canonical form (keys sorted, no blanks): two documents that print the
// same receipt, however written, spaced or ordered, give the same hash.
std::string DocumentHash(const nlohmann::json& doc);
// The hash journals held before: SHA-256 of the document as sent (keys
// sorted, no blanks), without a version tag. Kept to compare rows written
// then.
std::string LegacyDocumentHash(const nlohmann::json& doc);
// Whether a journal row's stored hash is that of `doc`: a "v2:" hash is
// compared with DocumentHash, an older one with LegacyDocumentHash.
bool SameDocument(const std::string& storedHash, const nlohmann::json& doc);

// --- Helpers the other endpoints share -----------------------------------

// Width of a parameter of an export in the call catalog; 0 when the model
// has no such export or parameter.
using ecf::FieldWidth;

// An amount or quantity: a JSON number or a decimal string with '.' ("8.90",
// "10" is ten), not negative, at most `decimals` decimals. Gives the value in
// units of 10^-decimals (cents for 2). False with a reason.
bool ParseDecimal(const nlohmann::json& v, int decimals, int64_t* out, std::string* why);
// 890 -> "890": an amount in cents as the fields take it.
std::string FormatCents(int64_t cents);
// 1000 -> "1", 500 -> "0,5", 1250 -> "1,25": a quantity in thousandths.
std::string FormatQuantity(int64_t thousandths);
// 890 -> "8.90": an amount for people and for the API's answers.
std::string DecimalText(int64_t cents);

std::string Sha256Hex(const std::string& bytes);

} // namespace ecfd
