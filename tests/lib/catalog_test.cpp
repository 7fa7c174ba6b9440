// The call catalog and the verdict rule: what every tool and the service
// decide from a call's result, for each model, with a printer's own table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "calls.h"
#include "catalog.h"

using namespace ecf;

namespace {

// Finds an export the test relies on by model and exact name, and records a failure that names it
// when the catalog has none.
const Export& Ex(Model m, const char* name) {
    const Export* e = FindExport(m, name);
    EXPECT_NE(e, nullptr) << name;
    return *e;
}

// Wraps a bare result code in a Result so that Judge can take the table's integers; every other
// field keeps Result's own defaults.
Result Code(int c) {
    Result r;
    r.code = c;
    return r;
}

TEST(Catalog, EveryExportOfTheDefIsInTheCatalogUnderItsOrdinal) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        // Each model's export list is read from ECF_SOURCE_DIR/<model>/<model>.def, so the catalog
        // is checked against the file the library is linked with.
        std::ifstream def(std::string(ECF_SOURCE_DIR "/") + ModelName(m) + "/" + ModelName(m) +
                          ".def");
        ASSERT_TRUE(def) << ModelName(m);
        std::string line;
        int n = 0;
        while (std::getline(def, line)) {
            // "    Name = Name@N @ordinal"
            size_t at = line.rfind(" @");
            // Only indented lines with an '=' and a " @" are export entries. For "    Foo = Foo@8
            // @3", rfind finds the space before "@3", so the decorated "Foo@8" never matches and
            // substr(at + 2) gives "3".
            if (line.empty() || line[0] != ' ' || line.find('=') == std::string::npos ||
                at == std::string::npos)
                continue;
            std::istringstream in(line);
            std::string name;
            in >> name;
            const Export* e = FindExport(m, name);
            ASSERT_NE(e, nullptr) << ModelName(m) << " " << name;
            // The catalog's ordinal must equal the number after the last " @".
            EXPECT_EQ(std::stoi(line.substr(at + 2)), e->ordinal) << name;
            ++n;
        }
        const Catalog& c = CatalogOf(m);
        // Every .def entry was found in the catalog, and here the counts must match, so the
        // catalog holds no export that the .def lacks.
        EXPECT_EQ(n, c.exportCount) << ModelName(m);
        // Array position and ordinal agree: exports[i] carries ordinal i + 1, so an ordinal
        // indexes the array after subtracting one.
        for (int i = 0; i < c.exportCount; ++i)
            EXPECT_EQ(c.exports[i].ordinal, i + 1) << c.exports[i].name << " in ordinal order";
    }
}

// FieldWidth gives 0 both for a parameter the export lacks and for an export of the other model;
// tipo is 0 unless the width depends on it, as for LeituraMemFiscal, where '0' selects dates and
// '1' or '3' select reductions.
TEST(Catalog, WidthsKindsAndTypesAsTheLineHasThem) {
    struct Row {
        Model m;
        const char* exportName;
        const char* param;
        char tipo;
        int width;
    } rows[] = {
        {Model::Fiskal32, "VendaItem", "descr", 0, 90},
        {Model::Ecfif32, "VendaItem", "descr", 0, 66},
        {Model::Fiskal32, "CarregaCliche", "loja", 0, 4},
        {Model::Ecfif32, "CarregaCliche", "loja", 0, 3},
        {Model::Ecfif32, "CarregaCliche", "seq", 0, 3},
        {Model::Fiskal32, "CarregaCliche", "linha1", 0, 48},
        {Model::Ecfif32, "LeituraMemFiscal", "inicio", '0', 6}, // by dates
        {Model::Ecfif32, "LeituraMemFiscal", "inicio", '1', 4}, // by reductions
        {Model::Ecfif32, "LeituraMemFiscal", "fim", '3', 4},
        {Model::Fiskal32, "Pagamento", "codigo", 0, 0}, // no such parameter
        {Model::Fiskal32, "FechaCupom", "oper", 0, 0},  // the other model's export
    };
    for (const auto& r : rows)
        EXPECT_EQ(FieldWidth(r.m, r.exportName, r.param, r.tipo), r.width)
            << ModelName(r.m) << " " << r.exportName << " " << r.param << " " << r.tipo;
    // One type letter stands for each parameter; CarregaCliche's eight letters match the char and
    // seven strings that header_use.c passes to it.
    EXPECT_STREQ(Ex(Model::Fiskal32, "CarregaCliche").types, "CSSSSSSS");
    EXPECT_STREQ(Ex(Model::Fiskal32, "LeRegistradores").types, "SR");
    EXPECT_STREQ(Ex(Model::Fiskal32, "LeRegistradores").params, "regist");
    EXPECT_TRUE(Ex(Model::Ecfif32, "VersaoBiblioteca").returnsBuffer);
    // IniciaImpressora only opens the port, so it is not a command; this is why 0 counts as done
    // for it on ecfif32 below.
    EXPECT_FALSE(IsCommand(Ex(Model::Ecfif32, "IniciaImpressora")));
    EXPECT_STREQ(Ex(Model::Ecfif32, "FechaCupom").code, "05");
}

TEST(Catalog, ModelsByName) {
    Model m;
    EXPECT_TRUE(ParseModel("ecfif32", &m));
    EXPECT_EQ(m, Model::Ecfif32);
    EXPECT_STREQ(ModelName(Model::Fiskal32), "fiskal32");
    // Matching is case-sensitive, and an empty name names no model.
    EXPECT_FALSE(ParseModel("Fiskal32", &m));
    EXPECT_FALSE(ParseModel("", &m));
}

