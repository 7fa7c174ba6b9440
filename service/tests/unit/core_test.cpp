// The service's core against a scripted printer: receipts, refusals, lost
// answers at each step, settling from the registers, replay and conflicts.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <unistd.h>

#include "core.h"

using nlohmann::json;
using namespace ecfd;

namespace {

// A printer as the registers see it. Faults apply once to the named export.
struct FakeState {
    int doc = 0; // 0 none, 1 receipt
    int64_t gt = 0, counter = 0, subtotal = 0, cancellations = 0;
    int printed = 0;
    std::string fault,
        faultOn; // refuse:N | lost-after | lost-before | timeout-after | timeout-before
    bool openFails = false;
    bool unreadable = false; // registers do not answer (the printer is off)
    std::vector<std::string> calls;
};

class FakeLink : public Link {
  public:
    explicit FakeLink(std::shared_ptr<FakeState> s, Model m = Model::Fiskal32) : s_(s), m_(m) {}
    bool Open(std::string* err) override {
        if (s_->openFails) {
            *err = "cannot open the port";
            return false;
        }
        open_ = true;
        return true;
    }
    bool IsOpen() const override { return open_; }
    void Close() override { open_ = false; }
    CallResult Call(const std::string& e, const std::vector<std::string>& a) override {
        CallResult r;
        if (!open_) {
            r.error = "not running";
            return r;
        }
        s_->calls.push_back(e);
        const int ok = m_ == Model::Fiskal32 ? 0 : 33, timeout = m_ == Model::Fiskal32 ? 6 : 10;
        std::string fault;
        if (!s_->fault.empty() && s_->faultOn == e) {
            fault = s_->fault;
            s_->fault.clear();
        }
        if (e == "LeRegistradores" && s_->unreadable) {
            open_ = false;
            r.error = "the worker ended";
            return r;
        }
        if (fault == "lost-before") {
            open_ = false; // the worker died before the frame went out
            r.error = "the worker ended";
            return r;
        }
        if (fault == "timeout-before") {
            r.answered = true;
            r.code = timeout;
            r.meaning = "no reply";
            return r;
        }
        if (fault.compare(0, 7, "refuse:") == 0) {
            r.answered = true;
            r.code = std::stoi(fault.substr(7));
            r.meaning = "refused";
            return r;
        }
        Apply(e, a);
        if (fault == "lost-after") {
            open_ = false;
            r.error = "the worker ended";
            return r;
        }
        r.answered = true;
        r.code = fault == "timeout-after" ? timeout : ok;
        r.succeeded = r.code == ok;
        r.meaning = r.succeeded ? "ok" : "no reply";
        return r;
    }

  private:
    void Apply(const std::string& e, const std::vector<std::string>& a) {
        if (e == "VendaItem") {
            if (s_->doc == 0) {
                s_->doc = 1;
                s_->counter++;
                s_->subtotal = 0;
            }
            s_->subtotal += std::stoll(a[2]) * std::stoll(a[3]);
        } else if (e == "FinalizaVenda" || e == "FechaCupom") {
            if (s_->doc == 1) {
                s_->gt += s_->subtotal;
                s_->doc = 0;
                s_->printed++;
            }
        } else if (e == "CancelaVenda" || e == "CancelaCupom") {
            if (s_->doc == 1) {
                s_->doc = 0;
                s_->cancellations += s_->subtotal;
                s_->counter++;
            }
        } else if (e == "LeRegistradores") {
            int64_t v = a[0] == "02"   ? s_->gt
                        : a[0] == "03" ? s_->counter
                        : a[0] == "13" ? s_->doc
                        : a[0] == "01" ? s_->subtotal
                        : a[0] == "06" ? s_->cancellations
                                       : 131226093000;
            last_ = std::to_string(v);
        }
    }
    std::shared_ptr<FakeState> s_;
    Model m_;
    bool open_ = false;
    std::string last_;
};

// Registers need `out`: wrap Call.
class Fake : public FakeLink {
  public:
    using FakeLink::FakeLink;
    std::shared_ptr<FakeState> st;
    CallResult Call(const std::string& e, const std::vector<std::string>& a) override {
        CallResult r = FakeLink::Call(e, a);
        if (r.answered && e == "LeRegistradores") {
            int64_t v = a[0] == "02"   ? st->gt
                        : a[0] == "03" ? st->counter
                        : a[0] == "13" ? st->doc
                        : a[0] == "01" ? st->subtotal
                        : a[0] == "06" ? st->cancellations
                                       : 131226093000;
            char b[32];
            std::snprintf(b, sizeof b, "%021lld", (long long)v);
            r.out = b;
        }
        return r;
    }
};

json Sale(const std::string& price = "10.00") {
    return {{"operator", "CAIXA01"},
            {"items",
             {{{"code", "1"},
               {"description", "CAFE"},
               {"quantity", "1"},
               {"unitPrice", price},
               {"taxRate", "01"},
               {"unit", "UN"}}}},
            {"payments", {{{"description", "DINHEIRO"}, {"amount", "20.00"}}}}};
}

struct Rig {
    std::string path;
    Journal journal;
    std::unique_ptr<Service> service;
    std::shared_ptr<FakeState> st = std::make_shared<FakeState>();
    explicit Rig(bool start = true, const std::string& reuse = "",
                 std::map<int, ecf::StatusInfo> statusBytes = {}) {
        path = reuse.empty() ? "/tmp/ecfd_unit_" + std::to_string(getpid()) + "_" +
                                   std::to_string(counter++) + ".db"
                             : reuse;
        std::string err;
        EXPECT_TRUE(LoadApi(ECF_SOURCE_DIR "/api", &err)) << err;
        EXPECT_TRUE(journal.Open(path, &err)) << err;
        service = std::make_unique<Service>(&journal);
        auto link = std::make_unique<Fake>(st);
        link->st = st;
        PrinterConfig cfg;
        cfg.id = "p1";
        cfg.statusBytes = statusBytes;
        service->AddPrinter(cfg, std::move(link), 4);
        if (start) service->Start();
    }
    ~Rig() {
        service.reset();
        journal.Close();
    }
    void Remove() {
        unlink(path.c_str());
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
    }
    static std::atomic<int> counter;
};
std::atomic<int> Rig::counter{0};

} // namespace

