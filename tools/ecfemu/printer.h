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

// Why the printer refuses a command (or, for the warnings, flags one it
// carried out). Each has a status byte of its own: the emulator's own
// convention, the same on both models; the libraries give status bytes no
// meaning.
enum class Reason {
    None,
    NoDocument,    // the command needs a document that is not open
    WrongDocument, // another document is open (a header during a receipt, a reading in a sale)
    InPayment,     // the receipt is being paid: no more items, cancellations or discounts
    Unpaid,        // closing with less paid than the total
    ZDone,         // the day's Z reduction is done: no receipt, no second Z until tomorrow
    TooLarge,      // a discount larger than the item or the subtotal
    NoItem,        // no such item, or it was already cancelled
    Malformed,     // a number the printer cannot read
    OutOfRange,    // a number read that is not allowed (zero quantity, 101%, 31 February)
    UnknownRate,   // a tax-rate code the table does not have
    NothingToPay,  // a payment when nothing is left to pay
    PaperOut,      // condition: no paper
    CoverOpen,     // condition: cover open
    MemoryFull,    // condition: fiscal memory full
    PaperLow,      // condition (carried out, reported by status and sensor): paper near its end
    MemoryLow,     // condition (carried out, reported by status and sensor): memory nearly full
    NotSaved,      // the printer's memory could not be written: the command is not carried out
};

struct ReasonInfo {
    Reason reason;
    int byte;
    const char* name; // a condition's name for --fault and clear; else a short tag
    const char* text;
    bool carriedOut; // the byte only informs: the command was carried out
};
const ReasonInfo& Info(Reason r);
const std::vector<ReasonInfo>& Reasons();

// Conditions the printer can be put in (bits; see --fault).
enum Condition : unsigned {
    kPaperOut = 1,
    kPaperLow = 2,
    kCoverOpen = 4,
    kMemoryFull = 8,
    kMemoryLow = 16,
};
// The bit of a condition name ("paper-out", ...), or 0.
unsigned ConditionByName(const std::string& name);

// The strict reading of a number on the line, in units of 10^-scale: digits,
// at most one decimal comma or point with 1 to `scale` digits after it, no
// sign, no blanks inside; without a separator the text carries `implied`
// decimal digits (as for the tolerant Parse* functions above). False when
// the text is not such a number.
bool ReadFixed(const std::string& text, int scale, int implied, int64_t* out);

// Replaces `path` with `data` so that the file is always whole: the old
// contents or the new. False with a reason.
bool WriteAtomic(const std::string& path, const std::string& data, std::string* err);
// Locks the memory kept in `path` for this process (a lock file beside it);
// the descriptor to keep open, or -1 with a reason (another emulator holds it).
int LockFor(const std::string& path, std::string* err);
// 1 read, 0 no such file, -1 cannot be read (reason in err).
int ReadWhole(const std::string& path, std::string* out, std::string* err);

struct Outcome {
    std::string reply;             // bytes to send back
    std::string report;            // text sent after the reply (fiscal memory, ends in ETX)
    std::string note;              // what the printer made of the command, for the log
    Reason refused = Reason::None; // why the command was refused
    std::string error;             // the refusal for the log
    std::vector<std::string> warnings;
};

class Printer {
  public:
    Printer(Model m, int status, int errorStatus);
    // A printer straight from the factory: no reductions, receipts or totals
    // of earlier days (a new Printer has a short history of three days).
    void Blank();
    void SetPaper(FILE* f) { paper_ = f; }
    // Holds the printed lines instead of writing them to the paper file, for
    // the caller to write once the command stands (TakePaper).
    void set_hold_paper(bool on) { holdPaper_ = on; }
    std::string TakePaper() {
        std::string s;
        s.swap(printed_);
        return s;
    }
    // Lenient: carry out every command as it comes (what a strict printer
    // would refuse is only noted).
    void set_lenient(bool on) { lenient_ = on; }
    // The serial number register 15 answers; each printer has its own.
    void set_serial(const std::string& s) { serial_ = s; }
    const std::string& serial() const { return serial_; }
    void SetCondition(unsigned c, bool on) {
        conditions_ = on ? conditions_ | c : conditions_ & ~c;
    }
    unsigned conditions() const { return conditions_; }

    // The printer's memory as text (open document, items, payments,
    // registers, counters, the day's Z, the clock's offset, loaded tables),
    // and back. Load checks the text whole and changes nothing on failure.
    std::string Save() const;
    bool Load(const std::string& text, std::string* err);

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
    bool paying() const { return doc_ == Doc::Fiscal && totalShown_; }
    // "none", "receipt", "receipt in payment", "non-fiscal", "X reading", "Z reduction"
    std::string DocName() const;
    int64_t lastChange() const { return lastChange_; }
    const std::vector<Item>& items() const { return items_; }
    int64_t Subtotal() const;
    int64_t grandTotal() const { return gt_; }
    int coo() const { return coo_; }
    int crz() const { return crz_; }

  private:
    Reason Check(const Event& ev, std::string* why) const;
    Reason CheckCondition(const std::string& name, const Event& ev) const;
    bool ZDoneToday() const;
    int64_t Total() const { return Subtotal() + adjust_; }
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
    bool holdPaper_ = false;
    std::string printed_; // lines held while holdPaper_
    bool lenient_ = false;
    unsigned conditions_ = 0;

    Doc doc_ = Doc::None;
    std::vector<Item> items_;
    int64_t adjust_ = 0; // surcharges minus discounts on the subtotal
    int64_t paid_ = 0;
    bool totalShown_ = false;
    int64_t lastTotal_ = 0;
    int64_t lastChange_ = 0;
    long zDay_ = 0; // day (YYYYMMDD) of the last Z reduction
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
    std::string serial_;
    std::vector<std::string> buyer_;
    std::string form_;
};

} // namespace ecfemu
