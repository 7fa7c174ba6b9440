// The journal's listings and figures come from the database's own LIMIT and
// GROUP BY: checked here against the same answers worked out from every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sqlite3.h>
#include <cstdio>
#include <unistd.h>

#include "core.h"

using nlohmann::json;
using namespace ecfd;

namespace {

struct JournalRig {
    std::string path;
    Journal journal;
    JournalRig() {
        static std::atomic<int> n{0};
        path = "/tmp/ecfd_journal_unit_" + std::to_string(getpid()) + "_" + std::to_string(n++) +
               ".db";
        std::string err;
        EXPECT_TRUE(journal.Open(path, &err)) << err;
    }
    ~JournalRig() {
        journal.Close();
        for (const char* s : {"", "-wal", "-shm"})
            unlink((path + s).c_str());
    }
    // `n` rows over three printers and every state, some settled.
    void Fill(int n) {
        const RState states[] = {RState::Received,   RState::Closing,   RState::Printed,
                                 RState::NotPrinted, RState::Attention, RState::Cancelling};
        std::string err;
        for (int i = 0; i < n; ++i) {
            Row r;
            r.key = "k" + std::to_string(i);
            r.task = "t" + std::to_string(i);
            r.printer = "p" + std::to_string(i % 3);
            r.hash = "h";
            r.totalCents = 100 + i;
            ASSERT_TRUE(journal.Insert(r, &err)) << err;
            RState s = states[(i / 3) % 6];
            if (s == RState::Closing) {
                ASSERT_TRUE(journal.MarkClosing(r.key, "{}", &err)) << err;
            } else if (s != RState::Received) {
                const std::string from = i % 4 == 0 ? R"({"after":{}})" : "";
                ASSERT_TRUE(journal.Finish(r.key, s, s == RState::Printed ? i : -1, 200, "{}",
                                           "done", from, &err))
                    << err;
            }
        }
    }
    // A row in a state this program does not know (a newer version wrote it).
    void Unknown(const std::string& key) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        std::string sql = "UPDATE receipts SET state='mystery' WHERE key='" + key + "'";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
};

// The listing as it was worked out from every row: newest first, filtered
// by printer and by the state a client sees, the first `limit`.
std::vector<std::string> ListedFromEveryRow(Journal& j, const std::string& printer,
                                            const std::string& state, int limit) {
    std::vector<std::string> keys;
    auto rows = j.List(0, 1 << 30);
    for (auto it = rows.rbegin(); it != rows.rend() && int(keys.size()) < limit; ++it) {
        if (!printer.empty() && it->printer != printer) continue;
        if (!state.empty() && ApiState(it->state) != state) continue;
        keys.push_back(it->key);
    }
    return keys;
}

struct ListCase {
    const char* name;
    const char* printer;
    const char* state;
    int limit;
};

TEST(JournalListing, MatchesTheListingOfEveryRow) {
    // Many rows, written once for every case (each write is synced to the disk).
    JournalRig r;
    r.Fill(300);
    r.Unknown("k290"); // read as attention
    Service svc(&r.journal);
    const ListCase cases[] = {{"AllWithinLimit", "", "", 50},
                              {"LimitOfOne", "", "", 1},
                              {"LimitAboveRows", "", "", 10000},
                              {"OnePrinter", "p1", "", 40},
                              {"Pending", "", "pending", 30},
                              {"NotPrintedTakesCancelling", "", "not-printed", 500},
                              {"PrintedOfOnePrinter", "p2", "printed", 25},
                              {"Attention", "", "attention", 10000},
                              {"JournalStateIsNotAClientState", "", "received", 100},
                              {"UnknownState", "", "lost", 100},
                              {"UnknownPrinter", "p9", "", 100}};
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = svc.JournalList(c.printer, c.state, c.limit);
        std::vector<std::string> got;
        for (const auto& o : a.body["receipts"]) {
            got.push_back(o["key"]);
            if (*c.printer) {
                EXPECT_EQ(o["printer"], c.printer);
            }
            if (*c.state) {
                EXPECT_EQ(o["state"], c.state);
            }
        }
        EXPECT_EQ(got, ListedFromEveryRow(r.journal, c.printer, c.state, c.limit));
        EXPECT_LE(int(got.size()), c.limit);
    }
    // The database stops at the limit, newest first.
    auto rows = r.journal.Recent("", "", 50);
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows.front().key, "k299");
    EXPECT_EQ(rows.back().key, "k250");
    EXPECT_TRUE(r.journal.Recent("", "", 0).empty());
    EXPECT_TRUE(r.journal.Recent("", "", -1).empty());
}

