// The strict printer: which commands each document state accepts, the
// status byte of every refusal, numbers read as the printer reads them, the
// change, conditions, and the memory written out and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "printer.h"

using namespace ecfemu;

namespace {

using Fields = std::map<std::string, std::string>;

// A frame of `code` with the named fields filled in, padded as the model
// pads them; fields not named are left blank.
std::string Frame(Model m, const std::string& code, const Fields& values) {
    const CommandDef* cmd = FindCommand(m, code);
    EXPECT_NE(cmd, nullptr) << code;
    if (!cmd) return "";
    std::string f = "\x1b"
                    "f" +
                    code;
    const bool fiskal = m == Model::Fiskal32;
    for (const auto& d : cmd->fields) {
        auto it = values.find(d.name);
        std::string v = it == values.end() ? "" : it->second;
        size_t w = size_t(d.width);
        if (d.kind == Kind::Fixed) v = d.fixed;
        if (v.size() > w) v.resize(w);
        if (d.kind == Kind::Right)
            v = std::string(w - v.size(), ' ') + v;
        else
            v.resize(w, d.kind == Kind::TextNul ? '\0' : ' ');
        f += v;
    }
    f += fiskal ? std::string(size_t(cmd->trailer), '\0') : "00000";
    return f;
}

struct Cmd {
    const char* code;
    Fields fields;
};

Outcome Send(Printer& p, Model m, const Cmd& c) {
    const CommandDef* cmd = FindCommand(m, c.code);
    return p.Execute(DecodeFrame(*cmd, Frame(m, c.code, c.fields)));
}

int Success(Model m) {
    return m == Model::Fiskal32 ? 0 : 33;
}

// Commands of both models (the codes agree for these).
const Cmd kHeader{"00", {}};
Cmd Sale(const char* qtd = "1", const char* preco = "1000", const char* st = "T1") {
    return {"01",
            {{"codigo", "1"},
             {"descr", "ITEM"},
             {"qtd", qtd},
             {"preco", preco},
             {"st", st},
             {"un", "UN"},
             {"form", "0"}}};
}
Cmd CancelItem(const char* n) {
    return {"02", {{"descr", "ITEM"}, {"trans", n}}};
}
Cmd ItemDiscount(const char* c, const char* valor) {
    return {"03", {{"c", c}, {"descr", "DESC"}, {"valor", valor}}};
}
Cmd Pay(Model m, const char* valor) {
    return m == Model::Fiskal32
               ? Cmd{"04", {{"descr", "DINHEIRO"}, {"valor", valor}}}
               : Cmd{"04", {{"codigo", "01"}, {"descr", "DINHEIRO"}, {"valor", valor}, {"c", "0"}}};
}
Cmd Close(Model m) {
    return m == Model::Fiskal32 ? Cmd{"05", {{"byte", "0"}, {"oper", "CX"}}}
                                : Cmd{"05", {{"oper", "CX"}}};
}
Cmd CancelReceipt(Model m) {
    return m == Model::Fiskal32 ? Cmd{"08", {{"oper", "CX"}}}
                                : Cmd{"08", {{"c", "0"}, {"oper", "CX"}}};
}
Cmd SubDiscount(const char* c, const char* valor) {
    return {"10", {{"c", c}, {"descr", "DESC"}, {"valor", valor}}};
}
Cmd Surcharge(const char* c, const char* valor) {
    return {"09", {{"c", c}, {"descr", "TAXA"}, {"valor", valor}}};
}
Cmd StartReading(const char* t) {
    return {"11", {{"t", t}}};
}
const Cmd kEndReading{"12", {{"oper", "CX"}}};
Cmd Rate(const char* aliq, const char* valor) {
    return {"13", {{"aliq", aliq}, {"valor", valor}}};
}
Cmd Clock(Model m, const char* data, const char* hora) {
    return m == Model::Fiskal32 ? Cmd{"18", {{"tipo", "0"}, {"data", data}, {"hora", hora}}}
                                : Cmd{"18", {{"tipo", "0"}, {"dados", std::string(data) + hora}}};
}
Cmd Register(const char* r) {
    return {"24", {{"regist", r}}};
}
Cmd MemoryByDate(Model m, const char* from, const char* to) {
    return m == Model::Fiskal32
               ? Cmd{"16",
                     {{"tipo", "0"},
                      {"datain", from},
                      {"dataf", to},
                      {"redin", "0000"},
                      {"redfin", "0000"}}}
               : Cmd{"16", {{"tipo", "0"}, {"faixa", std::string(from) + to + "00000000"}}};
}
const Cmd kStatus{"23", {}};
Cmd NonFiscalLine() {
    return {"06", {{"texto", "TEXTO"}}};
}

enum State { Idle, Receipt, Paying, Paid, NonFiscal, XReading, ZDone };
const char* StateName(State s) {
    static const char* n[] = {"idle",       "receipt",   "paying", "paid",
                              "non-fiscal", "X reading", "Z done"};
    return n[s];
}

// A printer brought into `s` by accepted commands: a receipt holds one item
// of 10,00 at T1; paying has 4,00 of it paid; paid has all of it.
void Enter(Printer& p, Model m, State s) {
    auto ok = [&](const Cmd& c) {
        Outcome o = Send(p, m, c);
        ASSERT_EQ(o.refused, Reason::None) << c.code << ": " << o.error;
    };
    switch (s) {
    case Idle:
        break;
    case Receipt:
    case Paying:
    case Paid:
        ok(kHeader);
        ok(Sale());
        if (s == Paying) ok(Pay(m, "400"));
        if (s == Paid) ok(Pay(m, "1000"));
        break;
    case NonFiscal:
        ok(NonFiscalLine());
        break;
    case XReading:
        ok(StartReading("X"));
        break;
    case ZDone:
        ok(StartReading("Z"));
        ok(kEndReading);
        break;
    }
}

struct Row {
    State state;
    Cmd (*cmd)(Model);
    int byte; // kOk for the model's success byte
    const char* what;
};
const int kOk = -1;

std::vector<Row> Rows() {
    return {
        // Document states and the commands they take.
        {Idle, [](Model) { return kHeader; }, kOk, "header opens a receipt"},
        {Idle, [](Model) { return Sale(); }, kOk, "a sale opens a receipt"},
        {Receipt, [](Model) { return Sale(); }, kOk, "a second item"},
        {Receipt, [](Model) { return kHeader; }, 'B', "header while a receipt is open"},
        {Paying, [](Model) { return kHeader; }, 'B', "header while a receipt is in payment"},
        {NonFiscal, [](Model) { return kHeader; }, 'B', "header in a non-fiscal document"},
        {Receipt, [](Model) { return StartReading("X"); }, 'B', "X reading during a sale"},
        {Receipt, [](Model) { return StartReading("Z"); }, 'B', "Z reduction during a sale"},
        {XReading, [](Model) { return Sale(); }, 'B', "a sale during a reading"},
        {NonFiscal, [](Model) { return Sale(); }, 'B', "a sale in a non-fiscal document"},
        {Receipt, [](Model) { return Rate("03", "1200"); }, 'B', "tax rate during a sale"},
        {Receipt, [](Model m) { return MemoryByDate(m, "010126", "311226"); }, 'B',
         "fiscal memory reading during a sale"},
        {Receipt, [](Model m) { return Clock(m, "241226", "101500"); }, 'B', "clock during a sale"},
        {Receipt, [](Model) { return NonFiscalLine(); }, 'B', "non-fiscal text in a receipt"},
        {Idle, [](Model m) { return Pay(m, "1000"); }, 'A', "payment with no receipt"},
        {Idle, [](Model m) { return Close(m); }, 'A', "closing with no receipt"},
        {Idle, [](Model) { return CancelItem("1"); }, 'A', "item cancellation with no receipt"},
        {Idle, [](Model) { return ItemDiscount("D", "100"); }, 'A', "discount with no receipt"},
        {Idle, [](Model) { return Surcharge("D", "100"); }, 'A', "surcharge with no receipt"},
        {Idle, [](Model m) { return CancelReceipt(m); }, 'A', "nothing to cancel"},
        {Idle, [](Model) { return kEndReading; }, 'A', "ending a reading never started"},
        {XReading, [](Model) { return kEndReading; }, kOk, "ending the X reading"},
        {Receipt, [](Model m) { return Pay(m, "400"); }, kOk, "a part payment"},
        {Paying, [](Model m) { return Pay(m, "1000"); }, kOk, "paying more than is left"},
        {Paid, [](Model m) { return Pay(m, "100"); }, 'K', "payment with nothing left to pay"},
        {Paying, [](Model) { return Sale(); }, 'C', "a sale in payment"},
        {Paying, [](Model) { return CancelItem("1"); }, 'C', "item cancellation in payment"},
        {Paying, [](Model) { return ItemDiscount("D", "100"); }, 'C', "discount in payment"},
        {Paying, [](Model) { return SubDiscount("D", "100"); }, 'C',
         "subtotal discount in payment"},
        {Paying, [](Model m) { return CancelReceipt(m); }, kOk, "cancelling a receipt in payment"},
        {Receipt, [](Model m) { return Close(m); }, 'D', "closing with nothing paid"},
        {Paying, [](Model m) { return Close(m); }, 'D', "closing with 6,00 unpaid"},
        {Paid, [](Model m) { return Close(m); }, kOk, "closing a paid receipt"},
        {ZDone, [](Model) { return StartReading("Z"); }, 'E', "a second Z on the same day"},
        {ZDone, [](Model) { return kHeader; }, 'E', "a receipt after the day's Z"},
        {ZDone, [](Model) { return Sale(); }, 'E', "a sale after the day's Z"},
        {ZDone, [](Model) { return StartReading("X"); }, kOk, "an X reading after the Z"},
        {Receipt, [](Model) { return ItemDiscount("D", "1001"); }, 'F', "discount above the item"},
        {Receipt, [](Model) { return ItemDiscount("D", "1000"); }, kOk,
         "discount of the whole item"},
        {Receipt, [](Model) { return SubDiscount("D", "1001"); }, 'F',
         "discount above the subtotal"},
        {Receipt, [](Model) { return Surcharge("%", "1000"); }, kOk, "surcharge of 10%"},
        {Receipt, [](Model) { return CancelItem("2"); }, 'G', "cancelling an item never sold"},
        {Receipt, [](Model) { return CancelItem("0"); }, 'G', "cancelling item 0"},
        {Receipt, [](Model) { return CancelItem("1"); }, kOk, "cancelling the item"},
        // Numbers as the printer reads them.
        {Receipt, [](Model) { return Sale("abc"); }, 'H', "quantity abc"},
        {Receipt, [](Model) { return Sale(""); }, 'H', "empty quantity"},
        {Receipt, [](Model) { return Sale("1,2345"); }, 'H', "quantity with 4 decimals"},
        {Receipt, [](Model) { return Sale("1.2.3"); }, 'H', "quantity with two separators"},
        {Receipt, [](Model) { return Sale("-1"); }, 'H', "negative quantity"},
        {Receipt, [](Model) { return Sale("1 2"); }, 'H', "blank inside the quantity"},
        {Receipt, [](Model) { return Sale("0"); }, 'I', "quantity zero"},
        {Receipt, [](Model) { return Sale("2,5"); }, kOk, "quantity 2,5"},
        {Receipt, [](Model) { return Sale("1", "12a"); }, 'H', "price 12a"},
        {Receipt, [](Model) { return Sale("1", "1,234"); }, 'H', "price with 3 decimals"},
        {Receipt, [](Model) { return Sale("1", "-500"); }, 'H', "negative price"},
        {Receipt, [](Model) { return Sale("1", "1.234,56"); }, 'H', "price with grouping"},
        {Receipt, [](Model) { return Sale("1", "19,90"); }, kOk, "price 19,90"},
        {Receipt, [](Model) { return Sale("1", "1990", "T9"); }, 'J', "tax rate T9 not loaded"},
        {Receipt, [](Model) { return Sale("1", "1990", "05"); }, 'J', "tax rate 05 not loaded"},
        {Receipt, [](Model) { return Sale("1", "1990", "X1"); }, 'J', "tax code X1"},
        {Receipt, [](Model) { return Sale("1", "1990", "02"); }, kOk, "tax rate 02"},
        {Receipt, [](Model) { return Sale("1", "1990", "FF"); }, kOk, "tax exempt FF"},
        {Receipt, [](Model m) { return Pay(m, "x"); }, 'H', "payment x"},
        {Receipt, [](Model m) { return Pay(m, "0"); }, 'I', "payment of zero"},
        {Receipt, [](Model) { return ItemDiscount("%", "10%"); }, 'H', "percentage 10%"},
        {Receipt, [](Model) { return ItemDiscount("%", "100,01"); }, 'I', "percentage above 100"},
        {Receipt, [](Model) { return ItemDiscount("D", "1,5,0"); }, 'H', "discount 1,5,0"},
        {Receipt, [](Model) { return CancelItem("A"); }, 'H', "item number A"},
        {Idle, [](Model) { return Rate("A1", "1200"); }, 'H', "tax rate number A1"},
        {Idle, [](Model) { return Rate("17", "1200"); }, 'I', "tax rate number 17"},
        {Idle, [](Model) { return Rate("03", "1x50"); }, 'H', "tax rate value 1x50"},
        {Idle, [](Model) { return Rate("03", "1250"); }, kOk, "tax rate 03 of 12,50%"},
        {Idle, [](Model) { return Register("X1"); }, 'H', "register X1"},
        {Idle, [](Model) { return Register("14"); }, kOk, "register 14"},
        {Idle, [](Model m) { return Clock(m, "1a1226", "101500"); }, 'H', "date 1a1226"},
        {Idle, [](Model m) { return Clock(m, "311326", "101500"); }, 'I', "month 13"},
        {Idle, [](Model m) { return Clock(m, "300226", "101500"); }, 'I', "30 February"},
        {Idle, [](Model m) { return Clock(m, "241226", "10150 "); }, 'H', "time of five digits"},
        {Idle, [](Model m) { return Clock(m, "241226", "246000"); }, 'I', "hour 24"},
        {Idle, [](Model m) { return MemoryByDate(m, "010126", "3112x6"); }, 'H',
         "fiscal memory to 3112x6"},
        {Idle, [](Model m) { return MemoryByDate(m, "010126", "311226"); }, kOk,
         "fiscal memory of 2026"},
        {Idle, [](Model) { return StartReading("Q"); }, 'I', "a reading of type Q"},
        // Commands every state takes.
        {Receipt, [](Model) { return kStatus; }, kOk, "status in a receipt"},
        {Paying, [](Model) { return Register("01"); }, kOk, "register in payment"},
        {XReading, [](Model) { return kStatus; }, kOk, "status in a reading"},
    };
}

TEST(StrictPrinter, EachStateTakesWhatAPrinterTakesAndRefusesTheRestWithItsByte) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        for (const Row& r : Rows()) {
            Printer p(m, Success(m), '?');
            Enter(p, m, r.state);
            const std::string before = p.Save();
            Cmd c = r.cmd(m);
            Outcome o = Send(p, m, c);
            const std::string where = std::string(ModelName(m)) + ", " + StateName(r.state) + ": " +
                                      r.what + " (" + o.note + ")";
            ASSERT_FALSE(o.reply.empty()) << where;
            const int want = r.byte == kOk ? Success(m) : r.byte;
            EXPECT_EQ(static_cast<unsigned char>(o.reply[0]), want) << where;
            if (r.byte != kOk) {
                EXPECT_EQ(p.Save(), before) << where << ": a refusal changed the printer";
                EXPECT_NE(o.error.find(Info(o.refused).name), std::string::npos) << where;
            } else {
                EXPECT_TRUE(o.error.empty()) << where;
            }
        }
    }
}

