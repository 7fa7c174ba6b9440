/*
 * Loads the library's API description for each printer model, refuses any copy that differs from
 * the built-in call catalog, and publishes it as an immutable snapshot. A receipt request in JSON
 * is then checked field by field against that snapshot's widths: every problem is collected with
 * its JSON pointer, and when there are none, a ReceiptPlan is built, an ordered list of library
 * calls with its closing position, cancel step and totals. Amounts travel as integers in cents
 * (thousandths for quantities), and the text forms the printer and the messages need are derived
 * from them. Documents are also fingerprinted with a SHA-256 of a normalized, canonical dump, so
 * that a stored hash can be compared with a resent document. PlanReceipt reports a problem until
 * LoadApi has succeeded once.
 */
#include "receipt.h"

#include "codepage.h"

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

namespace ecfd {

using nlohmann::json;

// ---- The API description ---------------------------------------------------

namespace {

struct Param {
    // `width` is the field's width in characters. Name, width and kind must match the catalog, but
    // `type` is never compared.
    std::string name, type, kind;
    int width = 0;
};
struct Export {
    std::string name;
    std::vector<Param> params;
};
struct Api {
    // One export map per model, indexed by int(Model) and keyed by export name.
    std::map<std::string, Export> exports[2];
};

std::mutex apiMutex;
// The mutex guards only the pointer swap. A reader keeps its snapshot alive through its own
// shared_ptr, so a reload during planning leaves that plan on the old description.
std::shared_ptr<const Api> api; // replaced whole by LoadApi

std::shared_ptr<const Api> CurrentApi() {
    std::lock_guard<std::mutex> lock(apiMutex);
    // Null until the first successful LoadApi.
    return api;
}

const Export* FindExport(const Api& a, Model m, const std::string& name) {
    const auto& ex = a.exports[int(m)];
    auto it = ex.find(name);
    // An unknown export gives nullptr, and FindParam accepts that, so the two calls can be
    // chained.
    return it == ex.end() ? nullptr : &it->second;
}

const Param* FindParam(const Export* e, const std::string& name) {
    // A linear search that returns the first parameter with that name, or nullptr for a null
    // export.
    if (!e) return nullptr;
    for (const auto& p : e->params)
        if (p.name == name) return &p;
    return nullptr;
}

// Fails on an unreadable file, a JSON parse error, a "library" other than `library`, a missing
// "exports" array, or an export without a string name. A parameter's missing fields default to
// empty strings and width 0.
bool ReadDescription(const std::string& path, const char* library,
                     std::map<std::string, Export>* out, std::string* err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = "cannot read " + path;
        return false;
    }
    json d;
    try {
        d = json::parse(f);
    } catch (const std::exception& e) {
        *err = path + ": " + e.what();
        return false;
    }
    if (!d.is_object() || d.value("library", "") != library || !d.contains("exports") ||
        !d["exports"].is_array()) {
        *err = path + ": not the API description of " + library;
        return false;
    }
    for (const auto& e : d["exports"]) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) {
            *err = path + ": an export without a name";
            return false;
        }
        Export x;
        x.name = e["name"].get<std::string>();
        for (const auto& p : e.value("params", json::array())) {
            Param q;
            q.name = p.value("name", "");
            q.type = p.value("type", "");
            q.kind = p.value("kind", "");
            q.width = p.value("width", 0);
            x.params.push_back(q);
        }
        (*out)[x.name] = x;
    }
    return true;
}

// The description read at run time must be the one this program was built
// with (the call catalog): the planner's fields and the worker's calls are
// then one description. A stale or edited installed copy is refused.
bool SameAsCatalog(const std::string& path, Model m, const std::map<std::string, Export>& read,
                   std::string* err) {
    const ecf::Catalog& cat = ecf::CatalogOf(m);
    auto differs = [&](const std::string& what) {
        *err = path + ": differs from the description this program was built with (" + what + ")";
        return false;
    };
    // Compared in this order: the number of exports, each catalog export's presence, its parameter
    // count, then each parameter by position for name, width and kind. The first difference ends
    // the check.
    if (read.size() != size_t(cat.exportCount)) return differs("the number of exports");
    for (int i = 0; i < cat.exportCount; ++i) {
        const ecf::Export& e = cat.exports[i];
        auto it = read.find(e.name);
        if (it == read.end()) return differs(std::string(e.name) + " missing");
        if (it->second.params.size() != size_t(e.paramCount))
            return differs(std::string(e.name) + "'s parameters");
        for (int k = 0; k < e.paramCount; ++k) {
            const Param& q = it->second.params[size_t(k)];
            const ecf::Param& c = e.param[k];
            if (q.name != c.name || q.width != c.width || q.kind != c.kind)
                return differs(std::string(e.name) + " " + c.name + ": width " +
                               std::to_string(q.width) + ", built with " + std::to_string(c.width));
        }
    }
    return true;
}

} // namespace

