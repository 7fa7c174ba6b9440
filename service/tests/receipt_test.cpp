// The receipt document: what each model refuses (every problem with its JSON
// pointer) and the calls a good document becomes.
#include "receipt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>

using ecfd::Model;
using nlohmann::json;

namespace {

// Loads the API descriptions once before any test runs, so FieldWidth and the checks built on it
// have the model widths; a failed load prints the error text.
class Receipt : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(ecfd::LoadApi(ECF_SOURCE_DIR "/api", &err)) << err;
    }
};
// Registering in a static initializer adds the environment before RUN_ALL_TESTS; googletest owns
// the object, and kEnv itself is never read.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Receipt);

// One item of 1 x 8.90, so every Sale has a total of 890 cents.
const char* kItem = R"({"code": "7891000100103", "description": "CAFE TORRADO 500G",
                        "quantity": "1", "unitPrice": "8.90", "taxRate": "01", "unit": "UN"})";

// json::parse throws on malformed text, so a typo in a case literal surfaces as an exception, not
// as a quietly wrong document.
json Doc(const std::string& text) {
    return json::parse(text);
}

// A plain sale for the model, with `patch` merged in.
json Sale(Model m, const json& patch = json::object()) {
    // Operator CAIXA01, the one item and 20.00 in cash: total 890, paid 2000, change 1110 cents.
    // Only Ecfif32 gets a payment code, since fiskal32 refuses one and ecfif32 requires it.
    json d = {{"operator", "CAIXA01"}, {"items", json::array({json::parse(kItem)})}};
    json pay = {{"description", "DINHEIRO"}, {"amount", "20.00"}};
    if (m == Model::Ecfif32) pay["code"] = "01";
    d["payments"] = json::array({pay});
    // merge_patch follows JSON Merge Patch: objects merge key by key, an array replaces the whole
    // array (so {"items", {x}} swaps the item list), and a null removes a key, which is why no
    // case can set a field to null this way.
    d.merge_patch(patch);
    return d;
}

// Only the pointers, so a case can compare the whole list in order.
std::vector<std::string> Pointers(const std::vector<ecfd::Problem>& ps) {
    std::vector<std::string> r;
    for (const auto& p : ps)
        r.push_back(p.pointer);
    return r;
}

// One problem per line, for failure messages.
std::string Dump(const std::vector<ecfd::Problem>& ps) {
    std::string r;
    for (const auto& p : ps)
        r += "  " + p.pointer + ": " + p.detail + "\n";
    return r;
}

// ---- Bad documents -------------------------------------------------------

struct Bad {
    // Becomes the test name, so it must stay unique and hold only letters, digits and underscores.
    const char* name;
    Model model;
    json doc;
    std::vector<std::string> pointers; // every problem, in document order
    const char* detail;                // a word the first problem's text has
};

