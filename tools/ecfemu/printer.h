// The emulated printer: the state a sale needs, the replies, and the paper
// roll a person can read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "protocol.h"

namespace ecfemu {

constexpr char ETX = 3;
constexpr int kPaperWidth = 48;
constexpr int kRegisterWidth = 21;

// Amount conventions of the emulator (the line carries plain text): a value
// with a decimal comma or point is read as written; without one, an amount
// is in cents, a quantity in whole units and a percentage in hundredths.
int64_t ParseMoney(const std::string& s);
int64_t ParseQuantity(const std::string& s); // thousandths of a unit
int64_t ParsePercent(const std::string& s);  // hundredths of a percent
std::string FormatMoney(int64_t cents);      // "1.234,56"

struct Outcome {
    std::string reply;  // bytes to send back
    std::string report; // text sent after the reply (fiscal memory, ends in ETX)
    std::string note;   // what the printer made of the command, for the log
};

class Printer {
  public:
    Printer(Model m, int status, int errorStatus);
    void SetPaper(FILE* f) { paper_ = f; }

    // Acts on a decoded frame and tells what to answer.
    Outcome Execute(const Event& ev);

    // The 21 bytes of register `sel` (the selector as the frame carried it).
    // False for a register the printer does not have.
    bool Register(const std::string& sel, std::string* out) const;
    std::string MemoryReport(char tipo, const std::string& from, const std::string& to) const;

    int status() const { return status_; }
    void set_status(int s) { status_ = s; }
    time_t Now() const { return std::time(nullptr) + clockOffset_; }

    struct Item {
        int n;
        std::string codigo, descr, st, un;
        int64_t qty, price, total, discount;
        bool cancelled;
    };
    enum class Doc { None, Fiscal, NonFiscal, Reading };
    struct Reduction {
        int crz;
        time_t when;
        int coo;
        int64_t gross, gt;
    };

    Doc doc() const { return doc_; }
    const std::vector<Item>& items() const { return items_; }
    int64_t Subtotal() const;
    int64_t grandTotal() const { return gt_; }
    int coo() const { return coo_; }
    int crz() const { return crz_; }

  private:
    void Line(const std::string& s);
    void Center(const std::string& s);
    void LeftRight(const std::string& l, const std::string& r);
    void Rule(char c = '-');
    void Header(const char* title);
    void OpenFiscal(std::string* note);
    void CloseFiscal(const std::string& oper, std::string* note);
    void Cancel(const char* what, std::string* note);
    void Reading(char t);

    Model model_;
    int status_;
    int errorStatus_;
    FILE* paper_ = nullptr;

    Doc doc_ = Doc::None;
    std::vector<Item> items_;
    int64_t adjust_ = 0; // surcharges minus discounts on the subtotal
    int64_t paid_ = 0;
    bool totalShown_ = false;
    int64_t lastTotal_ = 0;
    bool lastCancelled_ = true;
    char readingType_ = 0;

    int coo_ = 0, crz_ = 0, xCount_ = 0;
    int64_t gt_ = 0, dayGross_ = 0, dayCancel_ = 0, dayDiscount_ = 0, daySurcharge_ = 0;
    std::vector<Reduction> history_;
    time_t clockOffset_ = 0;

    std::string cliche_[3];
    std::string loja_, seq_, cgc_, ie_;
    std::string simbolo_ = "R$";
    std::string moedaSing_ = "REAL", moedaPlur_ = "REAIS";
    std::map<std::string, std::string> rates_;
    std::string promo_;
    std::vector<std::string> buyer_;
    std::string form_;
};

} // namespace ecfemu