bool LoadApi(const std::string& apiDir, std::string* err) {
    // A fresh Api is filled completely before it is published. On any failure the previous
    // snapshot, or none, stays in place.
    auto a = std::make_shared<Api>();
    std::string e;
    // Both models must load and match, or neither is published.
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        const std::string path = apiDir + "/" + ModelName(m) + ".json";
        if (!ReadDescription(path, ModelName(m), &a->exports[int(m)], &e) ||
            !SameAsCatalog(path, m, a->exports[int(m)], &e)) {
            // `err` is optional. When it is null, the reason is dropped.
            if (err) *err = e;
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(apiMutex);
    api = a;
    return true;
}

// ---- Numbers -----------------------------------------------------------------

bool ParseDecimal(const json& v, int decimals, int64_t* out, std::string* why) {
    // The result is scaled to `decimals` places: "8.9" with 2 decimals gives 890, 8 gives 800, and
    // "8.905" is refused. JSON integers are read through their dumped text, so 8 and "8" parse
    // alike.
    std::string s;
    if (v.is_number_unsigned() || v.is_number_integer()) {
        s = v.dump();
    } else if (v.is_number_float()) {
        // The shortest text that reads back as the same double: 8.9 gives
        // "8.9", 0.1 + 0.2 gives "0.30000000000000004" (too many decimals).
        s = v.dump();
    } else if (v.is_string()) {
        s = v.get<std::string>();
    } else {
        *why = "must be a number or a decimal string such as \"8.90\"";
        return false;
    }
    // A leading '-' is refused here. Any other leading non-digit is caught by the grammar check
    // below.
    if (!s.empty() && s[0] == '-') {
        *why = "must not be negative";
        return false;
    }
    size_t i = 0, intDigits = 0, fracDigits = 0;
    int64_t value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // At most 15 whole digits. Even with 3 decimals the value stays below 10^18, inside int64.
        if (++intDigits > 15) {
            *why = "is too large";
            return false;
        }
        value = value * 10 + (s[i] - '0');
        ++i;
    }
    bool point = false;
    if (i < s.size() && s[i] == '.') {
        point = true;
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (++fracDigits > size_t(decimals)) {
                *why = "has more than " + std::to_string(decimals) + " decimals";
                return false;
            }
            value = value * 10 + (s[i] - '0');
            ++i;
        }
    }
    // At least one whole digit is needed, a point must be followed by digits, and nothing may
    // follow the number. ".5", "5.", "1e3" and "8,90" all fail, and the last gets the hint about
    // the separator.
    if (i != s.size() || intDigits == 0 || (point && fracDigits == 0)) {
        *why = s.find(',') != std::string::npos
                   ? "is not a decimal number (the separator is '.', e.g. \"8.90\")"
                   : "is not a decimal number such as \"8.90\"";
        return false;
    }
    // Pads to the full number of decimals: "8.9" gives 89 with one fraction digit, and one more
    // multiplication makes it 890.
    for (size_t k = fracDigits; k < size_t(decimals); ++k)
        value *= 10;
    *out = value;
    return true;
}

std::string FormatCents(int64_t cents) {
    // Plain integer cents with no separator: 890 becomes "890".
    return std::to_string(cents);
}

// Thousandths as a decimal with a comma and no trailing zeros: 3000 gives "3", 1500 gives "1,5"
// and 2005 gives "2,005".
std::string FormatQuantity(int64_t thousandths) {
    std::string s = std::to_string(thousandths / 1000);
    int64_t frac = thousandths % 1000;
    if (frac == 0) return s;
    std::string f = std::to_string(frac);
    // Zero-pads the fraction to three places before trimming, so 5 becomes "005" and keeps its
    // place value.
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0')
        f.pop_back();
    return s + "," + f;
}

std::string DecimalText(int64_t cents) {
    // Used only in problem messages: 890 gives "8.90", and 5 gives "0.05".
    std::string f = std::to_string(cents % 100);
    if (f.size() < 2) f.insert(0, "0");
    return std::to_string(cents / 100) + "." + f;
}

// ---- The document ------------------------------------------------------------