TEST(Receipt, PlainSaleIsPrintedAndRecorded) {
    Rig r;
    Answer a = r.service->Receipt("p1", "k1", Sale(), false);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["state"], "printed");
    EXPECT_EQ(a.body["receiptNumber"], 1);
    EXPECT_EQ(a.body["total"], "10.00");
    EXPECT_EQ(a.body["change"], "10.00");
    EXPECT_EQ(r.st->printed, 1);
    Row row;
    ASSERT_TRUE(r.journal.Get("k1", &row));
    EXPECT_EQ(row.state, RState::Printed);
    EXPECT_EQ(row.receiptNumber, 1);
    // The registers before the closing were recorded.
    EXPECT_EQ(json::parse(row.registers)["documentOpen"], 1);
    r.Remove();
}

TEST(Receipt, SameKeyReplaysSameAnswerDifferentDocumentConflicts) {
    Rig r;
    Answer a = r.service->Receipt("p1", "k1", Sale(), false);
    Answer b = r.service->Receipt("p1", "k1", Sale(), false);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.body, a.body);
    EXPECT_EQ(r.st->printed, 1);
    Answer c = r.service->Receipt("p1", "k1", Sale("11.00"), false);
    EXPECT_EQ(c.status, 422);
    EXPECT_EQ(c.body["type"], "urn:ecfd:problem:conflict");
    // The key's receipt was printed: the answer says so, with its number.
    EXPECT_EQ(c.body["state"], "printed");
    EXPECT_EQ(c.body["receiptNumber"], 1);
    EXPECT_EQ(r.st->printed, 1);
    r.Remove();
}