// With only a code, a number gets a generic text. With an export, the number is read as that
// command's status byte, so the same 0x50 gains the table's condition.
TEST(Catalog, EachResultCodeHasOneMeaning) {
    EXPECT_EQ(Meaning(Model::Fiskal32, 8), "the port is already open");
    EXPECT_EQ(Meaning(Model::Fiskal32, 0), "done (status byte 0)");
    EXPECT_EQ(Meaning(Model::Ecfif32, 0x50), "printer status byte 0x50");
    // A command's status byte is named from the table; '?' keeps its hint.
    EXPECT_EQ(Meaning(Model::Fiskal32, Ex(Model::Fiskal32, "VendaItem"), 'P'),
              "printer status byte 0x50: out of paper: every command but status, registers, "
              "sensor and drawer refused");
    EXPECT_EQ(Meaning(Model::Fiskal32, Ex(Model::Fiskal32, "VendaItem"), '?'),
              "printer status byte 0x3F: frame refused (is this printer the other model?)");
    // For a command, 6 could be the library's time-out code or a status byte of 6, and the text
    // gives both readings.
    EXPECT_EQ(Meaning(Model::Fiskal32, Ex(Model::Fiskal32, "VendaItem"), 6),
              "no reply within the command's time-out, or status byte 6");
}

// 0 means success for fiskal32 and for ecfif32's IniciaImpressora, but ecfif32 commands refuse it.
// Lowercase status bytes here warn, uppercase ones refuse. 6 or 10 means no answer only for a
// command that sends a frame. -63 is 0xC1 read as a signed char, 193 - 256.
TEST(Verdict, OneRuleForEveryAnswer) {
    struct Row {
        Model m;
        const char* exportName;
        int code;
        Verdict want;
    } rows[] = {
        {Model::Fiskal32, "VendaItem", 0, Verdict::Done},
        {Model::Ecfif32, "VendaItem", 33, Verdict::Done},
        {Model::Ecfif32, "VendaItem", 0, Verdict::Refused}, // 0 is no success of ecfif32's commands
        {Model::Ecfif32, "IniciaImpressora", 0, Verdict::Done},
        {Model::Fiskal32, "IniciaImpressora", 8, Verdict::Refused},
        {Model::Fiskal32, "VendaItem", 'p', Verdict::DoneWithWarning}, // paper low
        {Model::Ecfif32, "FechaCupom", 'm', Verdict::DoneWithWarning}, // memory nearly full
        {Model::Fiskal32, "VendaItem", 'P', Verdict::Refused},         // paper out
        {Model::Ecfif32, "VendaItem", 'E', Verdict::Refused},          // day closed
        {Model::Fiskal32, "VendaItem", 6, Verdict::NoAnswer},
        {Model::Ecfif32, "VendaItem", 10, Verdict::NoAnswer},
        {Model::Fiskal32, "VendaItem", 9, Verdict::Refused},        // port not open
        {Model::Fiskal32, "VendaItem", -63, Verdict::Refused},      // 0xC1, unknown
        {Model::Fiskal32, "IniciaImpressora", 6, Verdict::Refused}, // no frame: no time-out
    };
    for (const auto& r : rows)
        EXPECT_EQ(Judge(r.m, Ex(r.m, r.exportName), Code(r.code)), r.want)
            << ModelName(r.m) << " " << r.exportName << " " << r.code;
    // An export that returns a buffer is refused when no buffer came back.
    Result v;
    v.returnedBuffer = false;
    EXPECT_EQ(Judge(Model::Ecfif32, Ex(Model::Ecfif32, "VersaoBiblioteca"), v), Verdict::Refused);
}

// A StatusTable starts from the model's status bytes, and Override replaces a single byte's entry,
// leaving all the others alone.
TEST(Verdict, APrintersOwnTableOverridesTheModelsBytes) {
    // A firmware that answers 'Q' for paper out and flags paper low as a
    // refusal.
    StatusTable t(Model::Fiskal32);
    StatusInfo paperOut;
    paperOut.condition = "paper-out";
    paperOut.meaning = "out of paper (this firmware)";
    t.Override('Q', paperOut);
    StatusInfo lowRefused;
    lowRefused.condition = "paper-low";
    lowRefused.meaning = "paper low, not done";
    t.Override('p', lowRefused);
    const Export& sale = Ex(Model::Fiskal32, "VendaItem");
    // 'Q' was unknown to fiskal32 and is now a paper-out refusal.
    EXPECT_EQ(Judge(t, sale, Code('Q')), Verdict::Refused);
    // The override turns 'p' from the model's warning into a refusal.
    EXPECT_EQ(Judge(t, sale, Code('p')), Verdict::Refused);
    EXPECT_EQ(Judge(t, sale, Code('m')), Verdict::DoneWithWarning); // untouched
    EXPECT_EQ(t.Lookup('Q').condition, "paper-out");
    // A table entry reads "condition: meaning (status byte 0xNN)", and a byte with no entry falls
    // back to the generic text.
    EXPECT_EQ(StatusMeaning(t, 'Q'), "paper-out: out of paper (this firmware) (status byte 0x51)");
    EXPECT_EQ(StatusMeaning(t, 0xC1), "printer status byte 0xC1");
    // Sign-extended as the libraries return it.
    StatusInfo high;
    high.carriedOut = true;
    high.meaning = "done, journal nearly full";
    t.Override(0xC1, high);
    // The entry is keyed by the byte 0xC1, and Judge finds it from the sign-extended -63.
    EXPECT_EQ(Judge(t, sale, Code(-63)), Verdict::DoneWithWarning);
}

} // namespace
