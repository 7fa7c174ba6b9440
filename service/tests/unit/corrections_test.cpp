// What a person decides about a receipt after the fact, on the record: a
// receipt waiting for a person resolved as printed or not printed, the
// printer's attention read from the journal (a restart keeps it, a
// resolution made beside the service is seen).
#include "fiskal32_fake.h"

using namespace ecfd_test;

namespace {

const char* kRead =
    R"({"before":{"grandTotal":0,"receiptCounter":100},"after":{"grandTotal":2500,"receiptCounter":103}})";

// A receipt of Sale() left in `state` as the service records one.
void Left(Journal& j, const std::string& key, RState state, int64_t number = -1) {
    Row r;
    r.key = key;
    r.task = "task-" + key;
    r.printer = "p1";
    r.hash = DocumentHash(Sale());
    r.totalCents = 1000;
    r.registers = R"({"cancel":{"export":"CancelaVenda","args":[""]},"change":1000})";
    std::string err;
    ASSERT_TRUE(j.Insert(r, &err)) << err;
    if (state == RState::Received) return;
    ASSERT_TRUE(j.MarkClosing(key, r.registers, &err)) << err;
    if (state == RState::Closing) return;
    json body = {{"key", key}, {"state", ApiState(state)}};
    ASSERT_TRUE(j.Finish(key, state, number, state == RState::Printed ? 200 : 500, body.dump(),
                         "the registers cannot tell whether it printed",
                         state == RState::Attention ? kRead : "", &err))
        << err;
}

json Resolution(const char* state, const char* note = "checked the paper roll") {
    return {{"state", state}, {"by", "ana"}, {"note", note}};
}

} // namespace

// Only a receipt in attention is resolved, by a named person with a note;
// anything else is refused and changes nothing.
TEST(Resolve, OnlyAReceiptInAttentionWithWhoAndWhy) {
    struct Case {
        const char* name;
        RState state;
        json body;
        int status;
        const char* type; // of the problem
    } cases[] = {
        {"printed, with its number",
         RState::Attention,
         {{"state", "printed"}, {"by", "ana"}, {"note", "on the roll"}, {"receiptNumber", 103}},
         200,
         nullptr},
        {"printed, number unknown", RState::Attention, Resolution("printed"), 200, nullptr},
        {"not printed", RState::Attention, Resolution("not-printed"), 200, nullptr},
        {"a printed receipt", RState::Printed, Resolution("not-printed"), 409, "wrong-state"},
        {"a receipt not printed", RState::NotPrinted, Resolution("printed"), 409, "wrong-state"},
        {"a receipt still uncertain", RState::Closing, Resolution("printed"), 409, "wrong-state"},
        {"a number taken by another receipt",
         RState::Attention,
         {{"state", "printed"}, {"by", "ana"}, {"note", "x"}, {"receiptNumber", 90}},
         409,
         "conflict"},
        {"no name",
         RState::Attention,
         {{"state", "printed"}, {"note", "x"}},
         400,
         "invalid-request"},
        {"no note",
         RState::Attention,
         {{"state", "printed"}, {"by", "ana"}},
         400,
         "invalid-request"},
        {"a note with a control character", RState::Attention, Resolution("printed", "line\nbreak"),
         400, "invalid-request"},
        {"another state", RState::Attention, Resolution("attention"), 400, "invalid-request"},
        {"a number for a receipt not printed",
         RState::Attention,
         {{"state", "not-printed"}, {"by", "ana"}, {"note", "x"}, {"receiptNumber", 3}},
         400,
         "invalid-request"},
    };
    for (const Case& c : cases) {
        Rig rig;
        Left(rig.journal, "other", RState::Printed, 90);
        Left(rig.journal, "k", c.state);
        Row before;
        ASSERT_TRUE(rig.journal.Get("k", &before));
        Answer a = ResolveReceipt(&rig.journal, "k", c.body);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.dump();
        Row after;
        ASSERT_TRUE(rig.journal.Get("k", &after));
        const auto events = rig.journal.Events("p1", "resolved", 10);
        if (c.type) {
            EXPECT_EQ(a.body["type"], std::string("urn:ecfd:problem:") + c.type) << c.name;
            EXPECT_EQ(after.state, before.state) << c.name;
            EXPECT_EQ(after.response, before.response) << c.name;
            EXPECT_TRUE(events.empty()) << c.name;
            continue;
        }
        const std::string state = c.body["state"];
        EXPECT_EQ(StateName(after.state), state) << c.name;
        EXPECT_EQ(after.receiptNumber, c.body.value("receiptNumber", int64_t(-1))) << c.name;
        // Who, when, why, and what settling had read.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].key, "k");
        EXPECT_EQ(events[0].by, "ana");
        EXPECT_EQ(events[0].note, c.body["note"]);
        json detail = json::parse(events[0].detail);
        EXPECT_EQ(detail["read"], json::parse(kRead)) << c.name;
        EXPECT_EQ(detail["state"], state) << c.name;
        // The key's answer from now on.
        json recorded = json::parse(after.response);
        EXPECT_EQ(a.body["result"], recorded) << c.name;
        EXPECT_EQ(recorded["state"], state) << c.name;
        EXPECT_EQ(recorded["resolved"]["by"], "ana") << c.name;
        EXPECT_EQ(after.status, state == "printed" ? 200 : 503) << c.name;
        if (c.body.contains("receiptNumber"))
            EXPECT_EQ(recorded["receiptNumber"], c.body["receiptNumber"]) << c.name;
        // Once only.
        EXPECT_EQ(ResolveReceipt(&rig.journal, "k", c.body).status, 409) << c.name;
    }
    Rig rig;
    EXPECT_EQ(ResolveReceipt(&rig.journal, "nobody", Resolution("printed")).status, 404);
}