namespace {

// Amounts are bounded well inside int64 so that no sum of a document
// overflows: no printer field carries more than 16 digits.
constexpr int64_t kMaxCents = 9999999999999999LL; // 16 digits

std::string Escape(const std::string& key) {
    // Escapes a key for a JSON pointer: "~" becomes "~0" and "/" becomes "~1", so a key "a/b" is
    // reported as "/a~1b".
    std::string r;
    for (char c : key) {
        if (c == '~')
            r += "~0";
        else if (c == '/')
            r += "~1";
        else
            r += c;
    }
    return r;
}

enum class Chars {
    Code, // printable ASCII: codes, tax rates, units, operator, tax numbers
    Text, // printable ASCII and Latin-1 letters and signs: descriptions, names
};

// Whether the printer can print every character of `s` (`chars`): its
// length in characters, else why not.
bool PrintableText(const std::string& s, Chars chars, size_t* length, std::string* why) {
    std::vector<uint32_t> cps;
    // Length is counted in code points after UTF-8 decoding, so "é" counts as one character
    // although it takes two bytes.
    if (!ecf::DecodeUtf8(s, &cps)) {
        *why = "is not valid UTF-8";
        return false;
    }
    for (uint32_t cp : cps) {
        // Code fields take only 0x20 to 0x7E. Text fields also take 0xA0 to 0xFF. Controls, 0x7F
        // to 0x9F, and anything above 0xFF (for instance U+20AC) are refused.
        bool ok = (cp >= 0x20 && cp <= 0x7E) || (chars == Chars::Text && cp >= 0xA0 && cp <= 0xFF);
        if (!ok) {
            char b[16];
            std::snprintf(b, sizeof b, "U+%04X", unsigned(cp));
            *why = std::string("has a character the printer cannot print (") + b + "): " +
                   (chars == Chars::Code ? "letters, digits and ASCII signs only"
                                         : "printable Latin-1 characters only");
            return false;
        }
    }
    *length = cps.size();
    return true;
}

// Checks a receipt without stopping at the first problem. Each check appends a problem with its
// JSON pointer, and Ok() holds only while there are none. It keeps a reference to the Api, which
// its caller must hold alive for the planner's lifetime.
class Planner {
  public:
    Planner(const Api& a, Model m, std::vector<Problem>* problems, const std::string& footer)
        : api_(a), m_(m), problems_(problems), footer_(footer) {}

    void Fail(const std::string& ptr, const std::string& detail) {
        problems_->push_back({ptr, detail});
    }
    bool Ok() const { return problems_->empty(); }
    const char* Name() const { return ModelName(m_); }

    // The field's width for this model; 0 (and a problem) when the model has
    // no such field.
    int Width(const std::string& ptr, const std::string& exportName, const std::string& param,
              const std::string& lacks) {
        // A missing export and a missing parameter both count as the model lacking the field.
        // Callers test for 0 before using the width.
        const Param* p = FindParam(FindExport(api_, m_, exportName), param);
        if (!p) {
            Fail(ptr, std::string("not available on ") + Name() + ": " + lacks);
            return 0;
        }
        return p->width;
    }

    // A text for a field of `width` characters. `required`: present and not
    // blank. Empty result and a problem when it does not fit.
    bool Text(const json& obj, const std::string& base, const char* key, int width, Chars chars,
              bool required, std::string* out) {
        // The key is appended without escaping, since every key passed here is a fixed name. An
        // absent optional field returns true and leaves *out unchanged, which is how "unit" keeps
        // its "UN".
        std::string ptr = base + "/" + key;
        auto it = obj.find(key);
        if (it == obj.end()) {
            if (required) Fail(ptr, "is required");
            return !required;
        }
        return TextValue(*it, ptr, width, chars, required, out);
    }

    bool TextValue(const json& v, const std::string& ptr, int width, Chars chars, bool required,
                   std::string* out) {
        // Checks run in this order: type, printable characters, blankness, then length. Only a
        // string of spaces counts as blank, and width 0 skips the length check.
        if (!v.is_string()) {
            Fail(ptr, "must be a string");
            return false;
        }
        const std::string& s = v.get_ref<const std::string&>();
        size_t length = 0;
        std::string why;
        if (!PrintableText(s, chars, &length, &why)) {
            Fail(ptr, why);
            return false;
        }
        if (required && s.find_first_not_of(' ') == std::string::npos) {
            Fail(ptr, "must not be empty");
            return false;
        }
        if (width > 0 && length > size_t(width)) {
            Fail(ptr, "is " + std::to_string(length) + " characters long; " + Name() +
                          " takes at most " + std::to_string(width));
            return false;
        }
        *out = s;
        return true;
    }

    // An amount or quantity for a field of `width` characters, formatted by
    // `format`. Present and above zero unless `allowZero`.
    bool Number(const json& v, const std::string& ptr, int decimals, int width, bool allowZero,
                int64_t* value, std::string* text) {
        std::string why;
        int64_t n = 0;
        if (!ParseDecimal(v, decimals, &n, &why)) {
            Fail(ptr, why);
            return false;
        }
        // A zero is refused unless `allowZero` (only the unit price passes it).
        if (n == 0 && !allowZero) {
            Fail(ptr, "must be above zero");
            return false;
        }
        if (n > kMaxCents) {
            Fail(ptr, "is too large");
            return false;
        }
        std::string t = decimals == 3 ? FormatQuantity(n) : FormatCents(n);
        // The width is checked against the formatted text: a quantity of 1234.5 becomes "1234,5",
        // which is 6 characters.
        if (width > 0 && t.size() > size_t(width)) {
            Fail(ptr, "does not fit " + std::string(Name()) + "'s field of " +
                          std::to_string(width) + " characters (\"" + t + "\")");
            return false;
        }
        *value = n;
        *text = t;
        return true;
    }

