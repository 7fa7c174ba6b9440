// The emulated printer's answers and state: a sale's totals as the registers
// show them, the fiscal memory report, refusals, amounts, and faults.
#include <gtest/gtest.h>

#include "codepage.h"
#include "faults.h"
#include "printer.h"

using namespace ecfemu;
using namespace ecf;

namespace {

const std::string E = "\x1b"
                      "f";
std::string Nul(const std::string& s, size_t w) {
    return (s + std::string(w, '\0')).substr(0, w);
}
std::string Sp(const std::string& s, size_t w) {
    return (s + std::string(w, ' ')).substr(0, w);
}
std::string RSp(const std::string& s, size_t w) {
    return std::string(w - s.size(), ' ') + s;
}

Outcome Exec(Printer& p, Model m, const std::string& frame) {
    const CommandDef* c = FindCommand(m, frame.substr(2, 2));
    EXPECT_NE(c, nullptr);
    return p.Execute(DecodeFrame(*c, frame));
}

std::string Reg(Printer& p, Model m, const std::string& sel) {
    std::string f = m == Model::Fiskal32 ? E + "24" + Nul(sel, 2) + std::string(5, '\0')
                                         : E + "24" + RSp(sel, 2) + "00000";
    Outcome o = Exec(p, m, f);
    EXPECT_EQ(o.reply.size(), 22u);
    return o.reply.substr(1);
}

} // namespace

TEST(EmulatorPrinter, FiskalSaleShowsInTheRegisters) {
    const Model M = Model::Fiskal32;
    Printer p(M, 0, '?');
    int coo = std::stoi(Reg(p, M, "03"));
    auto venda = [&](const std::string& descr, const char* qtd, const char* preco) {
        return E + "01" + Nul("1", 13) + Nul(descr, 17) + Nul(qtd, 7) + Nul(preco, 9) + "T1UN0" +
               std::string(2, '\0');
    };
    EXPECT_EQ(Exec(p, M, E + "00" + std::string(5, '\0')).reply, std::string(1, '\0'));
    Exec(p, M, venda("ARROZ", "1", "1990"));
    Exec(p, M, venda("FEIJAO", "2", "899"));
    Exec(p, M, venda("SAL", "0,5", "2,00"));
    EXPECT_EQ(Reg(p, M, "11"), std::string(18, '0') + "003");
    EXPECT_EQ(Reg(p, M, "01"), std::string(17, '0') + "3888"); // 19,90 + 17,98 + 1,00
    Exec(p, M, E + "02" + Nul("FEIJAO", 22) + Nul("002", 3) + std::string(5, '\0'));
    Exec(p, M, E + "03" + "D" + Nul("DESC", 26) + Nul("100", 11) + std::string(5, '\0'));
    Exec(p, M, E + "09" + "%" + Nul("TAXA", 20) + Nul("1000", 10) + std::string(5, '\0'));
    // 19,90 + 1,00 - 1,00 = 19,90; plus 10% = 21,89
    EXPECT_EQ(Reg(p, M, "01"), std::string(17, '0') + "2189");
    Exec(p, M, E + "04" + Nul("DINHEIRO", 25) + Nul("5000", 16) + std::string(5, '\0'));
    Exec(p, M, E + "05" + "0" + Nul("CX1", 8) + std::string(5, '\0'));
    EXPECT_EQ(p.doc(), Printer::Doc::None);
    EXPECT_EQ(std::stoi(Reg(p, M, "03")), coo + 1);
    EXPECT_EQ(Reg(p, M, "01"), std::string(17, '0') + "2189"); // the last receipt's total
    EXPECT_EQ(Reg(p, M, "06"), std::string(17, '0') + "1798"); // the cancelled item
}

TEST(EmulatorPrinter, RegisterRepliesAreTwentyTwoBytesWithoutNul) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        Printer p(m, m == Model::Fiskal32 ? 0 : 33, '?');
        for (int r = 1; r <= 13; ++r) {
            char sel[3];
            std::snprintf(sel, sizeof sel, "%02d", r);
            std::string v = Reg(p, m, sel);
            EXPECT_EQ(v.size(), 21u);
            EXPECT_EQ(v.find('\0'), std::string::npos) << sel;
        }
        // A register the printer does not have: the error status, no contents.
        std::string f = m == Model::Fiskal32 ? E + "24" + "77" + std::string(5, '\0')
                                             : E + "24" + "77" + "00000";
        Outcome o = Exec(p, m, f);
        ASSERT_EQ(o.reply.size(), 22u);
        EXPECT_EQ(o.reply[0], '?');
    }
}

