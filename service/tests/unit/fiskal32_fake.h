// A scripted fiskal32 for the service's tests: it keeps its document
// register (0 none, 1 receipt, 2 non-fiscal, 3 reading), receipt counter,
// grand total and cancellations as a printer does, refuses what a printer
// refuses, and runs out of paper, refuses or dies on the call a test names.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

#include "core.h"

namespace ecfd_test {

using nlohmann::json;
using namespace ecfd;

// Apply answers kNoDocument when a step needs a document and none of its kind is open, and
// kOtherDocument when a different kind is open. A scripted refusal answers refuseCode, kMalformed
// by default. kPaperOut answers every call but the two reads while paperOut is set.
constexpr int kOk = 0, kNoDocument = 65, kOtherDocument = 66, kMalformed = 72, kPaperOut = 80;

// Paper is held through a shared_ptr by both the test and Printer32, so a test can script faults
// before Rig::Start and afterwards read or change the register. documents_test sets doc to 0 to
// stand for a person closing the document.
struct Paper {
    int doc = 0;           // the document register
    // Starts at 100 and rises by one whenever a receipt, non-fiscal document or reading opens, and
    // when the last finished receipt is cancelled.
    int64_t counter = 100; // the receipt counter (COO)
    // VendaItem resets subtotal to 0 when it opens a receipt and adds 1000 per item, whatever its
    // arguments; FinalizaVenda adds it to gt and keeps it in lastTotal.
    int64_t gt = 0, subtotal = 0, cancellations = 0, lastTotal = 0;
    // Starts true, so a cancellation before any finished receipt is refused. FinalizaVenda clears
    // it; opening a non-fiscal document or reading sets it again, so only the latest receipt can
    // be cancelled after it ends.
    bool lastCancelled = true;
    bool paperOut = false;
    // After the n-th call of `outAfter` is carried out, the paper runs out.
    std::string outAfter;
    // seen counts every call of the export, refused ones included, but only a call that succeeded
    // on that count runs the paper out.
    int outAfterN = 0;
    // The n-th call of `refuse` is answered `refuseCode` (carried out all
    // the same when `refuseCarried`, as a printer whose reply was garbled).
    std::string refuse;
    // The default refuseN of 0 never matches, because per-export counts start at 1.
    int refuseN = 0, refuseCode = kMalformed;
    bool refuseCarried = false;
    // The n-th call of `lose` is carried out, and the worker dies before answering.
    std::string lose;
    int loseN = 0;
    // Both record every call made while the link is open, reads included; Rig::Sent drops the
    // reads.
    std::map<std::string, int> seen;
    std::vector<std::string> calls;
};

class Printer32 : public Link {
  public:
    explicit Printer32(std::shared_ptr<Paper> p) : p_(p) {}
    // Open always succeeds. After Close, or after a lost call, every call fails with an error and
    // is neither logged nor counted.
    bool Open(std::string*) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    void Close() override { open_ = false; }
    // The order matters. A scripted refusal is checked before paper-out, so it answers refuseCode
    // even with no paper. Reads pass while out of paper. The paper runs out only after a call that
    // succeeded. A lost call has already been carried out.
    CallResult Call(const std::string& e, const std::vector<std::string>& a) override {
        CallResult r;
        if (!open_) {
            r.error = "not running";
            return r;
        }
        p_->calls.push_back(e);
        const int n = ++p_->seen[e];
        r.answered = true;
        // With refuseCarried, the effects happen but the answer is a refusal. For example,
        // refusing FimCupomNFiscal with refuseN 1 moves doc from 2 to 0 while the service sees the
        // call refused.
        if (e == p_->refuse && n == p_->refuseN) {
            if (p_->refuseCarried) Apply(e, a);
            r.code = p_->refuseCode;
            r.meaning = "refused";
            return r;
        }
        const bool reads = e == "LeRegistradores" || e == "StatusImpressora";
        r.code = p_->paperOut && !reads ? kPaperOut : Apply(e, a);
        // Reads a[0], so LeRegistradores must be called with the register number as its first
        // argument.
        if (r.code == kOk && e == "LeRegistradores") r.out = Register(a[0]);
        r.succeeded = r.code == kOk;
        r.meaning = r.succeeded ? "done" : "refused";
        if (r.succeeded && e == p_->outAfter && n == p_->outAfterN) p_->paperOut = true;
        // Apply has already run, so the printer keeps the effect, but the link closes and the
        // answer becomes a fresh result holding only the error.
        if (e == p_->lose && n == p_->loseN) {
            open_ = false;
            CallResult lost;
            lost.error = "the worker ended";
            return lost;
        }
        return r;
    }