    void UnknownKeys(const json& obj, const std::string& base, const std::set<std::string>& known) {
        // Every key not in `known` is reported as a problem of its own, with its escaped pointer.
        for (auto it = obj.begin(); it != obj.end(); ++it)
            if (!known.count(it.key())) Fail(base + "/" + Escape(it.key()), "unknown field");
    }

    // A step for `exportName` with its parameters filled by name, in the
    // order the export takes them.
    Step MakeStep(const std::string& what, const std::string& exportName,
                  const std::map<std::string, std::string>& values) {
        // Arguments follow the export's parameter order, and a parameter with no value gets an
        // empty string. A value whose name the export lacks is a problem at the document root. A
        // missing export gives a step with no arguments.
        Step s;
        s.what = what;
        s.exportName = exportName;
        const Export* e = FindExport(api_, m_, exportName);
        if (!e) {
            Fail("", std::string("the API description of ") + Name() + " has no " + exportName);
            return s;
        }
        for (const auto& p : e->params) {
            auto it = values.find(p.name);
            s.args.push_back(it == values.end() ? std::string() : it->second);
        }
        for (const auto& kv : values)
            if (!FindParam(e, kv.first))
                Fail("", std::string("the API description of ") + Name() + " has no " + exportName +
                             " parameter " + kv.first);
        return s;
    }

    bool Plan(const json& doc, ReceiptPlan* out);

