// Documents other than receipts against a scripted fiskal32 that keeps its
// document register (0 none, 1 receipt, 2 non-fiscal, 3 reading) and its
// receipt counter: a document an operation opened and could not finish is
// closed by the service, now or before the next document, when the journal
// proves it is its own; any other is left for a person.
#include "fiskal32_fake.h"

using namespace ecfd_test;

// What the printer shows before a receipt, and what the journal noted: the
// document is closed only when the note proves it is the service's own (its
// counter then at the note's plus one); else the receipt is refused 409
// naming it and nothing but reads reaches the printer.
TEST(LeftDocument, ClosedOnlyWhenTheJournalProvesItIsTheServicesOwn) {
    struct Case {
        const char* name;
        bool noted;
        int64_t notedAt; // the counter the note holds, relative to the printer's now
        int doc;
        int status;  // of the receipt
        bool closed; // FimCupomNFiscal sent
    } cases[] = {
        {"the service's own, left by a crash", true, -1, 2, 200, true},
        {"another's non-fiscal document", false, 0, 2, 409, false},
        {"another's reading", false, 0, 3, 409, false},
        {"another's open receipt", false, 0, 1, 409, false},
        {"a note of an older document", true, -5, 2, 409, false},
        {"a note whose document never opened", true, 0, 2, 409, false},
        {"a note of a document closed after all", true, -1, 0, 200, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.paper->doc = c.doc;
        if (c.noted) {
            DocumentNote n;
            n.printer = "p1";
            n.what = "text";
            n.counter = rig.paper->counter + c.notedAt;
            n.close = json{{"export", "FimCupomNFiscal"}, {"args", json::array()}}.dump();
            std::string err;
            ASSERT_TRUE(rig.journal.PutDocument(n, &err)) << err;
        }
        rig.Start();
        Answer a = rig.service->Receipt("p1", "k", Sale(), false);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.dump();
        const auto sent = rig.Sent(0);
        EXPECT_EQ(Has(sent, "FimCupomNFiscal"), c.closed) << c.name;
        EXPECT_EQ(rig.Events("document-closed"), c.closed ? 1 : 0) << c.name;
        // The journal keeps no note that proves nothing.
        EXPECT_FALSE(rig.Noted()) << c.name;
        if (c.status == 409) {
            EXPECT_EQ(a.body["type"], "urn:ecfd:problem:document-open") << c.name;
            EXPECT_EQ(a.body["openDocument"], c.doc == 1   ? "receipt"
                                              : c.doc == 2 ? "non-fiscal"
                                                           : "reading")
                << c.name;
            // Nothing was sent, nothing recorded: the key is still free.
            EXPECT_TRUE(sent.empty()) << c.name;
            EXPECT_EQ(a.body["final"], false) << c.name;
            EXPECT_EQ(rig.paper->doc, c.doc) << c.name;
            EXPECT_EQ(rig.service->GetPrinter("p1").body["state"], "attention") << c.name;
            // Closed by a person: the same key prints.
            rig.paper->doc = 0;
            EXPECT_EQ(rig.service->GetPrinter("p1").body["state"], "ready") << c.name;
            EXPECT_EQ(rig.service->Receipt("p1", "k", Sale(), false).status, 200) << c.name;
        } else {
            EXPECT_EQ(rig.paper->doc, 0) << c.name;
        }
    }
}

// An operation whose step after the opening of its document is refused, or
// not answered, closes what it opened and says so; when the printer refuses
// the closing too (out of paper), the document is closed before the next
// document once it takes it, and nothing is sent meanwhile.
TEST(LeftDocument, AnOperationClosesWhatItOpenedWhenAStepFails) {
    struct Case {
        const char* name;
        const char* op;
        json body;
        std::function<void(Paper&)> fault;
        json document; // what the answer says became of it
        const char* closes;
    } cases[] = {
        {"a text line refused",
         "text",
         kText,
         [](Paper& p) {
             p.refuse = "ImprimeLinhaNFiscal";
             p.refuseN = 2;
         },
         {{"open", false}, {"closed", true}},
         "FimCupomNFiscal"},
        {"a text line not answered",
         "text",
         kText,
         [](Paper& p) {
             p.lose = "ImprimeLinhaNFiscal";
             p.loseN = 2;
         },
         {{"open", false}, {"closed", true}},
         "FimCupomNFiscal"},
        {"the end of a text refused, garbled but done",
         "text",
         kText,
         [](Paper& p) {
             p.refuse = "FimCupomNFiscal";
             p.refuseN = 1;
             p.refuseCarried = true;
         },
         {{"open", false}, {"closed", false}},
         nullptr},
        {"the end of an X reading refused",
         "x-reading",
         json::object(),
         [](Paper& p) {
             p.refuse = "FinalizaXZ";
             p.refuseN = 1;
         },
         {{"open", false}, {"closed", true}},
         "FinalizaXZ"},
        {"out of paper after the first line",
         "text",
         kText,
         [](Paper& p) {
             p.outAfter = "ImprimeLinhaNFiscal";
             p.outAfterN = 1;
         },
         {{"open", true}, {"closed", false}},
         nullptr},
        {"out of paper after the reading started",
         "x-reading",
         json::object(),
         [](Paper& p) {
             p.outAfter = "IniciaXZ";
             p.outAfterN = 1;
         },
         {{"open", true}, {"closed", false}},
         nullptr},
    };
    for (const Case& c : cases) {
        Rig rig;
        c.fault(*rig.paper);
        rig.Start();
        Answer a = rig.service->Operation("p1", c.op, c.body);
        EXPECT_GE(a.status, 400) << c.name;
        EXPECT_EQ(a.body["document"], c.document) << c.name << ": " << a.body.dump();
        const bool left = c.document["open"] == true;
        EXPECT_EQ(rig.paper->doc != 0, left) << c.name;
        EXPECT_EQ(rig.Noted(), left) << c.name;
        if (c.closes) EXPECT_EQ(rig.Sent(0).back(), c.closes) << c.name;
        if (left) {
            // Still out of paper: the next receipt sends nothing but the
            // attempt to close it, and is not recorded.
            size_t from = rig.paper->calls.size();
            Answer r = rig.service->Receipt("p1", "after", Sale(), false);
            EXPECT_EQ(r.body["type"], "urn:ecfd:problem:paper-out") << c.name;
            EXPECT_EQ(r.body["final"], false) << c.name;
            EXPECT_FALSE(Has(rig.Sent(from), "VendaItem")) << c.name;
            rig.paper->paperOut = false;
        }
        size_t from = rig.paper->calls.size();
        Answer r = rig.service->Receipt("p1", "after", Sale(), false);
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.dump();
        const auto sent = rig.Sent(from);
        // Closed first (when it was left open), then the receipt.
        EXPECT_EQ(sent.front() == "FimCupomNFiscal" || sent.front() == "FinalizaXZ", left)
            << c.name;
        EXPECT_FALSE(rig.Noted()) << c.name;
    }
}

// A document that ends as it should leaves no note behind, and costs the
// operation one register read and two journal writes.
TEST(LeftDocument, AFinishedDocumentLeavesNoNote) {
    Rig rig;
    rig.Start();
    Answer a = rig.service->Operation("p1", "text", kText);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_FALSE(a.body.contains("document"));
    EXPECT_FALSE(rig.Noted());
    EXPECT_EQ(rig.paper->doc, 0);
    EXPECT_EQ(rig.Events("document-closed"), 0);
}