TEST(EmulatorPrinter, EcfifMemoryReadingGoesToTheLineOnlyInModes2And3) {
    const Model M = Model::Ecfif32;
    for (char tipo : {'0', '1', '2', '3'}) {
        Printer p(M, 33, '?');
        bool dates = tipo == '0' || tipo == '2';
        std::string body = dates ? std::string("010100") + "311299" + "0000" + "0000"
                                 : std::string("000000") + "000000" + "   1" + "9999";
        Outcome o = Exec(p, M, E + "16" + tipo + body + "00000");
        EXPECT_EQ(o.reply, "!");
        if (tipo == '2' || tipo == '3') {
            ASSERT_FALSE(o.report.empty()) << tipo;
            EXPECT_EQ(o.report.back(), ETX);
            EXPECT_EQ(o.report.find(ETX), o.report.size() - 1);
            EXPECT_EQ(o.report.find('\0'), std::string::npos);
            EXPECT_NE(o.report.find("REDUCOES: 3"), std::string::npos) << o.report;
        } else {
            EXPECT_TRUE(o.report.empty()) << tipo;
        }
    }
}

TEST(EmulatorPrinter, RefusedFrameGetsTheErrorStatusAndChangesNothing) {
    const Model M = Model::Ecfif32;
    Printer p(M, 33, 63);
    std::string venda =
        E + "01" + Sp("1", 13) + Sp("ARROZ", 66) + RSp("1", 7) + RSp("100", 9) + "T1" + "UN" + "0";
    Outcome o = Exec(p, M, venda + "0000X");
    EXPECT_EQ(o.reply, "?");
    EXPECT_EQ(p.doc(), Printer::Doc::None);
    o = Exec(p, M, venda + "00000");
    EXPECT_EQ(o.reply, "!");
    EXPECT_EQ(p.doc(), Printer::Doc::Fiscal);
    ASSERT_EQ(p.items().size(), 1u);
    EXPECT_EQ(p.items()[0].total, 100);
}

TEST(EmulatorPrinter, AmountsQuantitiesAndPercentages) {
    struct {
        const char* text;
        int64_t money, qty, pct;
    } rows[] = {
        {"1990", 1990, 1990000, 1990},
        {"19,90", 1990, 19900, 1990},
        {"19.9", 1990, 19900, 1990},
        {" 7", 7, 7000, 7},
        {"0,5", 50, 500, 50},
        {"1.234,56", 123456, 1234560, 123456},
        {"", 0, 0, 0},
        {"-3", -3, -3000, -3},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ParseMoney(r.text), r.money) << r.text;
        EXPECT_EQ(ParseQuantity(r.text), r.qty) << r.text;
        EXPECT_EQ(ParsePercent(r.text), r.pct) << r.text;
    }
    EXPECT_EQ(FormatMoney(123456789), "1.234.567,89");
    EXPECT_EQ(FormatMoney(5), "0,05");
    EXPECT_EQ(FormatMoney(-150), "-1,50");
}