  private:
    const Api& api_;
    Model m_;
    std::vector<Problem>* problems_;
    std::string footer_;
};

const char* kDiscountText = "DESCONTO";
const char* kSurchargeText = "ACRESCIMO";

int64_t RoundedProduct(int64_t thousandths, int64_t cents) {
    // Item total as the printer computes it: quantity times price, rounded
    // half up to the cent. Both are non-negative and bounded (7 and 9
    // characters on the line; checked below). The whole units and the
    // thousandths are multiplied apart, so no step needs more than 64 bits
    // (32-bit builds have no wider integer).
    const int64_t whole = thousandths / 1000, part = thousandths % 1000;
    return whole * cents + (part * cents + 500) / 1000;
}

bool Planner::Plan(const json& doc, ReceiptPlan* out) {
    // Every section is checked even after earlier problems, so one answer lists them all. Steps
    // are assembled only when no problem was found.
    if (!doc.is_object()) {
        Fail("", "the receipt must be a JSON object");
        return false;
    }
    UnknownKeys(doc, "",
                {"operator", "items", "payments", "subtotalDiscount", "subtotalSurcharge", "buyer",
                 "message"});

    const bool fiskal = m_ == Model::Fiskal32;
    // The operator's width comes from the closing export, which differs by model.
    const std::string closeExport = fiskal ? "FinalizaVenda" : "FechaCupom";
    ReceiptPlan plan;
    std::vector<Step> items, payments, buyerSteps, messageSteps, adjustSteps;

    // Operator.
    std::string oper;
    Text(doc, "", "operator", Width("/operator", closeExport, "oper", "operator"), Chars::Code,
         false, &oper);
    plan.operatorId = oper;

    // Buyer.
    if (auto b = doc.find("buyer"); b != doc.end()) {
        if (!b->is_object()) {
            Fail("/buyer", "must be an object with id, name and address");
        } else {
            UnknownKeys(*b, "/buyer", {"id", "name", "address"});
            std::string id, name, l1, l2;
            // On a model without IdentificaComprador, each of these three calls records its own
            // "not available" problem.
            int wId = Width("/buyer/id", "IdentificaComprador", "cpfcgc", "buyer");
            int wName = Width("/buyer/name", "IdentificaComprador", "nome", "buyer");
            int wLine = Width("/buyer/address", "IdentificaComprador", "linha1", "buyer");
            Text(*b, "/buyer", "id", wId, Chars::Code, true, &id);
            Text(*b, "/buyer", "name", wName, Chars::Text, false, &name);
            if (auto a = b->find("address"); a != b->end()) {
                if (a->is_string()) {
                    TextValue(*a, "/buyer/address", wLine, Chars::Text, false, &l1);
                } else if (a->is_array() && a->size() <= 2) {
                    std::string* lines[] = {&l1, &l2};
                    for (size_t i = 0; i < a->size(); ++i)
                        TextValue((*a)[i], "/buyer/address/" + std::to_string(i), wLine,
                                  Chars::Text, false, lines[i]);
                } else {
                    Fail("/buyer/address", "must be a string or an array of at most two lines");
                }
            }
            // The kind of buyer: a company's tax number (CNPJ) has 14 digits,
            // a person's (CPF) 11.
            size_t digits = 0;
            // Digits are counted and punctuation ignored: "12.345.678/0001-90" has 14 digits and
            // gives "J". Any other count, not only 11, gives "F".
            for (char c : id)
                digits += c >= '0' && c <= '9';
            std::string kind = digits == 14 ? "J" : "F";
            buyerSteps.push_back(MakeStep(
                "buyer", "IdentificaComprador",
                {{"nome", name}, {"tipo", kind}, {"cpfcgc", id}, {"linha1", l1}, {"linha2", l2}}));
        }
    }

    // Items.
    int64_t subtotal = 0;
    auto its = doc.find("items");
    if (its == doc.end()) {
        Fail("/items", "is required");
    } else if (!its->is_array() || its->empty()) {
        Fail("/items", "must be an array of at least one item");
    } else {
        // Items are numbered on the receipt with three digits.
        int wTrans = FieldWidth(m_, "CancelaItem", "trans");
        size_t maxItems = wTrans >= 3 ? 999 : 99;
        if (its->size() > maxItems)
            Fail("/items", "has " + std::to_string(its->size()) +
                               " items; a receipt takes at most " + std::to_string(maxItems));
        // Items past the limit are reported once, as a whole, and not checked one by one.
        for (size_t i = 0; i < its->size() && i < maxItems; ++i) {
            const json& it = (*its)[i];
            std::string base = "/items/" + std::to_string(i);
            std::string n = std::to_string(i + 1);
            if (!it.is_object()) {
                Fail(base, "must be an object");
                continue;
            }
            UnknownKeys(it, base,
                        {"code", "description", "quantity", "unitPrice", "taxRate", "unit",
                         "discount", "surcharge"});
            std::string code, descr, st, un = "UN", qtdText, priceText;
            int64_t qty = 0, price = 0;
            // `ok &=` does not short-circuit, so every field of the item is checked and reported
            // even after one fails.
            bool ok = Text(it, base, "code", FieldWidth(m_, "VendaItem", "codigo"), Chars::Code,
                           true, &code);
            ok &= Text(it, base, "description", FieldWidth(m_, "VendaItem", "descr"), Chars::Text,
                       true, &descr);
            if (!it.contains("quantity")) {
                Fail(base + "/quantity", "is required");
                ok = false;
            } else {
                ok &= Number(it["quantity"], base + "/quantity", 3,
                             FieldWidth(m_, "VendaItem", "qtd"), false, &qty, &qtdText);
            }
            if (!it.contains("unitPrice")) {
                Fail(base + "/unitPrice", "is required");
                ok = false;
            } else {
                ok &= Number(it["unitPrice"], base + "/unitPrice", 2,
                             FieldWidth(m_, "VendaItem", "preco"), true, &price, &priceText);
            }
            ok &= Text(it, base, "taxRate", FieldWidth(m_, "VendaItem", "st"), Chars::Code, true,
                       &st);
            ok &=
                Text(it, base, "unit", FieldWidth(m_, "VendaItem", "un"), Chars::Code, false, &un);
            // The total is computed only when the item's own fields are all valid. Otherwise it is
            // 0 and the item adds nothing to the subtotal.
            int64_t total = ok ? RoundedProduct(qty, price) : 0;
            items.push_back(MakeStep("item " + n, "VendaItem",
                                     {{"codigo", code},
                                      {"descr", descr},
                                      {"qtd", qtdText},
                                      {"preco", priceText},
                                      {"st", st},
                                      {"un", un},
                                      {"form", "0"}}));
            int64_t net = total;
            if (auto d = it.find("discount"); d != it.end()) {
                int w = Width(base + "/discount", "DescontoItem", "valor", "item discount");
                int64_t cents = 0;
                std::string t;
                if (w && Number(*d, base + "/discount", 2, w, false, &cents, &t)) {
                    // A discount larger than the item's total is reported only when the item
                    // itself is valid. With a total of 500, a discount of 600 fails.
                    if (ok && cents > total)
                        Fail(base + "/discount",
                             "is larger than the item's total " + DecimalText(total));
                    net -= cents;
                    items.push_back(MakeStep("item " + n + " discount", "DescontoItem",
                                             {{"c", "D"}, {"descr", kDiscountText}, {"valor", t}}));
                }
            }
            if (it.contains("surcharge"))
                Fail(base + "/surcharge", std::string("not available on ") + Name() +
                                              ": the printer has no surcharge on an item (use "
                                              "subtotalSurcharge)");
            if (ok) subtotal += net;
            // Stops at the first item that takes the subtotal past kMaxCents. Later items are not
            // checked.
            if (subtotal > kMaxCents) {
                Fail(base, "the receipt's total is too large");
                break;
            }
        }
    }

    // Subtotal discount, then surcharge.
    int64_t total = subtotal;
    // Discount and surcharge are always applied in this order, whatever their order in the JSON,
    // and `sign` gives the direction.
    struct Adjust {
        const char* key;
        const char* exportName;
        const char* c;
        const char* text;
        const char* what;
        int sign;
    };
    for (const Adjust& a :
         {Adjust{"subtotalDiscount", "DescSubTotal", "D", kDiscountText, "subtotal discount", -1},
          Adjust{"subtotalSurcharge", "AcrescSubTotal", "A", kSurchargeText, "subtotal surcharge",
                 +1}}) {
        auto v = doc.find(a.key);
        if (v == doc.end()) continue;
        std::string ptr = std::string("/") + a.key;
        int w = Width(ptr, a.exportName, "valor", a.what);
        int64_t cents = 0;
        std::string t;
        if (!w || !Number(*v, ptr, 2, w, false, &cents, &t)) continue;
        // The discount is compared with the subtotal, since it is applied before any surcharge.
        if (a.sign < 0 && cents > total)
            Fail(ptr, "is larger than the subtotal " + DecimalText(total));
        total += a.sign * cents;
        if (total > kMaxCents) Fail(ptr, "the receipt's total is too large");
        adjustSteps.push_back(
            MakeStep(a.what, a.exportName, {{"c", a.c}, {"descr", a.text}, {"valor", t}}));
    }
    // Checked only when nothing else failed, so a total of 0 that comes from invalid items is not
    // reported twice. Items of 500 with a subtotal discount of 500 give a total of 0 and fail.
    if (Ok() && total <= 0) Fail("/items", "the receipt's total must be above zero");

    // Payments: each but the last leaves part of the total to pay (a printer
    // takes no payment once the total is paid), and together they pay it.
    int64_t paid = 0;
    auto ps = doc.find("payments");
    if (ps == doc.end()) {
        Fail("/payments", "is required");
    } else if (!ps->is_array() || ps->empty()) {
        Fail("/payments", "must be an array of at least one payment");
    } else {
        // Whether this model's payments take a code at all.
        const bool hasCode = FindParam(FindExport(api_, m_, "Pagamento"), "codigo") != nullptr;
        bool allOk = true;
        for (size_t i = 0; i < ps->size(); ++i) {
            const json& p = (*ps)[i];
            std::string base = "/payments/" + std::to_string(i);
            if (!p.is_object()) {
                Fail(base, "must be an object");
                allOk = false;
                continue;
            }
            UnknownKeys(p, base, {"code", "description", "amount"});
            std::string code, descr, t;
            int64_t cents = 0;
            bool ok = true;
            if (hasCode)
                ok &= Text(p, base, "code", FieldWidth(m_, "Pagamento", "codigo"), Chars::Code,
                           true, &code);
            else if (p.contains("code"))
                Fail(base + "/code", std::string("not available on ") + Name() +
                                         ": its payments have no code, only a description");
            ok &= Text(p, base, "description", FieldWidth(m_, "Pagamento", "descr"), Chars::Text,
                       true, &descr);
            if (!p.contains("amount")) {
                Fail(base + "/amount", "is required");
                ok = false;
            } else {
                ok &= Number(p["amount"], base + "/amount", 2, FieldWidth(m_, "Pagamento", "valor"),
                             false, &cents, &t);
            }
            // Checked only when everything so far is valid. With a total of 1000, payments of 1000
            // and 200 fail on the second. A last payment above what remains is allowed and becomes
            // change.
            if (ok && allOk && Ok() && paid >= total)
                Fail(base, "nothing is left to pay: the payments before it cover the total " +
                               DecimalText(total));
            allOk &= ok;
            paid += cents;
            if (paid > kMaxCents) {
                Fail(base + "/amount", "the payments come to too much");
                break;
            }
            std::map<std::string, std::string> values = {{"descr", descr}, {"valor", t}};
            if (hasCode) values["codigo"] = code;
            // "c" is set to "0" only for a model whose Pagamento has that parameter.
            if (FindParam(FindExport(api_, m_, "Pagamento"), "c")) values["c"] = "0";
            payments.push_back(MakeStep("payment " + std::to_string(i + 1), "Pagamento", values));
        }
        // With everything valid, payments short of the total are reported once, against the whole
        // list.
        if (allOk && Ok() && paid < total)
            Fail("/payments", "the payments come to " + DecimalText(paid) +
                                  ", short of the total " + DecimalText(total));
    }

    // Message at the foot: a setting of the printer, so it goes before the
    // receipt opens, and it stays for the receipts that follow until another
    // is sent. So every receipt sends its own: its message, else the
    // printer's standing footer, else an empty one, which clears what an
    // earlier receipt left (an empty message is no message of its own).
    std::string msg;
    if (doc.contains("message")) {
        // Only a present "message" is checked. An empty message falls through to the standing
        // footer below.
        int w = Width("/message", "MensagemPromocional", "texto", "message");
        if (w) Text(doc, "", "message", w, Chars::Text, false, &msg);
    }
    if (msg.empty() && !footer_.empty()) {
        std::string why;
        // A footer that does not fit this model fails the whole receipt, not just the message.
        if (CheckFooter(m_, footer_, &why))
            msg = footer_;
        else
            Fail("", "the printer's footer " + why);
    }
    // Added whenever the model has the export, even with an empty text, so that an earlier message
    // is cleared.
    if (FindExport(api_, m_, "MensagemPromocional"))
        messageSteps.push_back(
            MakeStep("message", "MensagemPromocional", {{"atrib", "1"}, {"texto", msg}}));

    Step closing = fiskal ? MakeStep("closing", closeExport, {{"byte", "0"}, {"oper", oper}})
                          : MakeStep("closing", closeExport, {{"oper", oper}});
    // Kept apart from the steps, for the caller to run if the receipt must be cancelled.
    Step cancel = MakeStep("cancel", "CancelaVenda", {{"oper", oper}});
    // MakeStep may have added problems just above, so this check comes before any step is
    // assembled.
    if (!Ok()) return false;

    // The assembled order is: message, opening, buyer, items, subtotal adjustments, payments, then
    // closing.
    for (auto& s : messageSteps)
        plan.steps.push_back(s);
    plan.steps.push_back(MakeStep("opening", "ImprimeCabecalho", {}));
    for (auto* group : {&buyerSteps, &items, &adjustSteps, &payments})
        for (auto& s : *group)
            plan.steps.push_back(s);
    // The index of the closing step, which is the last one.
    plan.closing = plan.steps.size();
    plan.steps.push_back(closing);
    plan.cancel = cancel;
    plan.totalCents = total;
    plan.paidCents = paid;
    // Never negative here, since a plan with payments short of the total has already failed.
    plan.changeCents = paid - total;
    // Catches a problem added by the opening's MakeStep after the earlier check.
    if (!Ok()) return false;
    *out = std::move(plan);
    return true;
}

} // namespace