// A key recorded in each state, its hash made the old way (journals kept
// from before the documents were compared as values): the same document is
// answered from the journal, an equal one written otherwise too when the
// row is new, and another document gets 422 naming the row's own state.
TEST(Receipt, ConflictNamesTheStateTheKeyHolds) {
    struct Case {
        const char* name;
        RState state;
        int64_t number;
        int status;
        const char* apiState;
        bool legacy;
    } cases[] = {
        {"printed", RState::Printed, 41, 200, "printed", true},
        {"not printed", RState::NotPrinted, -1, 503, "not-printed", true},
        {"attention", RState::Attention, -1, 500, "attention", false},
        {"received", RState::Received, -1, 0, "pending", false},
    };
    Rig r(false);
    const json sale = Sale("10.00"), written = Sale("10"), other = Sale("11.00");
    for (const Case& c : cases) {
        Row row;
        row.key = std::string("key-") + c.name;
        row.task = std::string("task-") + c.name;
        row.printer = "p1";
        row.hash = c.legacy ? LegacyDocumentHash(sale) : DocumentHash(sale);
        row.totalCents = 1000;
        std::string err;
        ASSERT_TRUE(r.journal.Insert(row, &err)) << err;
        json body = {{"key", row.key}, {"state", c.apiState}};
        if (c.state != RState::Received)
            ASSERT_TRUE(r.journal.Finish(row.key, c.state, c.number, c.status, body.dump(),
                                         "recorded", "", &err))
                << err;
        Answer same = r.service->Receipt("p1", row.key, sale, false);
        EXPECT_EQ(same.status, c.state == RState::Received ? 202 : c.status) << c.name;
        EXPECT_EQ(same.body["state"], c.apiState) << c.name;
        if (!c.legacy) {
            Answer equal = r.service->Receipt("p1", row.key, written, false);
            EXPECT_EQ(equal.body, same.body) << c.name;
        }
        Answer a = r.service->Receipt("p1", row.key, other, false);
        EXPECT_EQ(a.status, 422) << c.name;
        EXPECT_EQ(a.body["type"], "urn:ecfd:problem:conflict") << c.name;
        EXPECT_EQ(a.body["key"], row.key) << c.name;
        EXPECT_EQ(a.body["state"], c.apiState) << c.name;
        EXPECT_EQ(a.body.contains("receiptNumber"), c.number >= 0) << c.name;
        if (c.number >= 0) EXPECT_EQ(a.body["receiptNumber"], c.number) << c.name;
        EXPECT_EQ(a.body.value("task", ""), c.state == RState::Received ? row.task : "") << c.name;
    }
    EXPECT_EQ(r.st->printed, 0);
    EXPECT_TRUE(r.st->calls.empty());
    r.Remove();
}

// What the service answers when a step of the receipt fails in each way.
struct FaultCase {
    const char* name;
    const char* on;
    const char* fault;
    int status;
    const char* state;
    const char* type; // empty: success
    int printed;
};

class ReceiptFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReceiptFault, EndsPrintedOnceOrNotAtAll) {
    const FaultCase& c = GetParam();
    Rig r;
    r.st->faultOn = c.on;
    r.st->fault = c.fault;
    Answer a = r.service->Receipt("p1", "k", Sale(), false);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body["state"], c.state) << a.body.dump();
    if (*c.type) {
        EXPECT_EQ(a.body["type"], std::string("urn:ecfd:problem:") + c.type);
    }
    EXPECT_EQ(r.st->printed, c.printed);
    EXPECT_EQ(r.st->doc, 0) << "a receipt left open";
    Row row;
    ASSERT_TRUE(r.journal.Get("k", &row));
    EXPECT_STREQ(StateName(row.state), c.state);
    // The recorded answer is the one given.
    Answer again = r.service->Receipt("p1", "k", Sale(), false);
    EXPECT_EQ(again.status, a.status);
    EXPECT_EQ(again.body, a.body);
    // The printer takes the next receipt.
    Answer next = r.service->Receipt("p1", "k2", Sale(), false);
    EXPECT_EQ(next.status, 200) << next.body.dump();
    EXPECT_EQ(r.st->printed, c.printed + 1);
    r.Remove();
}