// Each case is a document the given model must refuse, with every problem it raises.
std::vector<Bad> BadDocuments() {
    const Model F = Model::Fiskal32, E = Model::Ecfif32;
    // Copies of kItem changed one field at a time, so the rest of each item is valid.
    json longItem = json::parse(kItem);
    longItem["description"] = std::string(67, 'A'); // fits fiskal32's 90, not ecfif32's 66
    // Five bad fields at once: the expected order puts the unknown field first, then code,
    // quantity, unitPrice and taxRate, so every problem is reported, not just the first.
    json manyBad = json::parse(kItem);
    manyBad["code"] = "";
    manyBad["quantity"] = "1,5";
    manyBad["unitPrice"] = -1;
    manyBad["taxRate"] = "T12";
    manyBad["colour"] = "red";
    // Cases leaning on kItem's 8.90 total: a subtotal discount of 8.91 exceeds it, one of 8.90
    // leaves a total of zero reported at /items, a single 8.89 payment falls short, and after a
    // 10.00 payment covers 8.90 a second one at /payments/1 is refused. A field named a/b~c is
    // reported as /a~1b~0c because JSON Pointer escapes '~' as ~0 and '/' as ~1. The
    // whole-document case points at "", the root.
    return {
        {"not_an_object", F, json::array(), {""}, "object"},
        {"empty_object", F, json::object(), {"/items", "/payments"}, "required"},
        {"unknown_top_field", F, Sale(F, {{"note", "x"}}), {"/note"}, "unknown"},
        {"unknown_field_escaped", F, Sale(F, {{"a/b~c", 1}}), {"/a~1b~0c"}, "unknown"},
        {"items_empty", F, Sale(F, {{"items", json::array()}}), {"/items"}, "at least one"},
        {"item_not_object", F, Sale(F, {{"items", {1}}}), {"/items/0"}, "object"},
        {"every_item_problem",
         E,
         Sale(E, {{"items", {manyBad}}}),
         {"/items/0/colour", "/items/0/code", "/items/0/quantity", "/items/0/unitPrice",
          "/items/0/taxRate"},
         "unknown"},
        {"item_fields_missing",
         F,
         Sale(F, {{"items", {json::object()}}}),
         {"/items/0/code", "/items/0/description", "/items/0/quantity", "/items/0/unitPrice",
          "/items/0/taxRate"},
         "required"},
        {"description_too_long_for_ecfif32",
         E,
         Sale(E, {{"items", {longItem}}}),
         {"/items/0/description"},
         "at most 66"},
        {"quantity_zero",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":0,"unitPrice":"1","taxRate":"01"})")}}}),
         {"/items/0/quantity"},
         "above zero"},
        {"quantity_four_decimals",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":"0.0005","unitPrice":"1","taxRate":"01"})")}}}),
         {"/items/0/quantity"},
         "3 decimals"},
        {"quantity_too_wide",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":"12345678","unitPrice":"1","taxRate":"01"})")}}}),
         {"/items/0/quantity"},
         "field of 7"},
        {"price_float_noise",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":1,"unitPrice":0.30000000000000004,"taxRate":"01"})")}}}),
         {"/items/0/unitPrice"},
         "2 decimals"},
        {"price_exponent",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":1,"unitPrice":"1e3","taxRate":"01"})")}}}),
         {"/items/0/unitPrice"},
         "decimal"},
        {"price_comma",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":1,"unitPrice":"8,90","taxRate":"01"})")}}}),
         {"/items/0/unitPrice"},
         "'.'"},
        {"price_boolean",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":1,"unitPrice":true,"taxRate":"01"})")}}}),
         {"/items/0/unitPrice"},
         "number"},
        {"price_too_wide",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A",
            "quantity":1,"unitPrice":"12345678.90","taxRate":"01"})")}}}),
         {"/items/0/unitPrice"},
         "field of 9"},
        {"control_character",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1","description":"A\u001bB",
            "quantity":1,"unitPrice":"1","taxRate":"01"})")}}}),
         {"/items/0/description"},
         "U+001B"},
        {"character_outside_latin1",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1",
            "description":"CAF\u20ac","quantity":1,"unitPrice":"1","taxRate":"01"})")}}}),
         {"/items/0/description"},
         "U+20AC"},
        {"accent_in_a_code", F, Sale(F, {{"operator", "CAIX\u00c3"}}), {"/operator"}, "U+00C3"},
        {"operator_too_long", F, Sale(F, {{"operator", "CAIXA0001"}}), {"/operator"}, "at most 8"},
        {"item_discount_above_item",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1",
            "description":"A","quantity":1,"unitPrice":"1.00","taxRate":"01",
            "discount":"1.01"})")}}}),
         {"/items/0/discount"},
         "larger"},
        {"item_surcharge_fiskal32",
         F,
         Sale(F, {{"items", {Doc(R"({"code":"1",
            "description":"A","quantity":1,"unitPrice":"1.00","taxRate":"01",
            "surcharge":"0.10"})")}}}),
         {"/items/0/surcharge"},
         "not available on fiskal32"},
        {"item_surcharge_ecfif32",
         E,
         Sale(E, {{"items", {Doc(R"({"code":"1",
            "description":"A","quantity":1,"unitPrice":"1.00","taxRate":"01",
            "surcharge":"0.10"})")}}}),
         {"/items/0/surcharge"},
         "not available on ecfif32"},
        {"subtotal_discount_above_subtotal",
         F,
         Sale(F, {{"subtotalDiscount", "8.91"}}),
         {"/subtotalDiscount"},
         "larger"},
        {"subtotal_discount_to_zero",
         F,
         Sale(F, {{"subtotalDiscount", "8.90"}}),
         {"/items"},
         "above zero"},
        {"subtotal_surcharge_too_wide",
         E,
         Sale(E, {{"subtotalSurcharge", "123456789.00"}}),
         {"/subtotalSurcharge"},
         "field of 10"},
        {"payment_code_on_fiskal32",
         F,
         Sale(F, {{"payments", {{{"code", "01"}, {"description", "DINHEIRO"}, {"amount", "20"}}}}}),
         {"/payments/0/code"},
         "not available on fiskal32"},
        {"payment_code_missing_on_ecfif32",
         E,
         Sale(E, {{"payments", {{{"description", "DINHEIRO"}, {"amount", "20"}}}}}),
         {"/payments/0/code"},
         "required"},
        {"payment_description_too_long_ecfif32",
         E,
         Sale(E,
              {{"payments",
                {{{"code", "01"}, {"description", "CARTAO DE CREDITO VISA"}, {"amount", "20"}}}}}),
         {"/payments/0/description"},
         "at most 17"},
        {"payments_short",
         F,
         Sale(F, {{"payments", {{{"description", "DINHEIRO"}, {"amount", "8.89"}}}}}),
         {"/payments"},
         "short of the total 8.90"},
        {"payment_after_paid",
         F,
         Sale(F, {{"payments",
                   {{{"description", "DINHEIRO"}, {"amount", "10"}},
                    {{"description", "CHEQUE"}, {"amount", "1"}}}}}),
         {"/payments/1"},
         "nothing is left to pay"},
        {"payment_zero",
         F,
         Sale(F, {{"payments", {{{"description", "DINHEIRO"}, {"amount", "0.00"}}}}}),
         {"/payments/0/amount"},
         "above zero"},
        {"payments_missing",
         F,
         Doc(R"({"items":[)" + std::string(kItem) + "]}"),
         {"/payments"},
         "required"},
        {"buyer_not_object", F, Sale(F, {{"buyer", "FULANO"}}), {"/buyer"}, "object"},
        {"buyer_without_id",
         F,
         Sale(F, {{"buyer", {{"name", "FULANO"}}}}),
         {"/buyer/id"},
         "required"},
        {"buyer_address_three_lines",
         F,
         Sale(F, {{"buyer", {{"id", "123"}, {"address", {"A", "B", "C"}}}}}),
         {"/buyer/address"},
         "two lines"},
        {"buyer_address_line_too_long",
         F,
         Sale(F, {{"buyer", {{"id", "123"}, {"address", {"A", std::string(43, 'B')}}}}}),
         {"/buyer/address/1"},
         "at most 42"},
        {"message_too_long",
         F,
         Sale(F, {{"message", std::string(193, 'M')}}),
         {"/message"},
         "at most 192"},
        {"message_not_string", E, Sale(E, {{"message", 5}}), {"/message"}, "string"},
    };
}

// Runs once per BadDocuments row.
class BadDocument : public ::testing::TestWithParam<Bad> {};

TEST_P(BadDocument, EveryProblemListedAndNothingPlanned) {
    const Bad& b = GetParam();
    ecfd::ReceiptPlan plan;
    // A sentinel operator: if PlanReceipt wrote to the plan on refusal, this and the empty steps
    // below would show it.
    plan.operatorId = "untouched";
    std::vector<ecfd::Problem> problems;
    EXPECT_FALSE(ecfd::PlanReceipt(b.model, b.doc, &plan, &problems));
    EXPECT_EQ(Pointers(problems), b.pointers) << Dump(problems);
    // Fatal here so front() is never taken of an empty list.
    ASSERT_FALSE(problems.empty());
    // The first problem's text only has to contain the word, not equal it.
    EXPECT_NE(problems.front().detail.find(b.detail), std::string::npos) << Dump(problems);
    EXPECT_EQ(plan.operatorId, "untouched");
    EXPECT_TRUE(plan.steps.empty());
}

// Names each instance from the row's name field instead of its index.
INSTANTIATE_TEST_SUITE_P(Receipt, BadDocument, ::testing::ValuesIn(BadDocuments()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Good documents --------------------------------------------------------

struct Good {
    const char* name;
    Model model;
    json doc;
    std::vector<std::vector<std::string>> steps; // export name, then its arguments
    // Expected cents for the plan's totalCents, paidCents and changeCents.
    int64_t total, paid, change;
};

// The ecfif32 form, with a payment code: 8.90 less the 0.50 item discount and the 1.00 subtotal
// discount is 7.40, so 20.00 paid leaves 12.60 change.
const char* kIssueExample = R"({"operator": "CAIXA01",
  "items": [{"code": "7891000100103", "description": "CAFE TORRADO 500G",
             "quantity": "1", "unitPrice": "8.90", "taxRate": "01", "unit": "UN",
             "discount": "0.50"}],
  "subtotalDiscount": "1.00",
  "payments": [{"code": "01", "description": "DINHEIRO", "amount": "20.00"}],
  "message": "OBRIGADO PELA PREFERENCIA"})";

// Each case is a document the model accepts, with the exact calls and cents expected. In the buyer
// cases the company-style id 12.345.678/0001-90 is expected as "J" and the person-style
// 123.456.789-09 as "F"; a single address string fills line one and leaves line two empty.
std::vector<Good> GoodDocuments() {
    const Model F = Model::Fiskal32, E = Model::Ecfif32;
    json fiskalExample = Doc(kIssueExample);
    // fiskal32 refuses a payment code, so its version of the same sale drops it.
    fiskalExample["payments"][0].erase("code");
    // Every plan starts by sending the promotional message and then the header; a buyer comes
    // before the items, an item discount right after its item, subtotal adjustments after all
    // items, payments next and the closing last. Amounts go as bare cents ("890"), quantities with
    // a decimal comma ("0,255"). In numbers_and_rounding the second item is 10 x 0.50 = 5.00, and
    // with the 1.00 surcharge the total is 1617, paid exactly; its missing operator gives
    // FinalizaVenda an empty one. The long description case is 2 x 4.45 = 8.90.
    return {
        {"plain_sale_fiskal32",
         F,
         Sale(F),
         {{"MensagemPromocional", "1", ""}, // no message: the last one is cleared
          {"ImprimeCabecalho"},
          {"VendaItem", "7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0"},
          {"Pagamento", "DINHEIRO", "2000"},
          {"FinalizaVenda", "0", "CAIXA01"}},
         890,
         2000,
         1110},
        {"plain_sale_ecfif32",
         E,
         Sale(E),
         {{"MensagemPromocional", "1", ""}, // no message: the last one is cleared
          {"ImprimeCabecalho"},
          {"VendaItem", "7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0"},
          {"Pagamento", "01", "DINHEIRO", "2000", "0"},
          {"FechaCupom", "CAIXA01"}},
         890,
         2000,
         1110},
        {"whole_document_ecfif32",
         E,
         Doc(kIssueExample),
         {{"MensagemPromocional", "1", "OBRIGADO PELA PREFERENCIA"},
          {"ImprimeCabecalho"},
          {"VendaItem", "7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0"},
          {"DescontoItem", "D", "DESCONTO", "50"},
          {"DescSubTotal", "D", "DESCONTO", "100"},
          {"Pagamento", "01", "DINHEIRO", "2000", "0"},
          {"FechaCupom", "CAIXA01"}},
         740,
         2000,
         1260},
        {"whole_document_fiskal32",
         F,
         fiskalExample,
         {{"MensagemPromocional", "1", "OBRIGADO PELA PREFERENCIA"},
          {"ImprimeCabecalho"},
          {"VendaItem", "7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0"},
          {"DescontoItem", "D", "DESCONTO", "50"},
          {"DescSubTotal", "D", "DESCONTO", "100"},
          {"Pagamento", "DINHEIRO", "2000"},
          {"FinalizaVenda", "0", "CAIXA01"}},
         740,
         2000,
         1260},
        // Numbers as JSON numbers; a bare integer is units, never cents; a
        // weighed item rounds half up to the cent; the unit defaults to UN.
        {"numbers_and_rounding",
         F,
         Doc(R"({"items": [{"code": "1", "description": "QUEIJO", "quantity": 0.255,
                            "unitPrice": 39.9, "taxRate": "T1"},
                           {"code": "2", "description": "PAO", "quantity": 10,
                            "unitPrice": "0.5", "taxRate": "FF", "unit": "KG"}],
                 "subtotalSurcharge": 1,
                 "payments": [{"description": "CARTAO", "amount": "5"},
                              {"description": "DINHEIRO", "amount": 11.17}]})"),
         {{"MensagemPromocional", "1", ""}, // no message: the last one is cleared
          {"ImprimeCabecalho"},
          {"VendaItem", "1", "QUEIJO", "0,255", "3990", "T1", "UN", "0"},
          {"VendaItem", "2", "PAO", "10", "50", "FF", "KG", "0"},
          {"AcrescSubTotal", "A", "ACRESCIMO", "100"},
          {"Pagamento", "CARTAO", "500"},
          {"Pagamento", "DINHEIRO", "1117"},
          {"FinalizaVenda", "0", ""}},
         // 0.255 x 39.90 = 10.1745 -> 10.17; + 5.00 + 1.00
         1617,
         1617,
         0},
        {"buyer_company_and_address_lines",
         E,
         Sale(E, {{"buyer",
                   {{"id", "12.345.678/0001-90"},
                    {"name", "MERCADO S\u00c3O JO\u00c3O"},
                    {"address", {"RUA DAS FLORES, 100", "SAO PAULO"}}}}}),
         {{"MensagemPromocional", "1", ""}, // no message: the last one is cleared
          {"ImprimeCabecalho"},
          {"IdentificaComprador", "MERCADO S\u00c3O JO\u00c3O", "J", "12.345.678/0001-90",
           "RUA DAS FLORES, 100", "SAO PAULO"},
          {"VendaItem", "7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0"},
          {"Pagamento", "01", "DINHEIRO", "2000", "0"},
          {"FechaCupom", "CAIXA01"}},
         890,
         2000,
         1110},
        {"buyer_person_one_address_string",
         F,
         Sale(F, {{"buyer", {{"id", "123.456.789-09"}, {"address", "RUA B, 2"}}}}),
         {{"MensagemPromocional", "1", ""}, // no message: the last one is cleared
          {"ImprimeCabecalho"},
          {"IdentificaComprador", "", "F", "123.456.789-09", "RUA B, 2", ""},
          {"VendaItem", "7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0"},
          {"Pagamento", "DINHEIRO", "2000"},
          {"FinalizaVenda", "0", "CAIXA01"}},
         890,
         2000,
         1110},
        // fiskal32 takes descriptions up to 90 characters (the library picks
        // the frame by length).
        {"long_description_fiskal32",
         F,
         Sale(F, {{"items",
                   {{{"code", "9"},
                     {"description", std::string(90, 'D')},
                     {"quantity", "2"},
                     {"unitPrice", "4.45"},
                     {"taxRate", "02"}}}}}),
         {{"MensagemPromocional", "1", ""}, // no message: the last one is cleared
          {"ImprimeCabecalho"},
          {"VendaItem", "9", std::string(90, 'D'), "2", "445", "02", "UN", "0"},
          {"Pagamento", "DINHEIRO", "2000"},
          {"FinalizaVenda", "0", "CAIXA01"}},
         890,
         2000,
         1110},
    };
}

// Runs once per GoodDocuments row, with the emulator test too when ECF_BIN is defined.
class GoodDocument : public ::testing::TestWithParam<Good> {};

// Flattens each step to its export name followed by its arguments, the same shape as the table
// rows, and checks the closing index, the cancel call and all three sums.
TEST_P(GoodDocument, PlansTheCallsInThePrintersOrder) {
    const Good& g = GetParam();
    ecfd::ReceiptPlan plan;
    std::vector<ecfd::Problem> problems;
    ASSERT_TRUE(ecfd::PlanReceipt(g.model, g.doc, &plan, &problems)) << Dump(problems);
    EXPECT_TRUE(problems.empty());
    std::vector<std::vector<std::string>> got;
    for (const auto& s : plan.steps) {
        std::vector<std::string> row = {s.exportName};
        row.insert(row.end(), s.args.begin(), s.args.end());
        got.push_back(row);
    }
    EXPECT_EQ(got, g.steps);
    // Fatal first so the closing index can be used to index steps.
    ASSERT_LT(plan.closing, plan.steps.size());
    EXPECT_EQ(plan.closing, plan.steps.size() - 1);
    EXPECT_EQ(plan.steps[plan.closing].what, "closing");
    // The table expects CancelaVenda with the operator as its only argument for either model; an
    // absent operator counts as an empty one.
    EXPECT_EQ(plan.cancel.exportName, "CancelaVenda");
    EXPECT_EQ(plan.cancel.args, std::vector<std::string>{g.doc.value("operator", "")});
    EXPECT_EQ(plan.totalCents, g.total);
    EXPECT_EQ(plan.paidCents, g.paid);
    EXPECT_EQ(plan.changeCents, g.change);
    EXPECT_EQ(plan.operatorId, g.doc.value("operator", ""));
}

// The plan run through the library against the strict emulator (by `ecf`,
// as the worker calls the exports): every frame taken, each field as
// planned, and the printer's own total and change equal to the plan's.
#ifdef ECF_BIN
std::string BatchWord(const std::string& utf8) {
    // The worker hands the printer Latin-1 (one byte a character).
    std::string r = "\"";
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = utf8[i];
        unsigned cp = c;
        // Decodes two-byte UTF-8 sequences (a lead byte of 0xC0 or more plus one continuation
        // byte), which covers Latin-1: the bytes C3 83 give ((0xC3 & 0x1F) << 6) | (0x83 & 0x3F) =
        // 0xC3.
        if (c >= 0xC0 && i + 1 < utf8.size()) cp = ((c & 0x1F) << 6) | (utf8[++i] & 0x3F);
        char b[8];
        // Quotes and backslashes are escaped so the batch reader keeps the word whole; code points
        // above 0x7F go as \xNN, e.g. 0xC3 as \xC3.
        if (cp == '"' || cp == '\\') {
            r += '\\';
            r += char(cp);
        } else if (cp >= 0x80) {
            std::snprintf(b, sizeof b, "\\x%02X", cp);
            r += b;
        } else {
            r += char(cp);
        }
    }
    // The surrounding quotes keep arguments with spaces, such as CAFE TORRADO 500G, one word.
    return r + "\"";
}