bool CheckFooter(Model m, const std::string& text, std::string* why) {
    // Checks against the built-in catalog rather than the loaded description, so it works before
    // LoadApi. The same printable and length rules as a message apply.
    const int width = FieldWidth(m, "MensagemPromocional", "texto");
    size_t length = 0;
    if (width <= 0) {
        *why = std::string("cannot be printed: ") + ModelName(m) + " has no promotional message";
        return false;
    }
    if (!PrintableText(text, Chars::Text, &length, why)) return false;
    if (length > size_t(width)) {
        *why = "is " + std::to_string(length) + " characters long; " + ModelName(m) +
               " takes at most " + std::to_string(width);
        return false;
    }
    return true;
}

bool PlanReceipt(Model m, const json& doc, ReceiptPlan* out, std::vector<Problem>* problems,
                 const std::string& footer) {
    // Problems are collected locally, so *out is untouched on failure. On success, *problems is
    // cleared, and `problems` may be null.
    std::vector<Problem> found;
    auto a = CurrentApi();
    if (!a) {
        found.push_back({"", "the API description is not loaded"});
    } else {
        Planner p(*a, m, &found, footer);
        ReceiptPlan plan;
        if (p.Plan(doc, &plan) && found.empty()) {
            *out = std::move(plan);
            if (problems) problems->clear();
            return true;
        }
    }
    if (problems) *problems = std::move(found);
    return false;
}