TEST(JournalFigures, CountsMatchEveryRow) {
    JournalRig r;
    r.Fill(60);
    JournalFigures f = r.journal.Figures();
    ASSERT_TRUE(f.ok);
    std::map<std::string, int64_t> byState, settled;
    int64_t uncertain = 0, oldest = 0;
    auto rows = r.journal.List(0, 1 << 30);
    for (const Row& row : rows) {
        ++byState[StateName(row.state)];
        if (!row.settledFrom.empty()) ++settled[StateName(row.state)];
        if (!IsFinal(row.state)) {
            ++uncertain;
            if (!oldest || row.created < oldest) oldest = row.created;
        }
    }
    EXPECT_EQ(f.rows, int64_t(rows.size()));
    EXPECT_EQ(f.byState, byState);
    for (const auto& s : settled)
        EXPECT_EQ(f.settled[s.first], s.second) << s.first;
    EXPECT_EQ(f.uncertain, uncertain);
    EXPECT_EQ(f.oldestUncertainMs, oldest);
}

TEST(JournalFigures, EmptyAndClosedJournal) {
    JournalRig r;
    JournalFigures f = r.journal.Figures();
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.rows, 0);
    EXPECT_EQ(f.uncertain, 0);
    r.journal.Close();
    EXPECT_FALSE(r.journal.Figures().ok);
}

} // namespace

namespace {

// Overwrites every page of the journal but the first (the header and the
// schema) with garbage, as a damaged disk would leave it.
void DamagePages(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::string junk(size_t(size > 4096 ? size - 4096 : 0), '\x5A');
    std::fseek(f, 4096, SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
}

} // namespace

// A journal that cannot be read is a fault of the journal, never an absent
// key: a printed key sent again must not print again.
TEST(JournalDamage, AReadErrorIsNotAnAbsentKey) {
    JournalRig rig;
    rig.Fill(600);
    rig.journal.Close(); // checkpoints the WAL into the file
    DamagePages(rig.path);
    std::string err;
    ASSERT_TRUE(rig.journal.Open(rig.path, &err)) << err;
    Row r;
    bool failed = false;
    EXPECT_FALSE(rig.journal.Get("k5", &r, &failed));
    EXPECT_TRUE(failed) << "a damaged page read as no such key";
    failed = false;
    EXPECT_FALSE(rig.journal.GetByTask("t5", &r, &failed));
    EXPECT_TRUE(failed);

    // The service answers 503 and sends nothing to the printer.
    Service service(&rig.journal);
    struct Silent : Link {
        std::atomic<int>* calls;
        explicit Silent(std::atomic<int>* c) : calls(c) {}
        bool Open(std::string*) override { return true; }
        bool IsOpen() const override { return true; }
        void Close() override {}
        CallResult Call(const std::string&, const std::vector<std::string>&) override {
            ++*calls;
            CallResult c;
            c.answered = true;
            c.succeeded = true;
            return c;
        }
    };
    std::atomic<int> calls{0};
    PrinterConfig cfg;
    cfg.id = "p0";
    service.AddPrinter(cfg, std::make_unique<Silent>(&calls), 4);
    service.Start();
    ASSERT_TRUE(LoadApi(ECF_SOURCE_DIR "/api", &err)) << err;
    const json doc = {{"items",
                       {{{"code", "1"},
                         {"description", "CAFE"},
                         {"quantity", "1"},
                         {"unitPrice", "1.00"},
                         {"taxRate", "01"},
                         {"unit", "UN"}}}},
                      {"payments", {{{"description", "DINHEIRO"}, {"amount", "1.00"}}}}};
    Answer a = service.Receipt("p0", "k5", doc, false);
    EXPECT_EQ(a.status, 503) << a.body.dump();
    EXPECT_FALSE(a.body.contains("state")) << "no state can be told: " << a.body.dump();
    EXPECT_EQ(calls.load(), 0);
    Answer t = service.Task("t5");
    EXPECT_EQ(t.status, 503) << t.body.dump();
}