INSTANTIATE_TEST_SUITE_P(
    Core, ReceiptFault,
    ::testing::Values(
        FaultCase{"ItemPaperOut", "VendaItem", "refuse:80", 503, "not-printed", "paper-out", 0},
        FaultCase{"PaymentRefused", "Pagamento", "refuse:72", 422, "not-printed", "printer-refused",
                  0},
        FaultCase{"PaymentTimesOut", "Pagamento", "timeout-before", 504, "not-printed", "timeout",
                  0},
        FaultCase{"WorkerDiesOnItem", "VendaItem", "lost-after", 503, "not-printed", "unavailable",
                  0},
        FaultCase{"ClosingRefused", "FinalizaVenda", "refuse:68", 422, "not-printed",
                  "printer-refused", 0},
        FaultCase{"ClosingNoReplyNotCarriedOut", "FinalizaVenda", "timeout-before", 504,
                  "not-printed", "timeout", 0},
        FaultCase{"ClosingNoReplyButPrinted", "FinalizaVenda", "timeout-after", 200, "printed", "",
                  1},
        FaultCase{"WorkerDiesAfterClosing", "FinalizaVenda", "lost-after", 200, "printed", "", 1},
        FaultCase{"WorkerDiesBeforeClosing", "FinalizaVenda", "lost-before", 503, "not-printed",
                  "unavailable", 0}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(Settle, UnreadablePrinterLeavesPendingThenTaskGivesSettledResult) {
    Rig r;
    r.service->GetPrinter("p1"); // opened
    r.st->faultOn = "FinalizaVenda";
    r.st->fault = "lost-after";
    r.st->openFails = true; // the worker does not come back at once
    Answer a = r.service->Receipt("p1", "k", Sale(), false);
    EXPECT_EQ(a.status, 202) << a.body.dump();
    EXPECT_EQ(a.body["state"], "pending");
    const std::string task = a.body["task"];
    // Asked again meanwhile: still pending, never a guess.
    Answer b = r.service->Receipt("p1", "k", Sale(), false);
    EXPECT_EQ(b.status, 202);
    EXPECT_EQ(r.service->Task(task).body["state"], "pending");
    // The printer comes back: the next request settles first.
    r.st->openFails = false;
    Answer next = r.service->Receipt("p1", "k2", Sale(), false);
    EXPECT_EQ(next.status, 200);
    Answer t = r.service->Task(task);
    EXPECT_EQ(t.body["state"], "printed") << t.body.dump();
    EXPECT_EQ(t.body["result"]["receiptNumber"], 1);
    EXPECT_EQ(r.st->printed, 2);
    r.Remove();
}

// Rows the journal left unsettled (the service was killed), settled at start.
struct StartCase {
    const char* name;
    const char* rowState;
    int doc;         // document open now
    int64_t gtMoved; // grand total now minus before
    int64_t counterMoved;
    const char* want;
};

class SettleAtStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SettleAtStart, ReadsRegistersNeverGuesses) {
    const StartCase& c = GetParam();
    std::string path;
    {
        Rig first(false);
        path = first.path;
        Row row;
        row.key = "k";
        row.task = "t";
        row.printer = "p1";
        row.hash = "h";
        row.totalCents = 1000;
        std::string err;
        ASSERT_TRUE(first.journal.Insert(row, &err));
        if (std::string(c.rowState) == "closing") {
            json regs = {{"grandTotal", 5000},
                         {"receiptCounter", 7},
                         {"documentOpen", 1},
                         {"subtotal", 1000},
                         {"cancellations", 0}};
            ASSERT_TRUE(first.journal.MarkClosing("k", regs.dump(), &err));
        }
    }
    Rig r(false, path);
    r.st->gt = 5000 + c.gtMoved;
    r.st->counter = 7 + c.counterMoved;
    r.st->doc = c.doc;
    r.st->subtotal = 1000;
    r.service->Start();
    // Any request waits for settling.
    r.service->GetPrinter("p1");
    Row row;
    ASSERT_TRUE(r.journal.Get("k", &row));
    EXPECT_STREQ(StateName(row.state), c.want);
    EXPECT_EQ(r.st->doc, std::string(c.want) == "attention" ? c.doc : 0);
    r.Remove();
}

INSTANTIATE_TEST_SUITE_P(
    Core, SettleAtStart,
    ::testing::Values(StartCase{"ClosedAndTotalMoved", "closing", 0, 1000, 0, "printed"},
                      StartCase{"StillOpen", "closing", 1, 0, 0, "not-printed"},
                      StartCase{"TotalMovedByOther", "closing", 0, 2500, 1, "attention"},
                      StartCase{"SameTotalButOthersPrinted", "closing", 0, 1000, 3, "attention"},
                      StartCase{"ClosingMovedCounter", "closing", 0, 1000, 1, "printed"},
                      StartCase{"ClosedTotalUnmoved", "closing", 0, 0, 1, "attention"},
                      StartCase{"OpenButCounterMoved", "closing", 1, 0, 2, "attention"},
                      StartCase{"BeforeClosingOpen", "received", 1, 0, 0, "not-printed"},
                      StartCase{"BeforeClosingNothingOpen", "received", 0, 0, 0, "not-printed"}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST(Queue, FullQueueAnswers503WithRetryAfter) {
    Rig r(false); // not started: nothing is taken off the queue
    for (int i = 0; i < 4; ++i)
        r.service->Receipt("p1", "a" + std::to_string(i), Sale(), true);
    Answer a = r.service->Receipt("p1", "over", Sale(), true);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["type"], "urn:ecfd:problem:queue-full");
    EXPECT_EQ(a.headers["Retry-After"], "2");
    r.service->Start();
    // Behind the four receipts once there is room in the queue.
    while (r.service->GetPrinter("p1").status == 503)
        usleep(10000);
    for (int i = 0; i < 4; ++i) {
        Row row;
        ASSERT_TRUE(r.journal.Get("a" + std::to_string(i), &row));
        EXPECT_EQ(row.state, RState::Printed);
    }
    EXPECT_EQ(r.st->printed, 4);
    r.Remove();
}

TEST(Receipt, AsyncGivesTaskThenResult) {
    Rig r;
    Answer a = r.service->Receipt("p1", "k", Sale(), true);
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.headers["Location"], "/tasks/" + a.body["task"].get<std::string>());
    r.service->GetPrinter("p1"); // behind the receipt in the queue
    Answer t = r.service->Task(a.body["task"]);
    EXPECT_EQ(t.body["state"], "printed");
    EXPECT_EQ(t.body["status"], 200);
    EXPECT_EQ(r.service->Task("nope").status, 404);
    r.Remove();
}

TEST(Receipt, UnknownPrinterAndUnavailablePrinter) {
    Rig r;
    EXPECT_EQ(r.service->Receipt("zz", "k", Sale(), false).status, 404);
    r.st->openFails = true;
    r.st->fault = "lost-before";
    r.st->faultOn = "StatusImpressora";
    r.service->GetPrinter("p1"); // the worker dies
    Answer a = r.service->Receipt("p1", "k", Sale(), false);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["type"], "urn:ecfd:problem:unavailable");
    EXPECT_EQ(a.body["state"], "not-printed");
    // Nothing was recorded: the same key may be sent again.
    Row row;
    EXPECT_FALSE(r.journal.Get("k", &row));
    // Sent asynchronously, its task still tells the outcome.
    Answer async = r.service->Receipt("p1", "k", Sale(), true);
    ASSERT_EQ(async.status, 202);
    Answer t;
    while ((t = r.service->Task(async.body["task"])).body["state"] == "pending")
        usleep(1000);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.body["state"], "not-printed");
    EXPECT_EQ(t.body["status"], 503);
    EXPECT_EQ(t.body["result"]["type"], "urn:ecfd:problem:unavailable");
    r.st->openFails = false;
    EXPECT_EQ(r.service->Receipt("p1", "k", Sale(), false).status, 200);
    r.Remove();
}