TEST(StrictPrinter, ModelCommandsOfTheirOwn) {
    // fiskal32 opens and closes non-fiscal documents with 21 and 22; ecfif32
    // ends one with its closing command.
    Printer f(Model::Fiskal32, 0, '?');
    EXPECT_EQ(Send(f, Model::Fiskal32, {"22", {}}).refused, Reason::NoDocument);
    EXPECT_EQ(Send(f, Model::Fiskal32, {"21", {}}).refused, Reason::None);
    EXPECT_EQ(Send(f, Model::Fiskal32, {"21", {}}).refused, Reason::WrongDocument);
    EXPECT_EQ(Send(f, Model::Fiskal32, Close(Model::Fiskal32)).refused, Reason::WrongDocument);
    EXPECT_EQ(Send(f, Model::Fiskal32, {"22", {}}).refused, Reason::None);
    EXPECT_EQ(f.doc(), Printer::Doc::None);
    EXPECT_EQ(Send(f, Model::Fiskal32, {"29", {{"valor", "12x"}}}).refused, Reason::Malformed);

    Printer e(Model::Ecfif32, 33, '?');
    EXPECT_EQ(Send(e, Model::Ecfif32, NonFiscalLine()).refused, Reason::None);
    EXPECT_EQ(e.doc(), Printer::Doc::NonFiscal);
    EXPECT_EQ(Send(e, Model::Ecfif32, Close(Model::Ecfif32)).refused, Reason::None);
    EXPECT_EQ(e.doc(), Printer::Doc::None);
    EXPECT_EQ(Send(e, Model::Ecfif32, {"16", {{"tipo", "7"}}}).refused, Reason::OutOfRange);
    EXPECT_EQ(Send(e, Model::Ecfif32, {"18", {{"tipo", "1"}, {"dados", "000000000000"}}}).refused,
              Reason::None);
}