  private:
    // Arguments are ignored. Exports not named here, the reads among them, succeed and change
    // nothing.
    int Apply(const std::string& e, const std::vector<std::string>&) {
        Paper& p = *p_;
        if (e == "IniciaCupomNFiscal") {
            if (p.doc) return kOtherDocument;
            p.doc = 2;
            ++p.counter;
            p.lastCancelled = true;
        } else if (e == "ImprimeLinhaNFiscal") {
            if (p.doc != 2) return p.doc ? kOtherDocument : kNoDocument;
        } else if (e == "FimCupomNFiscal") {
            if (p.doc != 2) return kNoDocument;
            p.doc = 0;
        } else if (e == "IniciaXZ") {
            if (p.doc) return kOtherDocument;
            p.doc = 3;
            ++p.counter;
            p.lastCancelled = true;
        } else if (e == "FinalizaXZ") {
            if (p.doc != 3) return kNoDocument;
            p.doc = 0;
        } else if (e == "VendaItem") {
            if (p.doc == 2 || p.doc == 3) return kOtherDocument;
            if (p.doc == 0) {
                p.doc = 1;
                ++p.counter;
                p.subtotal = 0;
            }
            p.subtotal += 1000;
        } else if (e == "Pagamento") {
            if (p.doc != 1) return kNoDocument;
        } else if (e == "FinalizaVenda") {
            if (p.doc != 1) return kNoDocument;
            p.gt += p.subtotal;
            p.lastTotal = p.subtotal;
            p.doc = 0;
            p.lastCancelled = false;
        } else if (e == "CancelaVenda" || e == "CancelaCupom") {
            if (p.doc == 2 || p.doc == 3) return kOtherDocument;
            if (p.doc == 1) {
                p.cancellations += p.subtotal;
                p.doc = 0;
            } else if (!p.lastCancelled) {
                ++p.counter;
                p.cancellations += p.lastTotal;
                p.lastCancelled = true;
            } else {
                return kNoDocument;
            }
        }
        return kOk;
    }
    // Each register number maps to one Paper field; "09" reads a fixed value and any unlisted
    // number reads 0.
    std::string Register(const std::string& n) const {
        const Paper& p = *p_;
        const int64_t v = n == "13"   ? p.doc
                          : n == "03" ? p.counter
                          : n == "02" ? p.gt
                          : n == "01" ? p.subtotal
                          : n == "06" ? p.cancellations
                          : n == "09" ? 131226093000
                                      : 0;
        char b[32];
        // Zero-padded to 21 digits, so a counter of 100 reads as eighteen zeros then "100".
        std::snprintf(b, sizeof b, "%021lld", (long long)v);
        return b;
    }
    std::shared_ptr<Paper> p_;
    bool open_ = false;
};

inline json Sale() {
    return {{"operator", "CAIXA01"},
            {"items",
             {{{"code", "1"},
               {"description", "CAFE"},
               {"quantity", "1"},
               {"unitPrice", "10.00"},
               {"taxRate", "01"},
               {"unit", "UN"}}}},
            {"payments", {{{"description", "DINHEIRO"}, {"amount", "20.00"}}}}};
}

const json kText = {{"lines", {"UM", "DOIS", "TRES"}}};

// The journal opens at construction, but the service is built only in Start. This lets a test
// script Paper and write journal notes first. The destructor resets the service before closing the
// journal it points to.
struct Rig {
    std::string path;
    Journal journal;
    std::unique_ptr<Service> service;
    std::shared_ptr<Paper> paper = std::make_shared<Paper>();
    Rig() {
        static std::atomic<int> n{0};
        // The atomic count gives each Rig in a process its own database file.
        path = "/tmp/ecfd_fiskal32_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".db";
        std::string err;
        EXPECT_TRUE(LoadApi(ECF_SOURCE_DIR "/api", &err)) << err;
        EXPECT_TRUE(journal.Open(path, &err)) << err;
    }
    void Start() {
        service = std::make_unique<Service>(&journal);
        PrinterConfig cfg;
        cfg.id = "p1";
        service->AddPrinter(cfg, std::make_unique<Printer32>(paper), 8);
        service->Start();
    }
    ~Rig() {
        service.reset();
        journal.Close();
        for (const char* s : {"", "-wal", "-shm"})
            unlink((path + s).c_str());
    }
    // The calls since `from` that are not reads.
    std::vector<std::string> Sent(size_t from) const {
        std::vector<std::string> v;
        for (size_t i = from; i < paper->calls.size(); ++i)
            if (paper->calls[i] != "LeRegistradores" && paper->calls[i] != "StatusImpressora")
                v.push_back(paper->calls[i]);
        return v;
    }
    // Only a return of 1 from GetDocument counts as a note.
    bool Noted() {
        DocumentNote n;
        return journal.GetDocument("p1", &n) == 1;
    }
    // Counts at most 100 events of that kind.
    int Events(const std::string& kind) { return int(journal.Events("p1", kind, 100).size()); }
};

inline bool Has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace ecfd_test
