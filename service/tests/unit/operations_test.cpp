// The printer's operations take each field up to its width on the line, from
// the call catalog, for the printer's model: a longer value is refused before
// anything reaches the printer, never cut by the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core.h"

using nlohmann::json;
using namespace ecfd;

namespace {

// Shared by Rig and Recorder: every call in order, with its arguments exactly as the link received
// them.
struct Seen {
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

// A printer that carries out everything and remembers each call.
class Recorder : public Link {
  public:
    Recorder(std::shared_ptr<Seen> s, Model m) : s_(s), m_(m) {}
    bool Open(std::string*) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    void Close() override { open_ = false; }
    // Each call is logged, even while not open. succeeded is always true, and the code differs by
    // model (0 or 33). LeRegistradores answers 21 zeros, the width the fiskal32 fake returns.
    CallResult Call(const std::string& e, const std::vector<std::string>& a) override {
        s_->calls.push_back({e, a});
        CallResult r;
        r.answered = true;
        r.code = m_ == Model::Fiskal32 ? 0 : 33;
        r.succeeded = true;
        if (e == "LeRegistradores") r.out = std::string(21, '0');
        return r;
    }

  private:
    std::shared_ptr<Seen> s_;
    Model m_;
    bool open_ = false;
};

struct Rig {
    // The name depends on the pid alone, so the Rigs of one run reuse one file; each destructor
    // removes it before the next loop builds another.
    std::string path = "/tmp/ecfd_ops_" + std::to_string(getpid()) + ".db";
    Journal journal;
    std::unique_ptr<Service> service;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    // The model goes to both the configuration and the Recorder, so widths and answer codes agree.
    explicit Rig(Model m) {
        std::string err;
        EXPECT_TRUE(journal.Open(path, &err)) << err;
        service = std::make_unique<Service>(&journal);
        PrinterConfig cfg;
        cfg.id = "p1";
        cfg.model = m;
        service->AddPrinter(cfg, std::make_unique<Recorder>(seen, m), 4);
        service->Start();
    }
    ~Rig() {
        service.reset();
        journal.Close();
        for (const char* x : {"", "-wal", "-shm"})
            unlink((path + x).c_str());
    }
};

std::string Chars(size_t n) {
    return std::string(n, '7');
}

// Each row is one value at or just past a field's width. For example, an Ecfif32 header store
// takes "123" but refuses "1234", while Fiskal32 takes "1234".
TEST(Operations, EachFieldIsTakenUpToItsWidthForTheModel) {
    struct Row {
        Model m;
        const char* op;
        json body;
        int status; // 200 taken whole, 400 refused before any call
    } rows[] = {
        // The header's store and sequence: 4 on fiskal32, 3 on ecfif32.
        {Model::Fiskal32, "header", {{"lines", {"LOJA"}}, {"store", "1234"}}, 200},
        {Model::Ecfif32, "header", {{"lines", {"LOJA"}}, {"store", "123"}}, 200},
        {Model::Ecfif32, "header", {{"lines", {"LOJA"}}, {"store", "1234"}}, 400},
        {Model::Ecfif32, "header", {{"lines", {"LOJA"}}, {"sequence", "1234"}}, 400},
        {Model::Fiskal32, "header", {{"lines", {"LOJA"}}, {"sequence", "12345"}}, 400},
        // Header lines: 48 on both.
        {Model::Fiskal32, "header", {{"lines", {Chars(48)}}}, 200},
        {Model::Ecfif32, "header", {{"lines", {Chars(48)}}}, 200},
        {Model::Ecfif32, "header", {{"lines", {Chars(49)}}}, 400},
        {Model::Fiskal32, "header", {{"lines", {"LOJA"}}, {"cnpj", Chars(19)}}, 400},
        {Model::Ecfif32, "x-reading", {{"operator", Chars(8)}}, 200},
        {Model::Ecfif32, "x-reading", {{"operator", Chars(9)}}, 400},
        {Model::Fiskal32, "cancel-last", {{"operator", Chars(9)}}, 400},
        {Model::Fiskal32, "tax-rate", {{"number", "05"}, {"value", "1200"}}, 200},
        {Model::Fiskal32, "tax-rate", {{"number", "005"}, {"value", "1200"}}, 400},
        {Model::Ecfif32,
         "fiscal-memory",
         {{"by", "reductions"}, {"from", "0001"}, {"to", "0002"}},
         200},
        {Model::Ecfif32,
         "fiscal-memory",
         {{"by", "reductions"}, {"from", "00001"}, {"to", "2"}},
         400},
        {Model::Fiskal32,
         "fiscal-memory",
         {{"by", "dates"}, {"from", "010126"}, {"to", "311226"}},
         200},
        {Model::Fiskal32,
         "fiscal-memory",
         {{"by", "dates"}, {"from", "0101260"}, {"to", "311226"}},
         400},
        {Model::Fiskal32, "register", {{"number", "03"}}, 200},
    };
    for (const auto& r : rows) {
        // A fresh Rig per row means the log holds only this row's calls.
        Rig rig(r.m);
        Answer a = rig.service->Operation("p1", r.op, r.body);
        EXPECT_EQ(a.status, r.status)
            << ModelName(r.m) << " " << r.op << " " << r.body.dump() << " -> " << a.body.dump();
        // A refusal must come before any call, reads included.
        if (r.status == 400) {
            EXPECT_TRUE(rig.seen->calls.empty()) << r.op << " " << r.body.dump();
            continue;
        }
        // What was taken reaches the library whole.
        ASSERT_FALSE(rig.seen->calls.empty()) << r.op;
        // Every string field but "by" must reach some call as one whole argument, so a value cut
        // or padded fails. For example, tax-rate "1200" needs an argument equal to "1200". Arrays
        // such as header lines are not checked.
        for (const auto& kv : r.body.items())
            if (kv.key() != "by" && kv.value().is_string()) {
                bool whole = false;
                for (const auto& c : rig.seen->calls)
                    for (const auto& arg : c.second)
                        whole = whole || arg == kv.value().get<std::string>();
                EXPECT_TRUE(whole) << r.op << " " << kv.key();
            }
    }
}

} // namespace