TEST(StrictPrinter, AnItemCancelledOnceCannotBeCancelledAgain) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        Printer p(m, Success(m), '?');
        Enter(p, m, Receipt);
        EXPECT_EQ(Send(p, m, CancelItem("1")).refused, Reason::None);
        Outcome o = Send(p, m, CancelItem("1"));
        EXPECT_EQ(o.refused, Reason::NoItem);
        EXPECT_EQ(o.reply[0], 'G');
        // With its only item cancelled, nothing is left to discount.
        EXPECT_EQ(Send(p, m, ItemDiscount("D", "1")).refused, Reason::NoItem);
    }
}

TEST(StrictPrinter, ClosingComputesTheChangeAndRefusesAnUnpaidTotal) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        Printer p(m, Success(m), '?');
        Send(p, m, kHeader);
        Send(p, m, Sale("2", "1745")); // 34,90
        Send(p, m, Pay(m, "1742"));
        Outcome o = Send(p, m, Close(m));
        EXPECT_EQ(o.refused, Reason::Unpaid);
        EXPECT_NE(o.error.find("17,48 of 34,90 unpaid"), std::string::npos) << o.error;
        EXPECT_EQ(p.doc(), Printer::Doc::Fiscal);
        Send(p, m, Pay(m, "20,00"));
        o = Send(p, m, Close(m));
        EXPECT_EQ(o.refused, Reason::None) << o.error;
        EXPECT_NE(o.note.find("change 2,52"), std::string::npos) << o.note;
        EXPECT_EQ(p.lastChange(), 252);
        std::string reg;
        ASSERT_TRUE(p.Register("14", &reg));
        EXPECT_EQ(reg, std::string(18, '0') + "252");
    }
}