TEST(Receipt, RefusedCancelIsAnsweredNotPrintedAndCancelledBeforeTheNextDocument) {
    Rig r;
    // No paper: the item is refused and so is the cancel of the receipt it
    // belongs to; the paper comes back before the next request.
    r.st->faultOn = "Pagamento";
    r.st->fault = "refuse:80";
    Answer first = r.service->Receipt("p1", "k", Sale(), false);
    EXPECT_EQ(first.status, 503) << first.body.dump();
    EXPECT_EQ(first.body["type"], "urn:ecfd:problem:paper-out");
    EXPECT_EQ(first.body["state"], "not-printed");
    EXPECT_EQ(r.st->doc, 0); // cancelled at once here
    // Now with the cancel refused as well.
    r.st->faultOn = "CancelaVenda";
    r.st->fault = "refuse:80";
    r.st->doc = 1; // a receipt left open by the refused step
    Row row;
    row.key = "k2";
    row.task = "t2";
    row.printer = "p1";
    row.hash = "h";
    row.totalCents = 1000;
    std::string err;
    ASSERT_TRUE(r.journal.Insert(row, &err));
    ASSERT_TRUE(r.journal.Finish("k2", RState::Cancelling, -1, 503,
                                 R"({"key":"k2","state":"not-printed","cancelled":false})",
                                 "refused", "", &err));
    // The next receipt waits for the cancel, which the printer refuses
    // (fault above): unavailable, nothing sent.
    Answer blocked = r.service->Receipt("p1", "k3", Sale(), false);
    EXPECT_EQ(blocked.status, 503) << blocked.body.dump();
    EXPECT_EQ(blocked.body["type"], "urn:ecfd:problem:unavailable");
    EXPECT_EQ(r.st->doc, 1);
    ASSERT_TRUE(r.journal.Get("k2", &row));
    EXPECT_EQ(row.state, RState::Cancelling);
    // Asked again, k2 is still answered not printed.
    Answer k2 = r.service->Receipt("p1", "k2", Sale(), false);
    EXPECT_EQ(k2.body["state"], "not-printed");
    // Paper back: the open receipt is cancelled first, then k3 prints.
    Answer next = r.service->Receipt("p1", "k3", Sale(), false);
    EXPECT_EQ(next.status, 200) << next.body.dump();
    ASSERT_TRUE(r.journal.Get("k2", &row));
    EXPECT_EQ(row.state, RState::NotPrinted);
    EXPECT_EQ(r.st->printed, 1);
    r.Remove();
}