// Reads the model's API description straight from the source tree and returns the parameter names
// of the named export in declared order; these are the keys the emulator reports a frame's fields
// under. An unknown export gives an empty list.
std::vector<std::string> ParamNames(Model m, const std::string& exportName) {
    std::ifstream f(std::string(ECF_SOURCE_DIR "/api/") + ecfd::ModelName(m) + ".json");
    json d = json::parse(f);
    std::vector<std::string> r;
    for (const auto& e : d["exports"])
        if (e["name"] == exportName)
            for (const auto& p : e["params"])
                r.push_back(p["name"]);
    return r;
}

// Writes the plan as an ecf batch file, one export and its quoted arguments per line, runs it
// against the emulator and reads the emulator's JSON-lines log back.
TEST_P(GoodDocument, TheEmulatorTakesEveryCall) {
    const Good& g = GetParam();
    ecfd::ReceiptPlan plan;
    std::vector<ecfd::Problem> problems;
    ASSERT_TRUE(ecfd::PlanReceipt(g.model, g.doc, &plan, &problems)) << Dump(problems);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dirTemplate[] = "/tmp/ecfd_receipt_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    {
        std::ofstream batch(dir + "/plan.ecf");
        for (const auto& s : plan.steps) {
            batch << s.exportName;
            for (const auto& a : s.args)
                batch << ' ' << BatchWord(a);
            batch << '\n';
        }
        // Two register reads after the plan: 01 gives the total and 14 the change, checked at the
        // end.
        batch << "LeRegistradores 01\nLeRegistradores 14\n";
    }
    // Both output streams go to out.txt so any failing assertion can print them.
    std::string cmd = std::string(ECF_BIN) + " --lib " + ecfd::ModelName(g.model) +
                      " --emulate --emu-arg --json --emu-arg " + dir +
                      "/emu.json --emu-arg --quiet"
                      " --batch " +
                      dir + "/plan.ecf > " + dir + "/out.txt 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream outFile(dir + "/out.txt");
    std::string out((std::istreambuf_iterator<char>(outFile)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rc, 0) << out;

    // ordered_json keeps each frame's fields in the order logged; lines other than frame events
    // are skipped.
    std::vector<nlohmann::ordered_json> frames;
    std::ifstream emu(dir + "/emu.json");
    for (std::string line; std::getline(emu, line);) {
        auto j = nlohmann::ordered_json::parse(line);
        if (j.value("event", "") == "frame") frames.push_back(j);
    }
    // One frame per planned step plus one per register read.
    ASSERT_EQ(frames.size(), plan.steps.size() + 2) << out;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const auto& s = plan.steps[i];
        const auto& f = frames[i];
        EXPECT_EQ(f["name"], s.exportName);
        // A frame taken without complaint has an empty errors list.
        EXPECT_TRUE(f["errors"].empty()) << f.dump();
        auto names = ParamNames(g.model, s.exportName);
        // Fatal if the counts differ, since fields are matched to arguments by position.
        ASSERT_EQ(names.size(), s.args.size());
        // A field absent from the frame reads as "?" and so fails to match.
        for (size_t k = 0; k < names.size(); ++k)
            EXPECT_EQ(f["fields"].value(names[k], std::string("?")), s.args[k])
                << s.what << " " << names[k];
    }
    // Registers: 01 the last receipt's total, 14 its change, in cents.
    char want[64];
    // Registers print as valor= with 21 zero-padded digits: 890 cents is "000000000000000000890".
    std::snprintf(want, sizeof want, "valor=\"%021lld\"", (long long)plan.totalCents);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    std::snprintf(want, sizeof want, "valor=\"%021lld\"", (long long)plan.changeCents);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    std::system(("rm -rf " + dir).c_str());
}
#endif