TEST(StrictPrinter, LenientPrinterCarriesOutWhatAStrictOneRefuses) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        Printer p(m, Success(m), '?');
        p.set_lenient(true);
        Outcome o = Send(p, m, Sale("abc"));
        EXPECT_EQ(o.refused, Reason::None);
        EXPECT_EQ(o.reply[0], char(Success(m)));
        EXPECT_TRUE(o.error.empty());
        EXPECT_NE(o.note.find("lenient: a strict printer refuses this"), std::string::npos)
            << o.note;
        o = Send(p, m, Close(m));
        EXPECT_EQ(o.reply[0], char(Success(m)));
        EXPECT_EQ(p.doc(), Printer::Doc::None);
    }
}

TEST(StrictPrinter, NegativeAmountsRoundLikeTheirPositiveTwins) {
    FILE* paper = std::tmpfile();
    ASSERT_NE(paper, nullptr);
    Printer p(Model::Fiskal32, 0, '?');
    p.set_lenient(true);
    p.SetPaper(paper);
    Send(p, Model::Fiskal32, Sale("1", "-500"));
    Send(p, Model::Fiskal32, Sale("0,333", "-100")); // -0,333 rounds to -0,33
    Send(p, Model::Fiskal32, Sale("0,335", "-100")); // -0,335 rounds to -0,34
    Send(p, Model::Fiskal32, Sale("0,335", "100"));
    ASSERT_EQ(p.items().size(), 4u);
    EXPECT_EQ(p.items()[0].total, -500);
    EXPECT_EQ(p.items()[1].total, -33);
    EXPECT_EQ(p.items()[2].total, -34);
    EXPECT_EQ(p.items()[3].total, 34);
    std::rewind(paper);
    std::string roll;
    char buf[512];
    while (std::fgets(buf, sizeof buf, paper))
        roll += buf;
    std::fclose(paper);
    EXPECT_NE(roll.find("x -5,00"), std::string::npos) << roll;
    EXPECT_EQ(roll.find("-4,99"), std::string::npos) << roll;
}