TEST(EmulatorFaults, RulesAndWhatTheyDoToAReply) {
    struct Row {
        const char* rule;
        bool ok;
        std::string reply; // after applying to "!" + 21 x 'A' (or "" when refused)
        double delay;
        int trickle;
    } rows[] = {
        {"24:noreply", true, "", 0, 0},
        {"24:delay:2.5", true, "!" + std::string(21, 'A'), 2.5, 0},
        {"24:status:0xC1", true, "\xC1" + std::string(21, 'A'), 0, 0},
        {"24:status:'x", true, "x" + std::string(21, 'A'), 0, 0},
        {"24:short", true, "!" + std::string(10, 'A'), 0, 0},
        {"24:short:1", true, "!", 0, 0},
        {"24:long", true, "!" + std::string(21, 'A') + "###", 0, 0},
        {"*:trickle", true, "!" + std::string(21, 'A'), 0, 20},
        {"24:trickle:5", true, "!" + std::string(21, 'A'), 0, 5},
        {"24:delay", false, "", 0, 0},
        {"24:status:256", false, "", 0, 0},
        {"24:noreply:3", false, "", 0, 0},
        {"2:noreply", false, "", 0, 0},
        {"24:explode", false, "", 0, 0},
        {"24", false, "", 0, 0},
    };
    for (const auto& r : rows) {
        Fault f;
        std::string err;
        ASSERT_EQ(ParseFault(r.rule, &f, &err), r.ok) << r.rule << " " << err;
        if (!r.ok) {
            EXPECT_FALSE(err.empty());
            continue;
        }
        Faults fs;
        fs.Add(f);
        Plan p;
        p.reply = "!" + std::string(21, 'A');
        fs.Apply("24", &p);
        EXPECT_EQ(p.reply, r.reply) << r.rule;
        EXPECT_DOUBLE_EQ(p.delayS, r.delay) << r.rule;
        EXPECT_EQ(p.trickleMs, r.trickle) << r.rule;
        Plan other;
        other.reply = "!";
        fs.Apply("23", &other);
        EXPECT_EQ(other.applied.size(), f.code == "*" ? 1u : 0u) << r.rule;
    }
    Faults fs;
    Fault f;
    std::string err;
    ASSERT_TRUE(ParseFault("16:noetx", &f, &err));
    fs.Add(f);
    Plan p;
    p.reply = "!";
    p.report = "REPORT\n\x03";
    fs.Apply("16", &p);
    EXPECT_EQ(p.report, "REPORT\n");
    fs.Clear("16");
    EXPECT_TRUE(fs.empty());
}

// A new printer carries three days of history (so that a fiscal memory
// reading has content); a blank one is as it leaves the factory.
TEST(EmulatorPrinter, BlankPrinterHasNoHistory) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        SCOPED_TRACE(ModelName(m));
        Printer used(m, 0, '?'), blank(m, 0, '?');
        blank.Blank();
        struct {
            const char* reg;
            const char* history;
        } rows[] = {{"02", "44070"}, {"03", "21"}, {"04", "3"}};
        for (const auto& r : rows) {
            EXPECT_EQ(std::stoll(Reg(used, m, r.reg)), std::stoll(r.history)) << r.reg;
            EXPECT_EQ(std::stoll(Reg(blank, m, r.reg)), 0) << r.reg;
        }
        EXPECT_EQ(used.MemoryReport('1', "0001", "9999").find("NENHUMA"), std::string::npos);
        EXPECT_NE(blank.MemoryReport('1', "0001", "9999").find("NENHUMA REDUCAO"),
                  std::string::npos);
        // A receipt and a Z may follow at once: no Z of today is on record.
        const std::string header =
            E + "00" + (m == Model::Fiskal32 ? std::string(5, '\0') : "00000");
        EXPECT_EQ(Exec(blank, m, header).refused, Reason::None);
        EXPECT_EQ(std::stoll(Reg(blank, m, "03")), 1);
    }
}

// The paper and the JSON log are UTF-8: a text's bytes are read in the
// printer's code page (a cp1252 euro sign is not U+0080).
TEST(EmulatorCodePage, BytesReadInTheCodePageBecomeUtf8) {
    struct {
        const char* page;
        std::string bytes, utf8;
    } rows[] = {
        {"cp1252", "P\x80O 5\x80", "P\xe2\x82\xacO 5\xe2\x82\xac"},
        {"cp1252",
         "A\xe7\xfa"
         "car",
         "A\xc3\xa7\xc3\xba"
         "car"},
        {"cp1252", "\x81\x9d", "\xc2\x81\xc2\x9d"}, // undefined: the same number
        {"latin1", "\x80\xe7", "\xc2\x80\xc3\xa7"},
        {"cp850",
         "A\x87\xa3"
         "car",
         "A\xc3\xa7\xc3\xba"
         "car"},
        {"cp850", "\xc9", "\xe2\x95\x94"},
        {"cp1252", std::string("AB\0\x01 ~", 6), std::string("AB\0\x01 ~", 6)},
    };
    for (const auto& r : rows) {
        CodePage cp;
        ASSERT_TRUE(ParseCodePage(r.page, &cp)) << r.page;
        EXPECT_EQ(ToUtf8(r.bytes, cp), r.utf8) << r.page << " " << Printable(r.bytes);
    }
    CodePage cp;
    EXPECT_FALSE(ParseCodePage("utf-16", &cp));
}