// The printer's attention is the journal's: it survives a restart, and it
// ends with the last receipt resolved, wherever the resolution was made
// (here through a second handle on the journal, as `ecfd journal resolve`
// writes beside a running service). The key then gets the resolved answer.
TEST(Resolve, AttentionIsTheJournalsAndEndsWithTheLastReceipt) {
    Rig rig;
    Left(rig.journal, "a1", RState::Attention);
    Left(rig.journal, "a2", RState::Attention);
    rig.Start(); // a service started on a journal with receipts waiting
    json p = rig.service->GetPrinter("p1").body;
    EXPECT_EQ(p["state"], "attention") << p.dump();
    EXPECT_NE(p.value("reason", std::string()).find("needs a person"), std::string::npos);
    EXPECT_EQ(rig.service->Receipt("p1", "a1", Sale(), false).status, 500);

    Journal beside;
    std::string err;
    ASSERT_TRUE(beside.Open(rig.path, &err)) << err;
    Answer r = ResolveReceipt(&beside, "a1", Resolution("not-printed"));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(rig.service->ListPrinters().body["printers"][0]["state"], "attention");

    r = rig.service->Resolve(
        "a2", {{"state", "printed"}, {"by", "ana"}, {"note", "seen"}, {"receiptNumber", 103}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(rig.service->ListPrinters().body["printers"][0]["state"], "ready");

    Answer a1 = rig.service->Receipt("p1", "a1", Sale(), false);
    EXPECT_EQ(a1.status, 503);
    EXPECT_EQ(a1.body["state"], "not-printed");
    Answer a2 = rig.service->Receipt("p1", "a2", Sale(), false);
    EXPECT_EQ(a2.status, 200);
    EXPECT_EQ(a2.body["state"], "printed");
    EXPECT_EQ(a2.body["receiptNumber"], 103);
    // Nothing was printed again.
    EXPECT_FALSE(Has(rig.Sent(0), "VendaItem"));
    EXPECT_EQ(rig.journal.Events("p1", "resolved", 10).size(), 2u);
}

// A running service holds its journal: a person's tool can tell, and
// writes beside it rather than taking it as its own.
TEST(Resolve, ARunningServiceIsToldByItsLock) {
    Rig rig;
    EXPECT_FALSE(Journal::Served(rig.path));
    EXPECT_TRUE(rig.journal.HoldServing());
    EXPECT_TRUE(Journal::Served(rig.path));
    Journal other;
    std::string err;
    ASSERT_TRUE(other.Open(rig.path, &err)) << err;
    EXPECT_FALSE(other.HoldServing());
    rig.journal.Close();
    EXPECT_FALSE(Journal::Served(rig.path));
    unlink((rig.path.substr(0, rig.path.rfind('/') + 1) + ".ecfd-serving-" +
            rig.path.substr(rig.path.rfind('/') + 1))
               .c_str());
}

namespace {

// A receipt printed through the service; its number.
int64_t Sold(Rig& rig, const std::string& key) {
    Answer a = rig.service->Receipt("p1", key, Sale(), false);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.value("receiptNumber", int64_t(-1));
}

} // namespace

// A printed receipt is cancelled by its key only while it is its printer's
// last document; each cancellation is on the record (the row cancelled, its
// event, the key's answer); a refusal or a receipt that is not the last
// changes nothing and, for the latter, sends nothing.
TEST(Cancel, AReceiptByItsKeyOnlyWhileItIsTheLastDocument) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> after; // what happens after k1 printed
        int status;
        bool sent; // the cancel reached the printer
    } cases[] = {
        {"the last document", [](Rig&) {}, 200, true},
        {"another receipt since", [](Rig& r) { Sold(r, "k2"); }, 409, false},
        {"a text since",
         [](Rig& r) { EXPECT_EQ(r.service->Operation("p1", "text", kText).status, 200); }, 409,
         false},
        {"a document open since", [](Rig& r) { r.paper->doc = 2; }, 409, false},
        {"refused by the printer",
         [](Rig& r) {
             r.paper->refuse = "CancelaCupom";
             r.paper->refuseN = 1;
         },
         422, true},
        {"not answered, but done",
         [](Rig& r) {
             r.paper->lose = "CancelaCupom";
             r.paper->loseN = 1;
         },
         200, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.Start();
        const int64_t number = Sold(rig, "k1");
        const int64_t cancellations = rig.paper->cancellations;
        c.after(rig);
        const size_t from = rig.paper->calls.size();
        Answer a = rig.service->Cancel("", "k1", {{"operator", "OP1"}, {"by", "ana"}});
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.dump();
        EXPECT_EQ(Has(rig.Sent(from), "CancelaCupom"), c.sent) << c.name;
        Row row;
        ASSERT_TRUE(rig.journal.Get("k1", &row));
        const auto events = rig.journal.Events("p1", "cancelled", 10);
        if (c.status != 200) {
            EXPECT_EQ(row.state, RState::Printed) << c.name;
            EXPECT_TRUE(events.empty()) << c.name;
            if (c.status == 409) EXPECT_EQ(a.body["type"], "urn:ecfd:problem:wrong-state");
            continue;
        }
        EXPECT_GT(rig.paper->cancellations, cancellations) << c.name;
        EXPECT_EQ(row.state, RState::Cancelled) << c.name;
        EXPECT_EQ(a.body["state"], "cancelled") << c.name;
        EXPECT_EQ(a.body["receiptNumber"], number) << c.name;
        EXPECT_EQ(a.body["cancellation"]["by"], "ana") << c.name;
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].key, "k1") << c.name;
        // The key's answer from now on, nothing printed again; counted.
        Answer again = rig.service->Receipt("p1", "k1", Sale(), false);
        EXPECT_EQ(again.status, 200) << c.name;
        EXPECT_EQ(again.body, a.body) << c.name;
        EXPECT_EQ(rig.journal.Figures().byState["cancelled"], 1) << c.name;
        // Once only.
        EXPECT_EQ(rig.service->Cancel("", "k1", json::object()).status, 409) << c.name;
    }
    Rig rig;
    rig.Start();
    EXPECT_EQ(rig.service->Cancel("", "nobody", json::object()).status, 404);
}