// A condition either refuses a command (its byte: nothing done) or only
// informs: the command is carried out and answered with success, so that a
// caller never does twice what was done; the status and sensor commands
// report the condition's byte.
TEST(StrictPrinter, ConditionsRefuseOrAreReportedUntilCleared) {
    struct {
        unsigned cond;
        int byte;
        bool refusesSale;
    } rows[] = {{kPaperOut, 'P', true},
                {kCoverOpen, 'T', true},
                {kMemoryFull, 'M', true},
                {kPaperLow, 'p', false},
                {kMemoryLow, 'm', false}};
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        for (const auto& r : rows) {
            for (bool lenient : {false, true}) {
                Printer p(m, Success(m), '?');
                p.set_lenient(lenient);
                p.SetCondition(r.cond, true);
                const std::string where = std::string(ModelName(m)) + " byte " + char(r.byte) +
                                          (lenient ? " lenient" : "");
                Outcome o = Send(p, m, Sale());
                EXPECT_EQ(o.reply[0], r.refusesSale ? char(r.byte) : char(Success(m))) << where;
                EXPECT_EQ(p.doc(), r.refusesSale ? Printer::Doc::None : Printer::Doc::Fiscal)
                    << where;
                EXPECT_EQ(o.warnings.empty(), r.refusesSale) << where;
                // The status and sensor commands report the condition; registers
                // stay readable.
                EXPECT_EQ(Send(p, m, kStatus).reply[0], char(r.byte)) << where;
                EXPECT_EQ(Send(p, m, {"27", {{"sensor", "1"}}}).reply[0], char(r.byte)) << where;
                EXPECT_EQ(Send(p, m, Register("03")).reply[0], char(Success(m))) << where;
                p.SetCondition(r.cond, false);
                EXPECT_EQ(Send(p, m, kStatus).reply[0], char(Success(m))) << where;
                EXPECT_EQ(Send(p, m, Sale()).reply[0], char(Success(m))) << where;
            }
        }
    }
    // A full fiscal memory still lets an open receipt go on.
    Printer p(Model::Ecfif32, 33, '?');
    Enter(p, Model::Ecfif32, Receipt);
    p.SetCondition(kMemoryFull, true);
    EXPECT_EQ(Send(p, Model::Ecfif32, Sale()).reply, "!");
    EXPECT_EQ(Send(p, Model::Ecfif32, StartReading("X")).refused, Reason::WrongDocument);
    EXPECT_EQ(ConditionByName("paper-out"), unsigned(kPaperOut));
    EXPECT_EQ(ConditionByName("no-such"), 0u);
}