// Texts reach the printer in its code page, one byte per character.
struct CodePageCase {
    const char* name;
    const char* utf8;
    const char* codePage;
    const char* want;
};

class CodePage : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(CodePage, ConvertsUtf8) {
    const CodePageCase& c = GetParam();
    EXPECT_EQ(ToCodePage(c.utf8, c.codePage), std::string(c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Worker, CodePage,
    ::testing::Values(CodePageCase{"AsciiUnchanged", "CAFE 500G", "cp850", "CAFE 500G"},
                      CodePageCase{"Cp850Letters", "A\xc3\x87\xc3\x83O", "cp850", "A\x80\xc7O"},
                      CodePageCase{"Latin1Letters", "A\xc3\x87\xc3\x83O", "latin1", "A\xc7\xc3O"},
                      CodePageCase{"OutsideLatin1", "\xe2\x82\xac 1", "cp850", "? 1"},
                      CodePageCase{"C1Controls", "\xc2\x85", "latin1", "?"}),
    [](const ::testing::TestParamInfo<CodePageCase>& i) { return std::string(i.param.name); });

// The log: what a person reads to learn when a printer went away and came
// back, a line per change of its state, never a line per request.
namespace {

struct LogCapture {
    FILE* f = std::tmpfile();
    LogCapture() { SetLogStream(f); }
    ~LogCapture() {
        SetLogStream(nullptr);
        std::fclose(f);
    }
    // The lines that name `what`.
    std::vector<std::string> Lines(const std::string& what) {
        std::fflush(f);
        std::rewind(f);
        std::vector<std::string> out;
        char b[1024];
        while (std::fgets(b, sizeof b, f)) {
            std::string l = b;
            if (!l.empty() && l.back() == '\n') l.pop_back();
            if (l.find(what) != std::string::npos) out.push_back(l);
        }
        return out;
    }
};

} // namespace

TEST(PrinterState, NamesAsTheApiShowsThem) {
    const std::pair<PrinterState, const char*> names[] = {
        {PrinterState::Ready, "ready"},
        {PrinterState::Busy, "busy"},
        {PrinterState::Unavailable, "unavailable"},
        {PrinterState::Attention, "attention"}};
    for (const auto& n : names)
        EXPECT_STREQ(PrinterStateName(n.first), n.second);
}

TEST(PrinterState, EachChangeIsLoggedOnce) {
    LogCapture log;
    {
        Rig r;
        EXPECT_EQ(r.service->GetPrinter("p1").body["state"], "ready");
        // Busy while serving, then ready: not news.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r.service->Receipt("p1", "k" + std::to_string(i), Sale(), false).status, 200);
        // The worker dies and cannot be started again: asked often, said once.
        r.st->openFails = true;
        r.st->fault = "lost-before";
        r.st->faultOn = "StatusImpressora";
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(r.service->GetPrinter("p1").body["state"], "unavailable");
        r.st->openFails = false;
        EXPECT_EQ(r.service->GetPrinter("p1").body["state"], "ready");
        EXPECT_EQ(r.service->GetPrinter("p1").body["state"], "ready");
        r.Remove();
    }
    EXPECT_EQ(log.Lines("printer p1:"),
              (std::vector<std::string>{"ecfd: printer p1: ready",
                                        "ecfd: printer p1: unavailable (the worker ended)",
                                        "ecfd: printer p1: ready"}));
}

TEST(PrinterState, AReceiptForAPersonIsLoggedOnce) {
    LogCapture log;
    std::string path;
    {
        Rig first(false);
        path = first.path;
        Row row;
        row.key = "k";
        row.task = "t";
        row.printer = "p1";
        row.hash = "h";
        row.totalCents = 1000;
        std::string err;
        ASSERT_TRUE(first.journal.Insert(row, &err));
        json regs = {{"grandTotal", 5000},
                     {"receiptCounter", 7},
                     {"documentOpen", 1},
                     {"subtotal", 1000},
                     {"cancellations", 0}};
        ASSERT_TRUE(first.journal.MarkClosing("k", regs.dump(), &err));
    }
    {
        // Another program printed meanwhile: the registers cannot tell.
        Rig r(false, path);
        r.st->gt = 7500;
        r.st->counter = 8;
        r.service->Start();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r.service->GetPrinter("p1").body["state"], "attention");
        r.Remove();
    }
    EXPECT_EQ(log.Lines("printer p1:"),
              (std::vector<std::string>{
                  "ecfd: printer p1: ready",
                  "ecfd: printer p1: attention (receipt k needs a person: the registers cannot "
                  "tell whether it printed)"}));
}

// The refusal of a step, judged by the printer's own table: a firmware's byte
// for paper out is answered as paper out, and a byte the table calls carried
// out lets the receipt go on.
TEST(Receipt, APrintersOwnStatusBytesDecideRefusalsAndWarnings) {
    ecf::StatusInfo paperOut;
    paperOut.condition = "paper-out";
    paperOut.meaning = "out of paper (this firmware)";
    ecf::StatusInfo fine;
    fine.carriedOut = true;
    fine.meaning = "done, journal almost full";
    struct Row {
        const char* name;
        int code;
        int status;
        const char* kind; // the problem's type, or the receipt's state
    } rows[] = {
        {"own paper-out byte", 'Q', 503, "urn:ecfd:problem:paper-out"},
        {"own carried-out byte", 'j', 200, "printed"},
        {"model's paper-out byte", 'P', 503, "urn:ecfd:problem:paper-out"},
        {"model's paper-low byte", 'p', 200, "printed"},
        {"unknown byte", 'Z', 422, "urn:ecfd:problem:printer-refused"},
    };
    for (const auto& row : rows) {
        Rig r(true, "", {{'Q', paperOut}, {'j', fine}});
        r.st->fault = "refuse:" + std::to_string(row.code);
        r.st->faultOn = "VendaItem";
        Answer a = r.service->Receipt("p1", std::string("k-") + row.name, Sale(), false);
        EXPECT_EQ(a.status, row.status) << row.name << " " << a.body.dump();
        const std::string got =
            a.status == 200 ? a.body.value("state", "") : a.body.value("type", "");
        EXPECT_EQ(got, row.kind) << row.name << " " << a.body.dump();
        if (row.code == 'Q')
            EXPECT_NE(a.body.value("detail", "").find("out of paper (this firmware)"),
                      std::string::npos)
                << a.body.dump();
        r.Remove();
    }
}

// Rows written with the printer's registers at the receipt's opening, as
// ecfd writes them: a receipt is printed only when the registers prove that
// the document closed was this one, not printed only when they prove it was
// not, and only its own open receipt is ever cancelled.
struct OwnCase {
    const char* name;
    const char* rowState;
    int doc; // now: document open, grand total, counter, cancellations
    int64_t gt, counter, cancellations;
    const char* want;
    int docAfter;
    bool cancelledByUs;
};

class SettleOwnDocument : public ::testing::TestWithParam<OwnCase> {};

TEST_P(SettleOwnDocument, OnlyWhatTheRegistersProve) {
    const OwnCase& c = GetParam();
    std::string path;
    {
        Rig first(false);
        path = first.path;
        Row row;
        row.key = "k";
        row.task = "t";
        row.printer = "p1";
        row.hash = "h";
        row.totalCents = 1000;
        // Before its opening: counter 6, no cancellations.
        const json opening = {{"receiptCounter", 6}, {"cancellations", 0}};
        row.registers = json{{"opening", opening}}.dump();
        std::string err;
        ASSERT_TRUE(first.journal.Insert(row, &err));
        if (std::string(c.rowState) == "closing") {
            json regs = {{"grandTotal", 5000}, {"receiptCounter", 7}, {"documentOpen", 1},
                         {"subtotal", 1000},   {"cancellations", 0},  {"opening", opening}};
            ASSERT_TRUE(first.journal.MarkClosing("k", regs.dump(), &err));
        }
    }
    Rig r(false, path);
    r.st->doc = c.doc;
    r.st->gt = c.gt;
    r.st->counter = c.counter;
    r.st->cancellations = c.cancellations;
    r.st->subtotal = 1000;
    r.service->Start();
    r.service->GetPrinter("p1"); // waits for settling
    Row row;
    ASSERT_TRUE(r.journal.Get("k", &row));
    EXPECT_STREQ(StateName(row.state), c.want) << row.outcome;
    EXPECT_EQ(r.st->doc, c.docAfter) << "only this receipt's own document is cancelled";
    const bool cancelled =
        std::count(r.st->calls.begin(), r.st->calls.end(), std::string("CancelaVenda")) > 0;
    EXPECT_EQ(cancelled, c.cancelledByUs);
    r.Remove();
}

INSTANTIATE_TEST_SUITE_P(
    Core, SettleOwnDocument,
    ::testing::Values(
        OwnCase{"ClosedUnderItsOwnNumber", "closing", 0, 6000, 7, 0, "printed", 0, false},
        // Another program cancelled it and sold a receipt of the same total.
        OwnCase{"SameTotalAfterACancellation", "closing", 0, 6000, 8, 1000, "attention", 0, false},
        OwnCase{"ItsNumberButCancellationsMoved", "closing", 0, 6000, 7, 500, "attention", 0,
                false},
        OwnCase{"StillOpen", "closing", 1, 5000, 7, 0, "not-printed", 0, true},
        OwnCase{"CancelledOnThePrinter", "closing", 0, 5000, 7, 1000, "not-printed", 0, false},
        OwnCase{"ItsOwnLeftOpen", "received", 1, 5000, 7, 0, "not-printed", 0, true},
        // Cancelled by another program, which opened a sale of its own.
        OwnCase{"AnotherProgramsOpen", "received", 1, 5000, 8, 1000, "not-printed", 1, false},
        OwnCase{"NothingOpen", "received", 0, 5000, 7, 1000, "not-printed", 0, false}),
    [](const ::testing::TestParamInfo<OwnCase>& i) { return std::string(i.param.name); });

// The printer on the line is checked against the journal's record of the
// printer before anything is settled: another printer (its counters behind)
// leaves the uncertain receipt to a person and prints nothing.
TEST(Identity, APrinterWhoseCountersWentBackIsRefusedUntilAccepted) {
    std::string path;
    {
        Rig first;
        path = first.path;
        Answer a = first.service->Receipt("p1", "k1", Sale(), false);
        ASSERT_EQ(a.status, 200) << a.body.dump();
        // An uncertain receipt left by a killed service.
        Row row;
        row.key = "k2";
        row.task = "t2";
        row.printer = "p1";
        row.hash = "h";
        row.totalCents = 1000;
        std::string err;
        ASSERT_TRUE(first.journal.Insert(row, &err));
        ASSERT_TRUE(first.journal.MarkClosing(
            "k2", json{{"grandTotal", 1000}, {"receiptCounter", 2}, {"documentOpen", 1}}.dump(),
            &err));
    }
    Rig r(false, path); // a fresh printer: counters at 0
    r.service->Start();
    Answer p = r.service->GetPrinter("p1");
    EXPECT_EQ(p.body["state"], "wrong-printer") << p.body.dump();
    Row row;
    ASSERT_TRUE(r.journal.Get("k2", &row));
    EXPECT_EQ(row.state, RState::Attention);
    Answer refused = r.service->Receipt("p1", "k3", Sale(), false);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body["type"], "urn:ecfd:problem:wrong-printer");
    EXPECT_EQ(r.st->printed, 0);
    Answer bad = r.service->AcceptPrinter("p1", json{{"note", "no name"}});
    EXPECT_EQ(bad.status, 400);
    Answer ok = r.service->AcceptPrinter("p1", json{{"by", "tecnico"}, {"note", "replaced"}});
    EXPECT_EQ(ok.status, 200) << ok.body.dump();
    Answer next = r.service->Receipt("p1", "k4", Sale(), false);
    EXPECT_EQ(next.status, 200) << next.body.dump();
    EXPECT_EQ(r.st->printed, 1);
    auto events = r.journal.Events("p1", "printer-accepted", 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].by, "tecnico");
    r.Remove();
}

// A refusal says what a person does about it, from the printer's status
// table (this printer's own bytes included).
TEST(Receipt, ARefusalSaysWhatToDo) {
    ecf::StatusInfo own;
    own.known = true;
    own.carriedOut = false;
    own.condition = "paper-out";
    own.meaning = "out of paper (this firmware)";
    own.action = "open the lid and feed the roll";
    const struct {
        int code;
        const char* action; // empty: none
    } rows[] = {{'P', "put paper in the printer"},
                {'J', "tax-rate code loaded in the printer"},
                {'Q', "open the lid and feed the roll"},
                {'Z', ""}};
    for (const auto& row : rows) {
        Rig r(true, "", {{'Q', own}});
        r.st->fault = "refuse:" + std::to_string(row.code);
        r.st->faultOn = "VendaItem";
        Answer a = r.service->Receipt("p1", "k", Sale(), false);
        EXPECT_GE(a.status, 400);
        if (*row.action)
            EXPECT_NE(a.body.value("action", "").find(row.action), std::string::npos)
                << a.body.dump();
        else
            EXPECT_FALSE(a.body.contains("action")) << a.body.dump();
        r.Remove();
    }
}