// cancel-last records what it cancelled: the journal's receipt with that
// number, else an event without a key (a receipt another program sold, a
// receipt left open).
TEST(Cancel, CancelLastRecordsWhatItCancelled) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> before;
        json cancelled; // the answer's "cancelled", "key" filled in below
        bool row;       // k1's row becomes cancelled
    } cases[] = {
        {"the service's last receipt", [](Rig&) {}, {{"openReceipt", false}}, true},
        {"another program's receipt",
         [](Rig& r) {
             ++r.paper->counter;
             r.paper->lastTotal = 700;
             r.paper->gt += 700;
             r.paper->lastCancelled = false;
         },
         {{"key", nullptr}, {"openReceipt", false}},
         false},
        {"a receipt left open",
         [](Rig& r) {
             r.paper->doc = 1;
             ++r.paper->counter;
             r.paper->subtotal = 700;
         },
         {{"key", nullptr}, {"receiptNumber", nullptr}, {"openReceipt", true}},
         false},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.Start();
        const int64_t number = Sold(rig, "k1");
        c.before(rig);
        const int64_t last = rig.paper->counter;
        Answer a = rig.service->Operation("p1", "cancel-last", {{"operator", "OP1"}});
        ASSERT_EQ(a.status, 200) << c.name << ": " << a.body.dump();
        json want = c.cancelled;
        if (!want.contains("key")) want["key"] = "k1";
        if (!want.contains("receiptNumber")) want["receiptNumber"] = c.row ? number : last;
        EXPECT_EQ(a.body["cancelled"], want) << c.name;
        Row row;
        ASSERT_TRUE(rig.journal.Get("k1", &row));
        EXPECT_EQ(row.state, c.row ? RState::Cancelled : RState::Printed) << c.name;
        const auto events = rig.journal.Events("p1", "cancelled", 10);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].key, c.row ? "k1" : "") << c.name;
        EXPECT_EQ(events[0].by, "OP1") << c.name;
    }
}