TEST(StrictPrinter, MemorySavedAndLoadedIsTheSamePrinter) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        Printer a(m, Success(m), '?');
        Send(a, m, {"15", {{"linha1", std::string("LOJA \x01\n\xff", 8)}}});
        Send(a, m, Rate("03", "1250"));
        Enter(a, m, Paying);
        Send(a, m, Sale("1", "1", "03")); // refused in payment: changes nothing
        const std::string text = a.Save();
        Printer b(m, Success(m), '?');
        std::string err;
        ASSERT_TRUE(b.Load(text, &err)) << err;
        EXPECT_EQ(b.Save(), text);
        EXPECT_EQ(b.DocName(), "receipt in payment");
        // It goes on as the first would.
        EXPECT_EQ(Send(b, m, Pay(m, "600")).refused, Reason::None);
        EXPECT_EQ(Send(b, m, Close(m)).refused, Reason::None);
    }
}

TEST(StrictPrinter, DamagedMemoryIsRefusedAndChangesNothing) {
    Printer a(Model::Fiskal32, 0, '?');
    Enter(a, Model::Fiskal32, Paying);
    const std::string good = a.Save();
    std::string flipped = good;
    flipped[flipped.find("coo ") + 4] ^= 1;
    struct {
        std::string text;
        const char* why;
    } rows[] = {
        {"", "no checksum"},
        {good.substr(0, good.size() / 2), "no checksum"},
        {good.substr(0, good.size() - 3), "checksum"},
        {flipped, "checksum"},
        {"garbage\nsum 0000000000000000\n", "checksum"},
    };
    for (const auto& r : rows) {
        Printer p(Model::Fiskal32, 0, '?');
        const std::string before = p.Save();
        std::string err;
        EXPECT_FALSE(p.Load(r.text, &err)) << r.why;
        EXPECT_NE(err.find(r.why), std::string::npos) << err;
        EXPECT_EQ(p.Save(), before);
    }
    // A whole file of the other model.
    Printer e(Model::Ecfif32, 33, '?');
    std::string err;
    EXPECT_FALSE(e.Load(good, &err));
    EXPECT_NE(err.find("fiskal32"), std::string::npos) << err;
}

} // namespace