// ---- Hash --------------------------------------------------------------------

namespace {

// The constants added one per round in Block, in round order.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Called only with shifts between 2 and 25.
inline uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Reads one 64-byte block as 16 big-endian words and expands them to 64. After 64 rounds, it adds
// the working values into `h`.
void Block(uint32_t h[8], const unsigned char* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
               uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = hh + S1 + ch + kK[i] + w[i];
        uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        uint32_t mj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + mj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

} // namespace

std::string Sha256Hex(const std::string& bytes) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    size_t n = bytes.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // Whole 64-byte blocks are hashed straight from the input. Only the remainder is copied into
    // `tail` for padding.
    size_t full = n / 64;
    for (size_t i = 0; i < full; ++i)
        Block(h, p + 64 * i);
    unsigned char tail[128] = {};
    size_t rest = n - 64 * full;
    for (size_t i = 0; i < rest; ++i)
        tail[i] = p[64 * full + i];
    // Padding is a 0x80 byte, zeros, then the length in bits as 8 big-endian bytes at the end. A
    // remainder of 55 bytes fits in one block; one of 56 needs two, since 56 + 9 > 64.
    tail[rest] = 0x80;
    size_t tailLen = rest + 9 <= 64 ? 64 : 128;
    uint64_t bits = uint64_t(n) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLen - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t off = 0; off < tailLen; off += 64)
        Block(h, tail + off);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Gives 64 lowercase hex characters, word by word, most significant nibble first.
    for (uint32_t v : h)
        for (int s = 28; s >= 0; s -= 4)
            out += hex[(v >> s) & 0xF];
    return out;
}