// Instantiated after both TEST_P definitions so each GoodDocuments row runs the plan test and,
// when built with ECF_BIN, the emulator test.
INSTANTIATE_TEST_SUITE_P(Receipt, GoodDocument, ::testing::ValuesIn(GoodDocuments()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The documentation's examples -------------------------------------------

// The JSON blocks of docs/receipt-document.md, in order.
std::vector<json> DocExamples() {
    // Reads the documentation file from the source tree; each block starts after a "```json" line
    // and ends at the next fence.
    std::ifstream f(ECF_SOURCE_DIR "/docs/receipt-document.md");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<json> out;
    const std::string open = "```json\n", close = "```";
    // A block without a closing fence takes the rest of the file, after which the search position
    // is npos and the loop ends.
    for (size_t p = text.find(open); p != std::string::npos; p = text.find(open, p)) {
        p += open.size();
        size_t e = text.find(close, p);
        out.push_back(json::parse(text.substr(p, e - p)));
        p = e;
    }
    return out;
}

TEST(ReceiptDocs, TheExamplesPlanOrFailAsTheyAreDescribed) {
    auto ex = DocExamples();
    // The count guards the indexes below; adding or removing a json block in the document breaks
    // this test.
    ASSERT_EQ(ex.size(), 3u);
    ecfd::ReceiptPlan plan;
    std::vector<ecfd::Problem> problems;
    EXPECT_TRUE(ecfd::PlanReceipt(Model::Ecfif32, ex[0], &plan, &problems)) << Dump(problems);
    EXPECT_EQ(plan.totalCents, 1757);
    EXPECT_FALSE(ecfd::PlanReceipt(Model::Fiskal32, ex[0], &plan, &problems));
    EXPECT_TRUE(ecfd::PlanReceipt(Model::Fiskal32, ex[1], &plan, &problems)) << Dump(problems);
    EXPECT_EQ(plan.changeCents, 610);
    EXPECT_FALSE(ecfd::PlanReceipt(Model::Fiskal32, ex[2], &plan, &problems));
    EXPECT_EQ(Pointers(problems),
              (std::vector<std::string>{"/items/0/quantity", "/items/0/surcharge"}))
        << Dump(problems);
}

// ---- Numbers, hash, API description -------------------------------------------

// The promotional message is a setting of the printer that stays for the
// receipts that follow: each plan sends its own, the document's message,
// else the printer's standing footer, else an empty one that clears it.
TEST(ReceiptMessage, EachReceiptSendsItsOwn) {
    // message null means the key is left out; footer is the printer's standing footer passed to
    // PlanReceipt; sent is the text expected as MensagemPromocional's second argument.
    struct Row {
        const char* name;
        json message; // null: left out
        const char* footer;
        const char* sent;
    } rows[] = {
        {"its own", "MARK-1", "", "MARK-1"},
        {"none clears the last", nullptr, "", ""},
        {"an empty one clears the last", "", "", ""},
        {"none takes the footer", nullptr, "VOLTE SEMPRE", "VOLTE SEMPRE"},
        {"an empty one takes the footer", "", "VOLTE SEMPRE", "VOLTE SEMPRE"},
        {"its own over the footer", "MARK-1", "VOLTE SEMPRE", "MARK-1"},
    };
    // Both models follow the same rule: the message if non-empty, else the footer, else an empty
    // text.
    for (Model m : {Model::Fiskal32, Model::Ecfif32})
        for (const Row& r : rows) {
            json doc = Sale(m);
            // Only a non-null message is written, so the null rows test the absent key.
            if (!r.message.is_null()) doc["message"] = r.message;
            ecfd::ReceiptPlan plan;
            std::vector<ecfd::Problem> problems;
            ASSERT_TRUE(ecfd::PlanReceipt(m, doc, &plan, &problems, r.footer))
                << r.name << Dump(problems);
            // Fatal first so steps[0] and steps[1] can be read.
            ASSERT_GE(plan.steps.size(), 2u) << r.name;
            EXPECT_EQ(plan.steps[0].exportName, "MensagemPromocional") << r.name;
            EXPECT_EQ(plan.steps[0].args, (std::vector<std::string>{"1", r.sent})) << r.name;
            EXPECT_EQ(plan.steps[1].exportName, "ImprimeCabecalho") << r.name;
        }
    // A footer the printer cannot print is refused where it is configured,
    // and, should one reach a plan, the receipt is not planned.
    struct Footer {
        std::string text;
        bool ok;
    } footers[] = {
        {"VOLTE SEMPRE", true},   {std::string(192, 'x'), true},
        {"S\u00c3O PAULO", true}, {std::string(193, 'x'), false},
        {"LINHA\n", false},       {"\xff", false},
    };
    for (const Footer& f : footers) {
        std::string why;
        EXPECT_EQ(ecfd::CheckFooter(Model::Fiskal32, f.text, &why), f.ok) << f.text;
        // why is filled exactly when the footer is refused.
        EXPECT_EQ(why.empty(), f.ok) << f.text;
        ecfd::ReceiptPlan plan;
        std::vector<ecfd::Problem> problems;
        // The same footer passed straight to PlanReceipt decides whether the sale is planned.
        EXPECT_EQ(
            ecfd::PlanReceipt(Model::Fiskal32, Sale(Model::Fiskal32), &plan, &problems, f.text),
            f.ok)
            << f.text;
    }
}

TEST(ReceiptNumbers, DecimalsAndTheirFieldForms) {
    // decimals is how many fraction digits the input may have, and value is in units of that many
    // places: "0.005" at 3 is 5.
    struct Row {
        json in;
        int decimals;
        bool ok;
        int64_t value;
    } rows[] = {
        {"10", 2, true, 1000},
        {10, 2, true, 1000},
        {"8.9", 2, true, 890},
        {8.9, 2, true, 890},
        {"0.005", 3, true, 5},
        {"0.005", 2, false, 0},
        {"", 2, false, 0},
        {".5", 2, false, 0},
        {"5.", 2, false, 0},
        {"+5", 2, false, 0},
        {"-5", 2, false, 0},
        {-5, 2, false, 0},
        {" 5", 2, false, 0},
        {"1e2", 2, false, 0},
        {1e20, 2, false, 0},
        {nullptr, 2, false, 0},
        {"1234567890123456", 2, false, 0},
    };
    // Accepted: a string or JSON number such as 8.9 (890 at 2). Refused, each with a reason: too
    // many fraction digits, empty text, a point without a digit on both sides, any sign or space,
    // an exponent, 1e20, null, and a 16-digit integer.
    for (const auto& r : rows) {
        int64_t v = -1;
        std::string why;
        EXPECT_EQ(ecfd::ParseDecimal(r.in, r.decimals, &v, &why), r.ok) << r.in.dump();
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.in.dump();
        } else {
            EXPECT_FALSE(why.empty()) << r.in.dump();
        }
    }
    // FormatQuantity takes thousandths and writes a decimal comma without trailing zeros: 500 is
    // "0,5", 1250 "1,25", 1000 "1"; FormatCents gives bare cents and DecimalText dotted units, 5
    // giving "0.05".
    EXPECT_EQ(ecfd::FormatQuantity(1000), "1");
    EXPECT_EQ(ecfd::FormatQuantity(500), "0,5");
    EXPECT_EQ(ecfd::FormatQuantity(1250), "1,25");
    EXPECT_EQ(ecfd::FormatQuantity(2005), "2,005");
    EXPECT_EQ(ecfd::FormatCents(890), "890");
    EXPECT_EQ(ecfd::DecimalText(5), "0.05");
    EXPECT_EQ(ecfd::DecimalText(123456), "1234.56");
}

// Standard SHA-256 test values in lowercase hex: empty input, "abc", and a million 'a's to cover
// many blocks.
TEST(ReceiptHash, Sha256KnownValues) {
    EXPECT_EQ(ecfd::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ecfd::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks of padding (56 bytes) and more than one block of input.
    EXPECT_EQ(ecfd::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(ecfd::Sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// a and b hold the same members in another order and spacing; c changes only the quantity.
TEST(ReceiptHash, SameDocumentSameHashOtherDocumentOther) {
    json a = Doc(R"({"operator":"C","items":[{"code":"1","quantity":"1"}]})");
    json b = Doc(R"({ "items" : [ {"quantity":"1", "code":"1"} ], "operator" : "C" })");
    json c = Doc(R"({"operator":"C","items":[{"code":"1","quantity":"2"}]})");
    EXPECT_EQ(ecfd::DocumentHash(a), ecfd::DocumentHash(b));
    EXPECT_NE(ecfd::DocumentHash(a), ecfd::DocumentHash(c));
    // 3 + 64: the "v2:" prefix followed by 64 hex digits of SHA-256.
    EXPECT_EQ(ecfd::DocumentHash(a).size(), 3u + 64u);
    EXPECT_EQ(ecfd::DocumentHash(a).compare(0, 3, "v2:"), 0);
}

// Documents are compared as values: the amounts as numbers, the fields left
// out as their defaults. Each row: two documents (a field of a base sale
// replaced, or removed with null) and whether they are the same receipt.
TEST(ReceiptHash, DocumentsAreComparedAsValues) {
    // A base sale with every optional field set, so each row can change or remove exactly one.
    const json base = Doc(R"({"operator": "CAIXA01",
        "buyer": {"id": "123.456.789-09", "name": "JOSE", "address": "RUA A"},
        "items": [{"code": "1", "description": "CAFE", "quantity": "1", "unitPrice": "8.90",
                   "taxRate": "01", "unit": "UN", "discount": "0.50"}],
        "subtotalDiscount": "1.00",
        "payments": [{"description": "DINHEIRO", "amount": "20.00"}],
        "message": "OBRIGADO"})");
    struct Row {
        const char* name;
        const char* pointer;
        json a, b; // the field's value in each; null: left out
        bool same;
    } rows[] = {
        {"price with a trailing zero", "/items/0/unitPrice", "8.90", "8.9", true},
        {"price as a number", "/items/0/unitPrice", "8.90", 8.9, true},
        {"price with a leading zero", "/items/0/unitPrice", "8.90", "08.900", true},
        {"whole quantity", "/items/0/quantity", "1", "1.000", true},
        {"quantity as a number", "/items/0/quantity", 1, "1.0", true},
        {"payment", "/payments/0/amount", "20.00", 20, true},
        {"item discount", "/items/0/discount", "0.50", 0.5, true},
        {"subtotal discount", "/subtotalDiscount", "1.00", "1", true},
        {"unit left out", "/items/0/unit", "UN", nullptr, true},
        {"operator left out", "/operator", "", nullptr, true},
        {"message left out", "/message", "", nullptr, true},
        {"buyer's name left out", "/buyer/name", "", nullptr, true},
        {"address as one line", "/buyer/address", "RUA A", json::array({"RUA A"}), true},
        {"address with an empty line", "/buyer/address", "RUA A", json::array({"RUA A", ""}), true},
        {"address left out", "/buyer/address", json::array(), nullptr, true},
        {"another price", "/items/0/unitPrice", "8.90", "8.91", false},
        {"ten is not one", "/items/0/quantity", "1", "10", false},
        {"a tenth is not one", "/items/0/quantity", "1", "0.1", false},
        {"another unit", "/items/0/unit", "KG", nullptr, false},
        {"an operator", "/operator", "CAIXA01", nullptr, false},
        {"a message", "/message", "OBRIGADO", nullptr, false},
        {"a discount", "/items/0/discount", "0.50", nullptr, false},
        {"a second address line", "/buyer/address", "RUA A", json::array({"RUA A", "B"}), false},
        {"a comma is no decimal point", "/items/0/unitPrice", "8,90", "8.90", false},
        {"an exponent is kept", "/payments/0/amount", "2e1", "20", false},
        {"a negative is kept", "/payments/0/amount", "-20", "20", false},
        {"a text is not its number", "/items/0/code", "1", 1, false},
    };
    // Copies base and either removes the field, erasing its last token from the parent, or sets
    // it, creating the key if absent.
    auto with = [&](const char* pointer, const json& v) {
        json d = base;
        json::json_pointer p(pointer);
        if (v.is_null())
            d[p.parent_pointer()].erase(p.back());
        else
            d[p] = v;
        return d;
    };
    // Hash and normalized form must agree: equal amounts such as "8.90", 8.9 and "08.900" match,
    // as do an absent field and its default ("UN", "", an empty address), while a comma, an
    // exponent, a sign or a numeric code keep documents apart.
    for (const Row& r : rows) {
        const json a = with(r.pointer, r.a), b = with(r.pointer, r.b);
        EXPECT_EQ(ecfd::DocumentHash(a) == ecfd::DocumentHash(b), r.same) << r.name;
        EXPECT_EQ(ecfd::NormalizedDocument(a) == ecfd::NormalizedDocument(b), r.same) << r.name;
    }
    // The normalized form itself.
    EXPECT_EQ(ecfd::NormalizedDocument(Doc(R"({"items": [{"quantity": 1.50, "unitPrice": "007"}],
                                                "payments": [{"amount": 10.0}],
                                                "buyer": {"id": "1"}})")),
              Doc(R"({"operator": "", "message": "",
                      "items": [{"quantity": "1.5", "unitPrice": "7", "unit": "UN"}],
                      "payments": [{"amount": "10"}],
                      "buyer": {"id": "1", "name": "", "address": ["", ""]}})"));
    // A document that is not an object comes back as it is.
    EXPECT_EQ(ecfd::NormalizedDocument(json::array({1})), json::array({1}));
}

// Journals hold hashes made before the normalization (no "v2:"): such a
// row still matches the very document it was made of.
TEST(ReceiptHash, RowsOfEitherFormMatchTheirDocument) {
    // doc and same differ only in member order and number spelling, so only the v2 hash matches
    // both; other changes the quantity.
    const json doc = Doc(R"({"items": [{"code": "1", "quantity": "1.0", "unitPrice": "8.90"}]})");
    const json same = Doc(R"({"items": [{"unitPrice": 8.9, "quantity": 1, "code": "1"}]})");
    const json other = Doc(R"({"items": [{"code": "1", "quantity": "2", "unitPrice": "8.90"}]})");
    const std::string legacy = ecfd::LegacyDocumentHash(doc), v2 = ecfd::DocumentHash(doc);
    EXPECT_EQ(legacy, ecfd::Sha256Hex(doc.dump()));
    // A legacy row matches only a document with the same dump; a v2 row matches by normalized
    // value.
    EXPECT_TRUE(ecfd::SameDocument(legacy, doc));
    EXPECT_FALSE(ecfd::SameDocument(legacy, other));
    EXPECT_TRUE(ecfd::SameDocument(v2, doc));
    EXPECT_TRUE(ecfd::SameDocument(v2, same));
    EXPECT_FALSE(ecfd::SameDocument(v2, other));
    // A legacy digest with the v2 prefix is not the normalized hash, so it does not match doc.
    EXPECT_FALSE(ecfd::SameDocument("v2:" + legacy, doc));
}

// Widths come from the loaded descriptions, and 0 where the description gives none, as for
// Pagamento's codigo on fiskal32 and FinalizaVenda's oper on ecfif32.
TEST(ReceiptApi, WidthsComeFromTheDescription) {
    EXPECT_EQ(ecfd::FieldWidth(Model::Fiskal32, "VendaItem", "descr"), 90);
    EXPECT_EQ(ecfd::FieldWidth(Model::Ecfif32, "VendaItem", "descr"), 66);
    EXPECT_EQ(ecfd::FieldWidth(Model::Fiskal32, "Pagamento", "codigo"), 0);
    EXPECT_EQ(ecfd::FieldWidth(Model::Ecfif32, "FinalizaVenda", "oper"), 0);
    std::string err;
    // A load from a missing directory fails and names the file it could not read.
    EXPECT_FALSE(ecfd::LoadApi("/nonexistent", &err));
    EXPECT_NE(err.find("/nonexistent/fiskal32.json"), std::string::npos) << err;
    // A failed load keeps what was loaded.
    EXPECT_EQ(ecfd::FieldWidth(Model::Fiskal32, "VendaItem", "descr"), 90);
}

// Model names are lower case and matched exactly: "Fiskal32" is refused; ModelName gives back the
// parsed name.
TEST(ReceiptModel, Names) {
    Model m;
    EXPECT_TRUE(ecfd::ParseModel("ecfif32", &m));
    EXPECT_EQ(m, Model::Ecfif32);
    EXPECT_STREQ(ecfd::ModelName(m), "ecfif32");
    EXPECT_FALSE(ecfd::ParseModel("Fiskal32", &m));
}

} // namespace