namespace {

// An amount or quantity as its exact decimal value, in the grammar
// ParseDecimal takes (digits, then '.' and digits): leading zeros of the
// whole part and trailing zeros of the fraction dropped. Anything else
// ("8,90", "1e3", -1, a float printed with an exponent) is left as it came.
json DecimalValue(const json& v) {
    // The result is a string even for a number: 5, "5" and "5.00" all become "5", "008.900"
    // becomes "8.9", and "000" becomes "0". Values outside the grammar, such as ".5", "8." or
    // "-1", are returned unchanged.
    std::string s;
    if (v.is_number())
        s = v.dump();
    else if (v.is_string())
        s = v.get<std::string>();
    else
        return v;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    while (i < s.size() && digit(s[i]))
        ++i;
    const size_t wholeEnd = i;
    std::string frac;
    if (i < s.size() && s[i] == '.') {
        const size_t b = ++i;
        while (i < s.size() && digit(s[i]))
            ++i;
        if (i == b) return v;
        frac = s.substr(b, i - b);
    }
    if (i != s.size() || wholeEnd == 0) return v;
    size_t z = 0;
    // Stops one digit short of the end, so an all-zero whole part keeps a single "0".
    while (z + 1 < wholeEnd && s[z] == '0')
        ++z;
    while (!frac.empty() && frac.back() == '0')
        frac.pop_back();
    std::string whole = s.substr(z, wholeEnd - z);
    return frac.empty() ? whole : whole + "." + frac;
}

void Default(json& obj, const char* key, const json& value) {
    // Only a missing key is filled. A key present with null keeps its null.
    if (!obj.contains(key)) obj[key] = value;
}

void Decimal(json& obj, const char* key) {
    if (auto it = obj.find(key); it != obj.end()) *it = DecimalValue(*it);
}

std::string Canonical(const json& doc) {
    // nlohmann's objects keep their keys sorted, so dump() is canonical; a
    // malformed UTF-8 string is replaced rather than thrown on.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The prefix marks a hash of a normalized document. A legacy hash has no prefix, which lets
// SameDocument tell the two apart.
constexpr const char* kHashVersion = "v2:";

} // namespace

// Fills the defaults the planner applies to an absent key (operator, message, buyer name, a
// two-line address, unit "UN") and rewrites amounts to canonical decimals. Documents that differ
// only in those omissions or in number spelling then hash alike: a quantity of 1 and one of
// "1.000" both become "1". Anything that is not an object is returned unchanged.
json NormalizedDocument(const json& doc) {
    if (!doc.is_object()) return doc;
    json d = doc;
    Default(d, "operator", "");
    Default(d, "message", "");
    Decimal(d, "subtotalDiscount");
    Decimal(d, "subtotalSurcharge");
    if (auto b = d.find("buyer"); b != d.end() && b->is_object()) {
        Default(*b, "name", "");
        // operator[] inserts null for a missing address, and that null is then replaced by two
        // empty lines. An array longer than two is left as it is.
        json& a = (*b)["address"]; // null when left out
        if (a.is_null())
            a = json::array({"", ""});
        else if (a.is_string())
            a = json::array({a, ""});
        else if (a.is_array() && a.size() < 2)
            while (a.size() < 2)
                a.push_back("");
    }
    if (auto its = d.find("items"); its != d.end() && its->is_array())
        for (json& it : *its) {
            if (!it.is_object()) continue;
            Default(it, "unit", "UN");
            for (const char* k : {"quantity", "unitPrice", "discount", "surcharge"})
                Decimal(it, k);
        }
    if (auto ps = d.find("payments"); ps != d.end() && ps->is_array())
        for (json& p : *ps)
            if (p.is_object()) Decimal(p, "amount");
    return d;
}

std::string DocumentHash(const json& doc) {
    // The hash is the version prefix plus the SHA-256 of the canonical dump of the normalized
    // document.
    return kHashVersion + Sha256Hex(Canonical(NormalizedDocument(doc)));
}

std::string LegacyDocumentHash(const json& doc) {
    // Hashes the document exactly as it came, with no normalization and no prefix.
    return Sha256Hex(Canonical(doc));
}

bool SameDocument(const std::string& storedHash, const json& doc) {
    // The stored hash picks the scheme. A prefixed hash is compared with a new normalized hash,
    // and an unprefixed one with the legacy hash of the same document.
    if (storedHash.compare(0, 3, kHashVersion) == 0) return storedHash == DocumentHash(doc);
    return storedHash == LegacyDocumentHash(doc);
}

} // namespace ecfd
