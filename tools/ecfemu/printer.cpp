/*
 * Emulates a fiscal receipt printer. Printer::Execute takes one parsed command event, decides
 * whether to refuse it, then carries it out on the printer's memory and prints its text through
 * Line. It returns a reply of one status byte padded to the command's reply length, plus a note.
 * Refusal has two stages: CheckCondition for the hardware conditions set in conditions_, and Check
 * for what a strict printer rejects; a lenient printer carries out Check's refusals but never a
 * condition's. The open document in doc_ steers every command, and the counters coo_, crz_, gt_
 * and the day totals move only as documents open, close, cancel or reduce. Amounts are fixed-point
 * integers in cents, quantities in thousandths and percentages in hundredths, read by the strict
 * ReadFixed in Check and by the forgiving ParseFixed in Execute.
 */
#include "printer.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <cstring>

namespace ecfemu {

namespace {

// Strips only spaces and tabs, not newlines; a text made only of blanks gives the empty string.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Amounts are held within +-kAmountMax units, and products of amounts are
// taken wide, so that no field content can overflow the printer's sums.
const int64_t kAmountMax = 1000000000000LL;

// Saturates before narrowing, so the int64_t cast never truncates: 2*10^12 becomes 10^12 and
// -5*10^12 becomes -10^12.
int64_t ClampAmount(__int128 v) {
    return v > kAmountMax ? kAmountMax : v < -kAmountMax ? -kAmountMax : int64_t(v);
}

// n / d rounded half away from zero (a negative amount rounds like its
// positive twin), within +-kAmountMax.
int64_t RoundDiv(__int128 n, int64_t d) {
    // Moves n half a divisor away from zero before the truncating division, so n=1500, d=1000
    // gives 2000/1000=2, and n=-1500 gives -2000/1000=-2, while 1499 gives 1999/1000=1. Each shown
    // caller passes a positive d (1000 or 10000).
    return ClampAmount((n >= 0 ? n + d / 2 : n - d / 2) / d);
}

// a * b / d, rounded, within +-kAmountMax.
int64_t MulDiv(int64_t a, int64_t b, int64_t d) {
    // The product is formed in 128 bits, so 10^12 * 10000 does not overflow before the division
    // brings it back into range.
    return RoundDiv(__int128(a) * b, d);
}

// Fixed-point reading of a decimal text into units of 10^-scale; a text
// without a separator carries `implied` decimal digits.
int64_t ParseFixed(const std::string& text, int scale, int implied) {
    // The forgiving reader used while carrying a command out: an optional sign, the last ',' or
    // '.' as decimal separator, and non-digits in the whole part skipped, so "1.234,56" reads as
    // 1234 whole and 56 hundredths.
    std::string s = Trim(text);
    bool neg = !s.empty() && s[0] == '-';
    if (neg || (!s.empty() && s[0] == '+')) s.erase(0, 1);
    // Taking the last separator lets thousands dots in the whole part pass as noise.
    size_t sep = s.find_last_of(",.");
    int64_t v = 0;
    // Once v passes kAmountMax further digits are dropped, so v stays below about 10^13 and the
    // later shifts by at most 10^scale still fit in int64_t before the final clamp.
    for (char c : s.substr(0, sep))
        if (c >= '0' && c <= '9' && v <= kAmountMax) v = v * 10 + (c - '0');
    // With a separator the whole part moves up by all scale digits; without one only by
    // scale-implied. ParseMoney("1250") shifts by 0 and gives 1250 cents, ParseMoney("12,5") gives
    // 1200 plus 50, and ParseQuantity("2") shifts by 3 and gives 2000 thousandths.
    int shift = sep == std::string::npos ? scale - implied : scale;
    for (int i = 0; i < shift; ++i)
        v *= 10;
    if (sep != std::string::npos) {
        int64_t unit = 1;
        for (int i = 0; i < scale; ++i)
            unit *= 10;
        // Fraction digits beyond scale are dropped, not rounded, and the first non-digit ends the
        // fraction.
        for (size_t i = sep + 1; i < s.size() && i <= sep + size_t(scale); ++i) {
            if (s[i] < '0' || s[i] > '9') break;
            unit /= 10;
            v += (s[i] - '0') * unit;
        }
    }
    return ClampAmount(neg ? -v : v);
}

// Always returns exactly w characters: shorter text is padded with spaces, longer text is cut.
std::string Pad(std::string s, size_t w) {
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s.substr(0, w);
}

// Prints the magnitude zero-filled and keeps only the last w characters, so the sign is lost and
// wide values lose their leading digits: ZeroNum(1234567, 6) gives "234567" and ZeroNum(-5, 3)
// gives "005".
std::string ZeroNum(int64_t v, int w) {
    char b[40];
    std::snprintf(b, sizeof b, "%0*lld", w, static_cast<long long>(v < 0 ? -v : v));
    std::string s = b;
    return s.substr(s.size() - size_t(w));
}

// Uses the local time zone; the long form is for printed headers, the short one for memory-report
// rows.
std::string Date(time_t t, bool withTime) {
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    if (withTime)
        std::strftime(b, sizeof b, "%d/%m/%Y %H:%M:%S", &tm);
    else
        std::strftime(b, sizeof b, "%d/%m/%y", &tm);
    return b;
}

// "DDMMYY" to a day number for range tests; -1 when not a date.
long DayKey(const std::string& s) {
    std::string d = Trim(s);
    if (d.size() != 6 || d.find_first_not_of("0123456789") != std::string::npos) return -1;
    int dd = std::atoi(d.substr(0, 2).c_str()), mm = std::atoi(d.substr(2, 2).c_str()),
        yy = std::atoi(d.substr(4, 2).c_str());
    return (2000L + yy) * 10000 + mm * 100 + dd;
}

// Local calendar day of t as a yyyymmdd number, comparable with keys made from DDMMYY text.
long DayKey(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return (1900L + tm.tm_year) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// An empty code, or any other first character, means the value is an amount rather than a
// percentage.
bool IsPercent(const std::string& c) {
    return !c.empty() && (c[0] == '%' || c[0] == 'P' || c[0] == 'p');
}

bool IsZ(const std::string& t) {
    return t == "Z" || t == "z";
}

// Both length bounds are inclusive; with minLen 0 an empty string would pass, which is why callers
// ask for at least 1.
bool AllDigits(const std::string& s, size_t minLen, size_t maxLen) {
    return s.size() >= minLen && s.size() <= maxLen &&
           s.find_first_not_of("0123456789") == std::string::npos;
}

// A date DDMMYY or a time hhmmss as the clock and the fiscal memory take
// them: Malformed unless six digits, OutOfRange unless a real date or time.
Reason CheckDate(const std::string& d) {
    if (!AllDigits(d, 6, 6)) return Reason::Malformed;
    int dd = std::atoi(d.substr(0, 2).c_str()), mm = std::atoi(d.substr(2, 2).c_str()),
        yy = std::atoi(d.substr(4, 2).c_str());
    // February gets 29 days here; the next test rejects the 29th in years whose two digits are not
    // a multiple of 4, counting "00" as leap.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mm < 1 || mm > 12 || dd < 1 || dd > days[mm - 1]) return Reason::OutOfRange;
    if (mm == 2 && dd == 29 && yy % 4 != 0) return Reason::OutOfRange;
    return Reason::None;
}

Reason CheckTime(const std::string& h) {
    if (!AllDigits(h, 6, 6)) return Reason::Malformed;
    int hh = std::atoi(h.substr(0, 2).c_str()), mi = std::atoi(h.substr(2, 2).c_str()),
        ss = std::atoi(h.substr(4, 2).c_str());
    // The digits are known to be non-negative, so only upper bounds are tested: hour up to 23,
    // minute and second up to 59.
    return hh < 24 && mi < 60 && ss < 60 ? Reason::None : Reason::OutOfRange;
}

// Each entry holds the reason, its status byte in the reply, a short name, the refusal text and
// whether a command is still carried out under it. Only the two low-supply warnings carry out, and
// Execute reports them as warnings rather than refusals.
const std::vector<ReasonInfo> kReasons = {
    {Reason::NoDocument, 'A', "no-document", "no document open for this command", false},
    {Reason::WrongDocument, 'B', "wrong-document", "another document is open", false},
    {Reason::InPayment, 'C', "in-payment", "the receipt is in payment", false},
    {Reason::Unpaid, 'D', "unpaid", "closing with part of the total unpaid", false},
    {Reason::ZDone, 'E', "z-done", "the day's Z reduction is done", false},
    {Reason::TooLarge, 'F', "too-large", "discount larger than the item or subtotal", false},
    {Reason::NoItem, 'G', "no-item", "no such item, or already cancelled", false},
    {Reason::Malformed, 'H', "malformed", "malformed number", false},
    {Reason::OutOfRange, 'I', "out-of-range", "number out of range", false},
    {Reason::UnknownRate, 'J', "unknown-rate", "unknown tax-rate code", false},
    {Reason::NothingToPay, 'K', "nothing-to-pay", "nothing left to pay", false},
    {Reason::MemoryFull, 'M', "memory-full", "fiscal memory full", false},
    {Reason::PaperOut, 'P', "paper-out", "out of paper", false},
    {Reason::CoverOpen, 'T', "cover-open", "cover open", false},
    {Reason::NotSaved, 'W', "not-saved", "the printer's memory could not be written", false},
    {Reason::MemoryLow, 'm', "memory-low", "fiscal memory nearly full", true},
    {Reason::PaperLow, 'p', "paper-low", "paper near its end", true},
};

// Conditions in the order their status byte wins when several are on.
const struct {
    // The bit of this condition in the conditions_ mask; ConditionByName maps a reason name to it.
    unsigned bit;
    Reason reason;
} kConditions[] = {{kPaperOut, Reason::PaperOut},
                   {kCoverOpen, Reason::CoverOpen},
                   {kMemoryFull, Reason::MemoryFull},
                   {kPaperLow, Reason::PaperLow},
                   {kMemoryLow, Reason::MemoryLow}};

} // namespace

// Exposes the whole reason table for callers that list or look up reasons.
const std::vector<ReasonInfo>& Reasons() {
    return kReasons;
}

// A linear search of kReasons. Reason::None, or any reason not listed, yields a fixed entry with
// byte 0, empty name and text, and carriedOut set.
const ReasonInfo& Info(Reason r) {
    static const ReasonInfo none{Reason::None, 0, "", "", true};
    for (const auto& i : kReasons)
        if (i.reason == r) return i;
    return none;
}

// Only reasons in kConditions count: "paper-out" gives kPaperOut, while "no-item" is a reason but
// no condition and gives 0.
unsigned ConditionByName(const std::string& name) {
    for (const auto& c : kConditions)
        if (name == Info(c.reason).name) return c.bit;
    return 0;
}

// The strict reader used by Check. The first separator splits the text; the whole part must be 1
// to 18 digits with no sign and any fraction 1 to scale digits. So "12," ",5" "-3" and "1.234,56"
// all fail, and on failure *out is left untouched.
bool ReadFixed(const std::string& text, int scale, int implied, int64_t* out) {
    std::string s = Trim(text);
    size_t sep = s.find_first_of(",.");
    std::string whole = s.substr(0, sep);
    std::string frac = sep == std::string::npos ? "" : s.substr(sep + 1);
    if (!AllDigits(whole, 1, 18)) return false;
    // Because this check caps the fraction at scale digits, the loop below never divides unit
    // below 1.
    if (sep != std::string::npos && !AllDigits(frac, 1, size_t(scale))) return false;
    __int128 v = 0;
    for (char c : whole)
        v = v * 10 + (c - '0');
    // Shifting follows ParseFixed's rule, so text that passes here reads the same there: "12,5"
    // with scale 2 gives 1250, and "5" as a quantity with scale 3 and implied 0 gives 5000.
    int shift = sep == std::string::npos ? scale - implied : scale;
    for (int i = 0; i < shift; ++i)
        v *= 10;
    __int128 unit = 1;
    for (int i = 0; i < scale; ++i)
        unit *= 10;
    for (char c : frac) {
        unit /= 10;
        v += (c - '0') * unit;
    }
    *out = ClampAmount(v);
    return true;
}

// Bare digits are cents: "1250" is 12,50.
int64_t ParseMoney(const std::string& s) {
    return ParseFixed(s, 2, 2);
}
// Bare digits are whole units, so "2" is 2000 thousandths.
int64_t ParseQuantity(const std::string& s) {
    return ParseFixed(s, 3, 0);
}
// Bare digits are hundredths of a percent: "1800" is 18,00%, and "10,00" is 1000.
int64_t ParsePercent(const std::string& s) {
    return ParseFixed(s, 2, 2);
}

// Groups thousands with '.' and uses ',' before two decimals: 123456789 cents gives
// "1.234.567,89", with a dot placed before each digit that has a multiple of three digits after
// it.
std::string FormatMoney(int64_t cents) {
    bool neg = cents < 0;
    // The magnitude is taken as unsigned, and the sign is prepended at the end.
    uint64_t v = neg ? uint64_t(-cents) : uint64_t(cents);
    std::string whole = std::to_string(v / 100);
    std::string grouped;
    for (size_t i = 0; i < whole.size(); ++i) {
        if (i && (whole.size() - i) % 3 == 0) grouped += '.';
        grouped += whole[i];
    }
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02u", unsigned(v % 100));
    return (neg ? "-" : "") + grouped + "," + frac;
}

// status is the reply byte for a command that goes through, and errorStatus the byte for a frame
// that failed to parse or an unknown register.
Printer::Printer(Model m, int status, int errorStatus)
    : model_(m), status_(status), errorStatus_(errorStatus) {
    // A serial number of its own (kept in the state file with the rest of
    // its memory), so that two emulated printers are told apart.
    std::random_device rd;
    char sn[24];
    // Two 24-bit random draws give twelve hex digits after the prefix, fifteen characters that fit
    // the buffer with its terminator.
    std::snprintf(sn, sizeof sn, "EMU%06X%06X", rd() & 0xFFFFFF, rd() & 0xFFFFFF);
    serial_ = sn;
    // A short fiscal history, so that a fiscal memory reading has something
    // to show before the first reduction of the session.
    time_t now = std::time(nullptr);
    // Seeds three reductions dated three, two and one days back: CRZ 1 to 3, COO 7, 14 and 21,
    // gross 12345, 14690 and 17035 cents, and a running grand total of 12345, 27035 and 44070.
    for (int i = 3; i >= 1; --i) {
        ++crz_;
        coo_ += 7;
        int64_t gross = 10000 + 2345 * crz_;
        gt_ += gross;
        history_.push_back({crz_, now - i * 86400, coo_, gross, gt_});
    }
    // The last seeded reduction is yesterday's, so today's Z reduction is still open.
    zDay_ = DayKey(history_.back().when);
    cliche_[0] = "EMULADOR DE IMPRESSORA FISCAL";
    // Rates are stored as text in hundredths of a percent, so "1800" is read by ParsePercent as
    // 18,00%.
    rates_["01"] = "1800";
    rates_["02"] = "0700";
    rates_["03"] = "1200";
    rates_["04"] = "2500";
}

// Zeroes the counters, the totals and the fiscal history; the open document, rates, cliché and
// serial are left as they are. A zDay_ of 0 matches no real day, so a Z reduction is allowed
// again.
void Printer::Blank() {
    coo_ = crz_ = xCount_ = 0;
    gt_ = dayGross_ = dayCancel_ = dayDiscount_ = daySurcharge_ = 0;
    lastTotal_ = lastChange_ = 0;
    history_.clear();
    zDay_ = 0;
}

void Printer::Line(const std::string& s) {
    // With neither an output file nor a hold on paper, printed text is dropped.
    if (!paper_ && !holdPaper_) return;
    std::string t = s;
    // The do-while prints an empty string as one blank line, and longer text wraps onto further
    // lines every kPaperWidth characters.
    do {
        std::string l = t.substr(0, kPaperWidth);
        // While paper is held, lines collect in printed_ instead of going to the file.
        if (holdPaper_)
            printed_ += l + "\n";
        else
            std::fprintf(paper_, "%s\n", l.c_str());
        t = t.size() > size_t(kPaperWidth) ? t.substr(kPaperWidth) : "";
    } while (!t.empty());
    if (!holdPaper_) std::fflush(paper_);
}

void Printer::Center(const std::string& s) {
    std::string t = Trim(s);
    // Text at least as wide as the paper goes out as-is and wraps in Line.
    if (t.size() >= size_t(kPaperWidth)) return Line(t);
    // Centres by left-padding with half of the spare width, rounded down.
    Line(std::string((kPaperWidth - t.size()) / 2, ' ') + t);
}

void Printer::LeftRight(const std::string& l, const std::string& r) {
    // room is the widest left text that still leaves one space before r; when r alone fills the
    // width, room is 0.
    size_t room = kPaperWidth > int(r.size()) + 1 ? kPaperWidth - r.size() - 1 : 0;
    // Left text that does not fit goes on its own line(s), and r follows right-aligned on the next
    // line, cut down to the paper width if needed.
    if (l.size() > room) {
        Line(l);
        Line(std::string(kPaperWidth - std::min<size_t>(r.size(), kPaperWidth), ' ') + r);
    } else {
        Line(l + std::string(kPaperWidth - l.size() - r.size(), ' ') + r);
    }
}

void Printer::Rule(char c) {
    Line(std::string(kPaperWidth, c));
}

// The header prints in a fixed order: blank line, '=' rule, non-blank cliché lines, tax ids, store
// and sequence, rule, date and COO, title, rule. It shows the current coo_, so each caller
// increments coo_ before calling it.
void Printer::Header(const char* title) {
    Line("");
    Rule('=');
    for (const auto& l : cliche_)
        if (!Trim(l).empty()) Center(l);
    if (!Trim(cgc_).empty() || !Trim(ie_).empty())
        Center("CNPJ " + Trim(cgc_) + "  IE " + Trim(ie_));
    if (!Trim(loja_).empty()) Center("LOJA " + Trim(loja_) + "  SEQ " + Trim(seq_));
    Rule();
    LeftRight(Date(Now(), true), "COO:" + ZeroNum(coo_, 6));
    Center(title);
    Rule();
}

// Sums the net of each item not cancelled. Subtotal adjustments in adjust_ are left out, and
// callers add them when they need the receipt total.
int64_t Printer::Subtotal() const {
    int64_t s = 0;
    for (const auto& it : items_)
        if (!it.cancelled) s += it.total - it.discount;
    return s;
}

// Names the open document for refusal texts such as "a receipt in payment is open".
std::string Printer::DocName() const {
    switch (doc_) {
    case Doc::None:
        return "none";
    case Doc::Fiscal:
        return totalShown_ ? "receipt in payment" : "receipt";
    case Doc::NonFiscal:
        return "non-fiscal";
    case Doc::Reading:
        return IsZ(std::string(1, readingType_)) ? "Z reduction" : "X reading";
    }
    return "?";
}

bool Printer::ZDoneToday() const {
    // Compares the day of the last Z reduction with the emulated printer's current day.
    return zDay_ == DayKey(Now());
}

void Printer::OpenFiscal(std::string* note) {
    // Every document takes a new COO.
    ++coo_;
    // Once another document has opened, the last closed receipt can no longer be cancelled; Cancel
    // relies on this flag to keep coo_-1 pointing at that receipt.
    lastCancelled_ = true;
    doc_ = Doc::Fiscal;
    items_.clear();
    adjust_ = paid_ = 0;
    totalShown_ = false;
    Header("CUPOM FISCAL");
    // Buyer lines stored before the receipt existed are printed under its header, then dropped so
    // the next receipt starts clean.
    for (const auto& b : buyer_)
        Line(b);
    buyer_.clear();
    *note = "receipt " + std::to_string(coo_) + " opened";
}

void Printer::CloseFiscal(const std::string& oper, std::string* note) {
    int64_t total = Subtotal() + adjust_;
    // TOTAL is printed here only when no payment has printed it already.
    if (!totalShown_) LeftRight("TOTAL " + simbolo_, FormatMoney(total));
    lastChange_ = paid_ > total ? paid_ - total : 0;
    if (paid_ > total)
        LeftRight("TROCO", FormatMoney(lastChange_));
    else if (paid_ < total)
        *note = "closed with " + FormatMoney(total - paid_) + " unpaid; ";
    if (!promo_.empty()) {
        Rule();
        Line(promo_);
    }
    Rule();
    if (!Trim(oper).empty()) Line("OPERADOR: " + Trim(oper));
    Center("FIM DO CUPOM FISCAL");
    Rule('=');
    // The closed total feeds the grand total and the day's net sales. Example: items 10,00 and
    // 5,00 with the second cancelled, a 1,00 discount on the first and a 0,50 subtotal discount
    // give a total of 8,50. dayGross_ gains 8,50, dayCancel_ gains 5,00 and dayDiscount_ gains
    // 1,50.
    gt_ += total;
    dayGross_ += total;
    for (const auto& it : items_) {
        if (it.cancelled) dayCancel_ += it.total;
        dayDiscount_ += it.discount;
    }
    // A negative adjustment counts as a discount and a positive one as a surcharge.
    if (adjust_ < 0)
        dayDiscount_ -= adjust_;
    else
        daySurcharge_ += adjust_;
    // Kept so that the last receipt can still be cancelled, or read through register 01, after it
    // is closed.
    lastTotal_ = total;
    lastCancelled_ = false;
    doc_ = Doc::None;
    *note += "receipt " + std::to_string(coo_) + " closed, total " + FormatMoney(total);
    if (lastChange_ > 0) *note += ", change " + FormatMoney(lastChange_);
}

void Printer::Cancel(const char* what, std::string* note) {
    // An open receipt is cancelled at its running total. gt_ and dayGross_ are untouched because
    // they only grow at close.
    if (doc_ == Doc::Fiscal) {
        int64_t total = Subtotal() + adjust_;
        LeftRight(what, "-" + FormatMoney(total));
        Rule('=');
        dayCancel_ += total;
        doc_ = Doc::None;
        lastCancelled_ = true;
        *note = "open receipt " + std::to_string(coo_) + " cancelled";
    } else if (!lastCancelled_) {
        ++coo_;
        Header(what);
        LeftRight("COO DO CUPOM CANCELADO", ZeroNum(coo_ - 1, 6));
        LeftRight("VALOR", "-" + FormatMoney(lastTotal_));
        Rule('=');
        dayCancel_ += lastTotal_;
        lastCancelled_ = true;
        *note = "last receipt cancelled";
    } else {
        *note = "nothing to cancel";
    }
}

// Builds the X or Z report from the day totals without changing them; FinalizaXZ finishes the
// reading and does any counting.
void Printer::Reading(char t) {
    bool z = t == 'Z' || t == 'z';
    ++coo_;
    lastCancelled_ = true;
    Header(z ? "REDUCAO Z" : "LEITURA X");
    // A Z report shows the CRZ it is about to take, crz_+1, while crz_ only moves in FinalizaXZ.
    LeftRight("CONTADOR DE REDUCOES Z", ZeroNum(crz_ + (z ? 1 : 0), 4));
    // Gross day sales are rebuilt as net sales plus cancellations plus discounts.
    LeftRight("VENDA BRUTA DIARIA", FormatMoney(dayGross_ + dayCancel_ + dayDiscount_));
    LeftRight("CANCELAMENTOS", FormatMoney(dayCancel_));
    LeftRight("DESCONTOS", FormatMoney(dayDiscount_));
    LeftRight("ACRESCIMOS", FormatMoney(daySurcharge_));
    LeftRight("VENDA LIQUIDA", FormatMoney(dayGross_));
    LeftRight("GRANDE TOTAL", FormatMoney(gt_));
    for (const auto& r : rates_)
        LeftRight("ALIQUOTA " + r.first, FormatMoney(ParsePercent(r.second)) + "%");
}

bool Printer::Register(const std::string& sel, std::string* out) const {
    // Registers are numbered: " 3" (a right-aligned field) and "03" agree.
    std::string s = Trim(sel);
    // A single digit gains a leading zero, so " 3", "3" and "03" all select register 03.
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '9') s = "0" + s;
    std::string v;
    // Numeric registers are zero-filled to kRegisterWidth, keeping only their last digits if
    // wider.
    auto num = [&](int64_t n) { v = ZeroNum(n, kRegisterWidth); };
    if (s == "01")
        num(doc_ == Doc::Fiscal ? Subtotal() + adjust_ : lastTotal_);
    else if (s == "02")
        num(gt_);
    else if (s == "03")
        num(coo_);
    else if (s == "04")
        num(crz_);
    else if (s == "05")
        num(dayGross_);
    else if (s == "06")
        num(dayCancel_);
    else if (s == "07")
        num(dayDiscount_);
    else if (s == "08")
        num(daySurcharge_);
    else if (s == "09") {
        time_t t = Now();
        struct tm tm;
        localtime_r(&t, &tm);
        char b[16];
        // Gives twelve characters, ddmmyyhhmmss, padded or cut to the register width below.
        std::strftime(b, sizeof b, "%d%m%y%H%M%S", &tm);
        v = b;
    } else if (s == "10") {
        // One four-digit field per loaded rate, in the map's iteration order; Pad cuts the result
        // to the register width.
        for (const auto& r : rates_)
            v += ZeroNum(ParsePercent(r.second), 4);
    } else if (s == "11") {
        num(doc_ == Doc::Fiscal ? int64_t(items_.size()) : 0);
    } else if (s == "12")
        num(xCount_);
    else if (s == "13")
        num(int(doc_));
    else if (s == "14")
        num(lastChange_);
    else if (s == "15")
        v = serial_;
    else
        return false;
    *out = Pad(v, kRegisterWidth);
    return true;
}

std::string Printer::MemoryReport(char tipo, const std::string& from, const std::string& to) const {
    // Types 0 and 2 select by date, and all others select by reduction number.
    bool byDate = tipo == '0' || tipo == '2';
    std::string r;
    auto line = [&](const std::string& s) { r += s + "\n"; };
    line("LEITURA DA MEMORIA FISCAL");
    for (const auto& l : cliche_)
        if (!Trim(l).empty()) line(Trim(l));
    line(byDate ? "PERIODO " + Trim(from) + " A " + Trim(to)
                : "REDUCOES " + Trim(from) + " A " + Trim(to));
    // Columns fit the paper's 48 characters.
    const char* row = "%-4s %-8s %-6s %12s %13s";
    char b[120];
    std::snprintf(b, sizeof b, row, "CRZ", "DATA", "COO", "VENDA BRUTA", "GRANDE TOTAL");
    line(b);
    // Bounds are inclusive. A date that is not six digits gives -1, and a non-numeric CRZ gives 0
    // through atol, which changes which reductions fall in range.
    long lo = byDate ? DayKey(from) : std::atol(Trim(from).c_str());
    long hi = byDate ? DayKey(to) : std::atol(Trim(to).c_str());
    int n = 0;
    int64_t sum = 0;
    for (const auto& z : history_) {
        // DayKey of the reduction's time has the same yyyymmdd form as the bounds read from text.
        long k = byDate ? DayKey(z.when) : z.crz;
        if (k < lo || k > hi) continue;
        std::snprintf(b, sizeof b, row, ZeroNum(z.crz, 4).c_str(), Date(z.when, false).c_str(),
                      ZeroNum(z.coo, 6).c_str(), FormatMoney(z.gross).c_str(),
                      FormatMoney(z.gt).c_str());
        line(b);
        ++n;
        // The closing total sums the gross of the listed reductions only.
        sum += z.gross;
    }
    if (n == 0) line("NENHUMA REDUCAO NO PERIODO");
    line("REDUCOES: " + std::to_string(n) + "  TOTAL: " + FormatMoney(sum));
    line("FIM DA LEITURA");
    return r;
}

Outcome Printer::Execute(const Event& ev) {
    Outcome o;
    const CommandDef& cmd = *ev.cmd;
    // Every reply begins with one status byte followed by spaces up to the command's reply length.
    auto status = [&](int s) {
        o.reply.assign(1, char(s));
        if (cmd.reply > 1) o.reply.append(size_t(cmd.reply - 1), ' ');
    };
    // A frame that failed to parse is answered with the error status alone, with no reason byte
    // and no change of state.
    if (!ev.errors.empty()) {
        status(errorStatus_);
        o.note = "refused: " + ev.errors.front();
        return o;
    }
    const std::string name = cmd.name;
    // A condition stops a command even on a lenient printer.
    std::string why;
    Reason r = CheckCondition(name, ev);
    const bool condition = r != Reason::None;
    if (condition)
        why = Info(r).text;
    else
        r = Check(ev, &why);
    std::string lenientNote;
    // Conditions refuse even on a lenient printer; Check's reasons refuse only on a strict one.
    if (r != Reason::None && (!lenient_ || condition)) {
        const ReasonInfo& info = Info(r);
        status(info.byte);
        o.refused = r;
        o.error = "refused with " + ByteName(info.byte) + " (" + info.name + "): " + why;
        o.note = "refused: " + why;
        return o;
    }
    // A lenient printer carries the command out and keeps why a strict one would have refused it,
    // placed before the note at the end.
    if (r != Reason::None) lenientNote = "lenient: a strict printer refuses this (" + why + ")";
    status(status_);
    // These are raw field values; most branches trim them where they use them.
    auto v = [&](const char* f) { return ev.Value(f); };

    if (name == "ImprimeCabecalho") {
        if (doc_ == Doc::Fiscal)
            o.note = "receipt already open";
        else
            OpenFiscal(&o.note);
    } else if (name == "VendaItem") {
        // A sale with no receipt open opens one first, taking a new COO and printing the header.
        if (doc_ != Doc::Fiscal) OpenFiscal(&o.note);
        Item it{int(items_.size()) + 1,
                v("codigo"),
                v("descr"),
                v("st"),
                v("un"),
                ParseQuantity(v("qtd")),
                ParseMoney(v("preco")),
                0,
                0,
                false};
        // Quantity in thousandths times price in cents, divided by 1000 and rounded: 1,500 units
        // at 3,99 is 1500*399/1000 = 598.5, printed as 5,99.
        it.total = RoundDiv(__int128(it.qty) * it.price, 1000);
        items_.push_back(it);
        Line(ZeroNum(it.n, 3) + " " + Trim(it.codigo) + " " + Trim(it.descr));
        // A fractional quantity is shown with two decimals by dropping the last thousandth (1500
        // shows as "1,50"); a whole one shows as an integer (2000 shows as "2").
        std::string q = FormatMoney(it.qty / 10);
        if (it.qty % 1000 == 0) q = std::to_string(it.qty / 1000);
        LeftRight("    " + q + " " + Trim(it.un) + " x " + FormatMoney(it.price) + "  " +
                      Trim(it.st),
                  FormatMoney(it.total));
        if (!o.note.empty()) o.note += "; ";
        o.note += "item " + std::to_string(it.n) + " " + FormatMoney(it.total);
    } else if (name == "CancelaItem") {
        int n = std::atoi(Trim(v("trans")).c_str());
        // Item numbers count from 1 in the order sold, and a cancelled item keeps its place and
        // number.
        if (doc_ != Doc::Fiscal || n < 1 || n > int(items_.size()) || items_[n - 1].cancelled) {
            o.note = "no item " + Trim(v("trans")) + " to cancel";
        } else {
            Item& it = items_[n - 1];
            // The item stays in items_ flagged, so Subtotal drops it now and CloseFiscal counts it
            // as a cancellation later.
            it.cancelled = true;
            LeftRight("CANCELAMENTO ITEM " + ZeroNum(n, 3) + " " + Trim(it.descr),
                      "-" + FormatMoney(it.total - it.discount));
            o.note = "item " + std::to_string(n) + " cancelled";
        }
    } else if (name == "DescontoItem") {
        Item* last = nullptr;
        // The discount goes to the last item not cancelled.
        for (auto& it : items_)
            if (!it.cancelled) last = &it;
        if (doc_ != Doc::Fiscal || !last) {
            o.note = "no item to discount";
        } else {
            // A percentage applies to the item's gross total: 10,00% of 599 cents is
            // 599*1000/10000 = 59.9, rounded to 60.
            int64_t d = IsPercent(v("c")) ? MulDiv(last->total, ParsePercent(v("valor")), 10000)
                                          : ParseMoney(v("valor"));
            last->discount += d;
            LeftRight(Trim(v("descr")).empty() ? "DESCONTO ITEM " + ZeroNum(last->n, 3)
                                               : Trim(v("descr")) + " ITEM " + ZeroNum(last->n, 3),
                      "-" + FormatMoney(d));
            o.note = "discount " + FormatMoney(d) + " on item " + std::to_string(last->n);
        }
    } else if (name == "AcrescSubTotal" || name == "DescSubTotal") {
        bool plus = name == "AcrescSubTotal";
        if (doc_ != Doc::Fiscal) {
            o.note = "no open receipt";
        } else {
            // The base includes earlier subtotal adjustments, so a second percentage applies to
            // the already adjusted total.
            int64_t base = Subtotal() + adjust_;
            int64_t a = IsPercent(v("c")) ? MulDiv(base, ParsePercent(v("valor")), 10000)
                                          : ParseMoney(v("valor"));
            LeftRight("SUBTOTAL", FormatMoney(base));
            std::string d = Trim(v("descr"));
            LeftRight(d.empty() ? (plus ? "ACRESCIMO" : "DESCONTO") : d,
                      (plus ? "+" : "-") + FormatMoney(a));
            // adjust_ is signed: surcharges add, discounts subtract.
            adjust_ += plus ? a : -a;
            o.note = std::string(plus ? "surcharge " : "discount ") + FormatMoney(a);
        }
    } else if (name == "Pagamento") {
        if (doc_ != Doc::Fiscal) {
            o.note = "no open receipt";
        } else {
            // The first payment prints TOTAL and puts the receipt in payment; from then on Check
            // refuses new items and adjustments.
            if (!totalShown_) {
                LeftRight("TOTAL " + simbolo_, FormatMoney(Subtotal() + adjust_));
                totalShown_ = true;
            }
            int64_t a = ParseMoney(v("valor"));
            // Payments add up, and any excess becomes change when the receipt closes.
            paid_ += a;
            LeftRight(Trim(v("descr")).empty() ? "PAGAMENTO" : Trim(v("descr")), FormatMoney(a));
            o.note = "payment " + FormatMoney(a);
        }
    } else if (name == "FechaCupom" && doc_ == Doc::NonFiscal) {
        // ecfif32 has no command of its own to end a non-fiscal document.
        Rule('=');
        // This branch must stay before the FechaCupom branch below, which would otherwise answer
        // "no open receipt" for a non-fiscal document.
        doc_ = Doc::None;
        o.note = "non-fiscal document closed";
    } else if (name == "FinalizaVenda" || name == "FechaCupom") {
        if (doc_ != Doc::Fiscal)
            o.note = "no open receipt";
        else
            CloseFiscal(v("oper"), &o.note);
    } else if (name == "CancelaVenda") {
        Cancel("VENDA CANCELADA", &o.note);
    } else if (name == "CancelaCupom") {
        Cancel("CUPOM CANCELADO", &o.note);
    } else if (name == "IniciaCupomNFiscal" ||
               (name == "ImprimeLinhaNFiscal" && doc_ == Doc::None)) {
        // Text sent with nothing open opens a non-fiscal document first, which takes its own COO
        // like a receipt.
        ++coo_;
        lastCancelled_ = true;
        doc_ = Doc::NonFiscal;
        Header("COMPROVANTE NAO FISCAL");
        o.note = "non-fiscal document opened";
        if (name == "ImprimeLinhaNFiscal") {
            Line(Trim(v("texto")));
            o.note += "; text printed";
        }
    } else if (name == "ImprimeLinhaNFiscal") {
        // Reached when a non-fiscal document is open, or when a lenient printer prints text into
        // another document.
        Line(Trim(v("texto")));
        o.note = "text printed";
    } else if (name == "FimCupomNFiscal") {
        if (doc_ == Doc::NonFiscal) {
            Rule('=');
            doc_ = Doc::None;
            o.note = "non-fiscal document closed";
        } else {
            o.note = "no non-fiscal document open";
        }
    } else if (name == "IniciaXZ") {
        // An empty type becomes 0, which is treated as an X reading.
        char t = v("t").empty() ? 0 : v("t")[0];
        // Kept so that FinalizaXZ knows whether it closes a Z reduction or an X reading.
        readingType_ = t;
        doc_ = Doc::Reading;
        Reading(t);
        o.note = (t == 'Z' || t == 'z') ? "Z reduction started" : "X reading started";
    } else if (name == "FinalizaXZ") {
        if (doc_ != Doc::Reading) {
            o.note = "no reading in progress";
        } else {
            Rule();
            if (!Trim(v("oper")).empty()) Line("OPERADOR: " + Trim(v("oper")));
            Rule('=');
            if (readingType_ == 'Z' || readingType_ == 'z') {
                // A Z reduction counts itself, marks today as reduced and records the day's net
                // sales with the grand total in the history. It then zeroes the day totals; gt_
                // keeps running.
                ++crz_;
                zDay_ = DayKey(Now());
                history_.push_back({crz_, Now(), coo_, dayGross_, gt_});
                dayGross_ = dayCancel_ = dayDiscount_ = daySurcharge_ = 0;
                o.note = "Z reduction " + std::to_string(crz_) + " done";
            } else {
                // An X reading only counts itself and leaves all totals as they were.
                ++xCount_;
                o.note = "X reading done";
            }
            doc_ = Doc::None;
        }
    } else if (name == "CarregaTabAliq") {
        // The rate is keyed by the code text as given, after trimming, and VendaItem looks it up
        // by a two-digit key.
        rates_[Trim(v("aliq"))] = Trim(v("valor"));
        o.note =
            "tax rate " + Trim(v("aliq")) + " = " + FormatMoney(ParsePercent(v("valor"))) + "%";
    } else if (name == "NomeMoeda") {
        moedaSing_ = Trim(v("singular"));
        moedaPlur_ = Trim(v("plural"));
        o.note = "currency " + moedaSing_ + "/" + moedaPlur_;
    } else if (name == "SimboloMoeda") {
        simbolo_ = Trim(v("simbmoeda"));
        o.note = "currency symbol " + simbolo_;
    } else if (name == "CarregaCliche") {
        // Cliché fields are kept untrimmed; Header trims them when printing.
        cliche_[0] = v("linha1");
        cliche_[1] = v("linha2");
        cliche_[2] = v("linha3");
        loja_ = v("loja");
        seq_ = v("seq");
        cgc_ = v("cgc");
        ie_ = v("ie");
        o.note = "receipt header loaded";
    } else if (name == "LeituraMemFiscal") {
        char t = v("tipo").empty() ? 0 : v("tipo")[0];
        // fiskal32 names its fields by reading mode, redin and redfin for reductions or datain and
        // dataf for dates, while ecfif32 uses inicio and fim for both.
        std::string from = model_ == Model::Fiskal32
                               ? (t == '1' || t == '3' ? v("redin") : v("datain"))
                               : v("inicio");
        std::string to = model_ == Model::Fiskal32
                             ? (t == '1' || t == '3' ? v("redfin") : v("dataf"))
                             : v("fim");
        // DayKey is negative when datain is not six digits.
        if (model_ == Model::Fiskal32 && t != '1' && t != '3' && DayKey(from) < 0) {
            // A reading by reduction numbers when no dates were given.
            t = '1';
            from = v("redin");
            to = v("redfin");
        }
        std::string rep = MemoryReport(t, from, to);
        // On ecfif32, types 2 and 3 send the report back to the caller ending in ETX instead of
        // printing it.
        if (model_ == Model::Ecfif32 && (t == '2' || t == '3')) {
            o.report = rep + std::string(1, ETX);
            o.note = "fiscal memory report sent";
        } else {
            Line("");
            Rule('=');
            size_t p = 0;
            // MemoryReport ends every line with a newline, so find never returns npos here and p
            // stops exactly at the end.
            while (p < rep.size()) {
                size_t e = rep.find('\n', p);
                Line(rep.substr(p, e - p));
                p = e + 1;
            }
            Rule('=');
            o.note = "fiscal memory report printed";
        }
    } else if (name == "MensagemPromocional") {
        promo_ = Trim(v("texto"));
        o.note = "promotional message set";
    } else if (name == "ProgramaRelogio") {
        std::string t = v("tipo");
        std::string d = Trim(v("data")), h = Trim(v("hora"));
        // Sets the clock only in mode 0 on ecfif32, or in any mode on fiskal32, and only with a
        // six-digit date and a six-character time.
        if ((t == "0" || model_ == Model::Fiskal32) && DayKey(d) > 0 && h.size() == 6) {
            struct tm tm {};
            tm.tm_mday = std::atoi(d.substr(0, 2).c_str());
            tm.tm_mon = std::atoi(d.substr(2, 2).c_str()) - 1;
            // Two-digit years are taken as 2000 onward, since tm_year counts from 1900.
            tm.tm_year = 100 + std::atoi(d.substr(4, 2).c_str());
            tm.tm_hour = std::atoi(h.substr(0, 2).c_str());
            tm.tm_min = std::atoi(h.substr(2, 2).c_str());
            tm.tm_sec = std::atoi(h.substr(4, 2).c_str());
            // -1 lets mktime decide whether daylight saving applies to the requested local time.
            tm.tm_isdst = -1;
            // Only the difference from the host clock is kept in clockOffset_.
            clockOffset_ = std::mktime(&tm) - std::time(nullptr);
            o.note = "clock set to " + Date(Now(), true);
        } else {
            o.note = "clock mode " + Printable(t);
        }
    } else if (name == "AbreGaveta") {
        o.note = "cash drawer opened";
    } else if (name == "AvancoLinha") {
        int n = std::atoi(v("linhas").c_str());
        // At most 99 lines are fed, and a negative count feeds none.
        for (int i = 0; i < n && i < 99; ++i)
            Line("");
        o.note = "fed " + std::to_string(std::max(n, 0)) + " lines";
    } else if (name == "AutenticaDocumento") {
        Line("AUTENTICACAO " + Date(Now(), true) + " COO " + ZeroNum(coo_, 6) + " " +
             Trim(v("linha")));
        o.note = "document authenticated";
    } else if (name == "IdentificaComprador") {
        // Each call replaces the stored buyer lines rather than adding to them.
        buyer_ = {"CONSUMIDOR: " + Trim(v("nome")), "CPF/CNPJ: " + Trim(v("cpfcgc"))};
        for (const char* l : {"linha1", "linha2"})
            if (!Trim(v(l)).empty()) buyer_.push_back(Trim(v(l)));
        // With a receipt open the lines print at once; otherwise they wait for the next receipt,
        // and OpenFiscal prints them under its header.
        if (doc_ == Doc::Fiscal) {
            for (const auto& b : buyer_)
                Line(b);
            buyer_.clear();
        }
        o.note = "buyer identified";
    } else if (name == "IdentificaCompradorNF") {
        // This text is only stored; it prints when OpenFiscal next opens a receipt.
        buyer_ = {Trim(v("texto"))};
        o.note = "buyer identified";
    } else if (name == "ImprimeCheque") {
        Line("");
        Rule('.');
        Line("CHEQUE");
        // The raw value is shown beside the currency sign, and the parsed amount in words line
        // below.
        LeftRight("", "R$ " + Trim(v("valor")));
        Line("PAGUE POR ESTE CHEQUE A QUANTIA DE " + FormatMoney(ParseMoney(v("valor"))));
        Line("A " + Trim(v("favorecido")));
        std::string d = v("datacheque");
        Line(Trim(v("cidade")) + ", " +
             (d.size() == 6 ? d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + d.substr(4, 2) : d));
        Rule('.');
        o.note = "cheque printed";
    } else if (name == "ConfiguraCamposNF") {
        form_ = v("texto");
        o.note = "form loaded (" + std::to_string(form_.size()) + " bytes of text)";
    } else if (name == "StatusImpressora") {
        o.note = "status";
    } else if (name == "LeRegistradores") {
        std::string regs;
        if (Register(v("regist"), &regs)) {
            // The register text follows the success byte directly instead of space padding, and
            // the final resize cuts or pads it to the reply length.
            o.reply = std::string(1, char(status_)) + regs;
            o.note = "register " + Printable(v("regist"));
        } else {
            status(errorStatus_);
            o.note = "no register " + Printable(v("regist"));
        }
    } else {
        o.note = "accepted";
    }
    // Every reply, including register answers, ends up exactly cmd.reply bytes long.
    o.reply.resize(size_t(cmd.reply), ' ');
    if (!lenientNote.empty()) o.note = lenientNote + "; " + o.note;
    // The conditions that let a command through do not change its answer: the
    // command was carried out, and a caller that took any other byte for a
    // refusal would do it twice. The status and sensor commands report them.
    if (name != "LeRegistradores") {
        bool report = name == "StatusImpressora" || name == "LeituraSensor";
        for (const auto& c : kConditions) {
            // Only the status and sensor commands report a condition in their byte, and the first
            // set condition in kConditions order wins, so paper out outranks a low-memory warning.
            if (!report || !(conditions_ & c.bit)) continue;
            o.reply[0] = char(Info(c.reason).byte);
            break;
        }
        // Every command except the register read is warned of low paper or low memory that it went
        // through despite.
        for (const auto& c : kConditions)
            if ((conditions_ & c.bit) && Info(c.reason).carriedOut)
                o.warnings.push_back(Info(c.reason).text);
    }
    return o;
}

Reason Printer::CheckCondition(const std::string& name, const Event& ev) const {
    // Status queries, register reads, the sensor and the cash drawer are always answered, so a
    // caller can see a condition and open the drawer while it lasts.
    if (!conditions_ || name == "StatusImpressora" || name == "LeRegistradores" ||
        name == "LeituraSensor" || name == "AbreGaveta")
        return Reason::None;
    // Paper out wins over cover open, and both win over full memory; the low-supply conditions
    // never refuse here.
    if (conditions_ & kPaperOut) return Reason::PaperOut;
    if (conditions_ & kCoverOpen) return Reason::CoverOpen;
    // A full fiscal memory takes no new receipt, Z reduction or tax rate.
    if ((conditions_ & kMemoryFull) &&
        (name == "ImprimeCabecalho" || (name == "VendaItem" && doc_ != Doc::Fiscal) ||
         name == "CarregaTabAliq" || (name == "IniciaXZ" && IsZ(ev.Value("t")))))
        return Reason::MemoryFull;
    return Reason::None;
}

// What a strict printer refuses, and why; Reason::None to carry it out.
Reason Printer::Check(const Event& ev, std::string* why) const {
    const std::string name = ev.cmd->name;
    const bool ecfif = model_ == Model::Ecfif32;
    // Trimmed values for digit tests; ReadFixed gets the raw text and trims it itself.
    auto v = [&](const char* f) { return Trim(ev.Value(f)); };
    auto fail = [&](Reason r, const std::string& text) {
        *why = text;
        return r;
    };
    auto docOpen = [&] { return fail(Reason::WrongDocument, "a " + DocName() + " is open"); };
    auto badNumber = [&](const char* f, const char* what) {
        return fail(Reason::Malformed,
                    std::string(f) + " \"" + Printable(ev.Value(f)) + "\" is not " + what);
    };
    // Amounts in cents, quantities in thousandths, percentages in hundredths.
    auto money = [&](const char* f, int64_t* out) {
        return ReadFixed(ev.Value(f), 2, 2, out) ? Reason::None : badNumber(f, "an amount");
    };
    auto percent = [&](const char* f, int64_t* out) {
        if (!ReadFixed(ev.Value(f), 2, 2, out)) return badNumber(f, "a percentage");
        // 10000 hundredths is 100,00%, the highest percentage accepted.
        if (*out > 10000) return fail(Reason::OutOfRange, std::string(f) + " above 100%");
        return Reason::None;
    };
    auto date = [&](const char* f) {
        Reason r = CheckDate(v(f));
        if (r == Reason::Malformed) return badNumber(f, "a date DDMMYY");
        if (r != Reason::None) return fail(r, std::string(f) + " \"" + v(f) + "\" is no date");
        return r;
    };
    auto number = [&](const char* f, size_t maxLen) {
        return AllDigits(v(f), 1, maxLen) ? Reason::None : badNumber(f, "a number");
    };
    // The fields of a frame are checked in their order on the line.
    Reason r = Reason::None;
    int64_t a = 0;

    if (name == "ImprimeCabecalho") {
        if (doc_ != Doc::None) return docOpen();
        if (ZDoneToday()) return fail(Reason::ZDone, "the day's Z reduction is done");
    } else if (name == "VendaItem") {
        // A sale may come with no document open, since it opens a receipt; after today's Z
        // reduction it is refused only when it would open one.
        if (doc_ == Doc::NonFiscal || doc_ == Doc::Reading) return docOpen();
        if (paying()) return fail(Reason::InPayment, "the receipt is in payment: no more items");
        if (doc_ == Doc::None && ZDoneToday())
            return fail(Reason::ZDone, "the day's Z reduction is done");
        if (!ReadFixed(ev.Value("qtd"), 3, 0, &a)) return badNumber("qtd", "a quantity");
        // ReadFixed takes no sign, so zero is the only non-positive quantity that can reach here.
        if (a == 0) return fail(Reason::OutOfRange, "quantity zero");
        if ((r = money("preco", &a)) != Reason::None) return r;
        std::string st = v("st");
        std::string key;
        if (st.size() == 2 && (st[0] == 'T' || st[0] == 't') && st[1] >= '1' && st[1] <= '9')
            key = std::string("0") + st[1];
        else if (AllDigits(st, 2, 2))
            key = st;
        bool exempt = st.size() == 2 && std::strchr("FINfin", st[0]) != nullptr;
        if (!exempt && (key.empty() || !rates_.count(key)))
            return fail(Reason::UnknownRate, "tax-rate code \"" + Printable(st) + "\" not loaded");
    } else if (name == "CancelaItem" || name == "DescontoItem" || name == "AcrescSubTotal" ||
               name == "DescSubTotal") {
        // Item cancels, discounts and subtotal adjustments need an open receipt that is not yet in
        // payment.
        if (doc_ != Doc::Fiscal) return fail(Reason::NoDocument, "no receipt open");
        if (paying()) return fail(Reason::InPayment, "the receipt is in payment");
        if (name == "CancelaItem") {
            if ((r = number("trans", 3)) != Reason::None) return r;
            size_t n = size_t(std::atoi(v("trans").c_str()));
            // n comes from at most three digits, so the size_t conversion never sees a negative
            // value.
            if (n < 1 || n > items_.size()) return fail(Reason::NoItem, "no item " + v("trans"));
            if (items_[n - 1].cancelled)
                return fail(Reason::NoItem, "item " + v("trans") + " already cancelled");
            return Reason::None;
        }
        const bool pct = IsPercent(ev.Value("c"));
        if ((r = pct ? percent("valor", &a) : money("valor", &a)) != Reason::None) return r;
        if (name == "DescontoItem") {
            const Item* last = nullptr;
            for (const auto& it : items_)
                if (!it.cancelled) last = &it;
            if (!last) return fail(Reason::NoItem, "no item to discount");
            // The discount may not exceed what is left of the item: a 100,00% discount on a 5,99
            // item is 5,99 and passes, but a second one then finds nothing left.
            int64_t d = pct ? MulDiv(last->total, a, 10000) : a;
            if (d > last->total - last->discount)
                return fail(Reason::TooLarge, "discount " + FormatMoney(d) + " on an item of " +
                                                  FormatMoney(last->total - last->discount));
        } else if (name == "DescSubTotal") {
            // Only a subtotal discount is capped; a surcharge is limited only by the 100% bound on
            // percentages.
            int64_t d = pct ? MulDiv(Total(), a, 10000) : a;
            if (d > Total())
                return fail(Reason::TooLarge, "discount " + FormatMoney(d) + " on a subtotal of " +
                                                  FormatMoney(Total()));
        }
    } else if (name == "Pagamento") {
        if (doc_ != Doc::Fiscal)
            return doc_ == Doc::None ? fail(Reason::NoDocument, "no receipt open") : docOpen();
        // A receipt already fully paid refuses further payments before their amount is read.
        if (Total() - paid_ <= 0) return fail(Reason::NothingToPay, "nothing left to pay");
        if ((r = money("valor", &a)) != Reason::None) return r;
        if (a == 0) return fail(Reason::OutOfRange, "payment of zero");
    } else if (name == "FinalizaVenda" || name == "FechaCupom") {
        // On ecfif32 the close commands are also accepted with a non-fiscal document open; in
        // Execute, FechaCupom ends it.
        if (ecfif && doc_ == Doc::NonFiscal) return Reason::None;
        if (doc_ == Doc::None) return fail(Reason::NoDocument, "no receipt open");
        if (doc_ != Doc::Fiscal) return docOpen();
        // A strict printer refuses to close until the payments cover the total.
        if (paid_ < Total())
            return fail(Reason::Unpaid,
                        FormatMoney(Total() - paid_) + " of " + FormatMoney(Total()) + " unpaid");
    } else if (name == "CancelaVenda" || name == "CancelaCupom") {
        if (doc_ == Doc::NonFiscal || doc_ == Doc::Reading) return docOpen();
        // With nothing open, only a closed receipt not yet followed by another document can be
        // cancelled.
        if (doc_ == Doc::None && lastCancelled_)
            return fail(Reason::NoDocument, "no receipt to cancel");
    } else if (name == "ImprimeLinhaNFiscal" || name == "IniciaCupomNFiscal") {
        // Text is accepted with nothing open, since it opens a document, or inside a non-fiscal
        // one; an explicit start needs nothing open.
        if (doc_ == Doc::Fiscal || doc_ == Doc::Reading ||
            (name == "IniciaCupomNFiscal" && doc_ != Doc::None))
            return docOpen();
    } else if (name == "FimCupomNFiscal") {
        if (doc_ != Doc::NonFiscal) return fail(Reason::NoDocument, "no non-fiscal document open");
    } else if (name == "IniciaXZ") {
        std::string t = ev.Value("t");
        // The type must be exactly one letter, X or Z in either case.
        if (t != "X" && t != "x" && !IsZ(t))
            return fail(Reason::OutOfRange, "no reading of type \"" + Printable(t) + "\"");
        if (doc_ != Doc::None) return docOpen();
        if (IsZ(t) && ZDoneToday()) return fail(Reason::ZDone, "the day's Z reduction is done");
    } else if (name == "FinalizaXZ") {
        if (doc_ != Doc::Reading) return fail(Reason::NoDocument, "no reading in progress");
    } else if (name == "CarregaTabAliq") {
        if (doc_ != Doc::None) return docOpen();
        if ((r = number("aliq", 2)) != Reason::None) return r;
        int n = std::atoi(v("aliq").c_str());
        // Rate numbers run from 1 to 16.
        if (n < 1 || n > 16) return fail(Reason::OutOfRange, "tax rate number " + v("aliq"));
        if ((r = percent("valor", &a)) != Reason::None) return r;
    } else if (name == "ProgramaRelogio") {
        if (doc_ != Doc::None) return docOpen();
        std::string t = ev.Value("tipo");
        // ecfif32 modes 1 and 2 carry no date or time to check.
        if (ecfif && (t == "1" || t == "2")) return Reason::None;
        if (ecfif && t != "0")
            return fail(Reason::OutOfRange, "no clock mode \"" + Printable(t) + "\"");
        if ((r = date("data")) != Reason::None) return r;
        Reason h = CheckTime(v("hora"));
        if (h == Reason::Malformed) return badNumber("hora", "a time hhmmss");
        if (h != Reason::None) return fail(h, "hora \"" + v("hora") + "\" is no time");
    } else if (name == "LeituraMemFiscal") {
        if (doc_ != Doc::None) return docOpen();
        char t = ev.Value("tipo").empty() ? 0 : ev.Value("tipo")[0];
        if (ecfif) {
            if (t == '0' || t == '2') {
                if ((r = date("inicio")) != Reason::None) return r;
                return date("fim");
            }
            if (t == '1' || t == '3') {
                if ((r = number("inicio", 4)) != Reason::None) return r;
                return number("fim", 4);
            }
            return fail(Reason::OutOfRange,
                        "no reading mode \"" + Printable(ev.Value("tipo")) + "\"");
        }
        // fiskal32 reads by reduction numbers when no dates are given.
        bool byDate = t != '1' && t != '3' && CheckDate(v("datain")) == Reason::None;
        // By date: datain is already known good, so only dataf remains.
        if (byDate) return date("dataf");
        // When neither a date nor a reduction number is given, the date's fault is reported, since
        // the date is tried first.
        if (t != '1' && t != '3' && number("redin", 4) != Reason::None) return date("datain");
        if ((r = number("redin", 4)) != Reason::None) return r;
        return number("redfin", 4);
    } else if (name == "LeRegistradores") {
        // Any one- or two-digit selector passes here; an unknown register is answered with the
        // error status in Execute.
        return number("regist", 2);
    } else if (name == "AvancoLinha") {
        // Two digits cap the feed at 99 lines, the same bound Execute keeps.
        return number("linhas", 2);
    } else if (name == "ImprimeCheque") {
        if (doc_ != Doc::None) return docOpen();
        // Only the amount is checked; payee, city and date print as given.
        return money("valor", &a);
    } else if (name == "CarregaCliche" || name == "NomeMoeda" || name == "SimboloMoeda" ||
               name == "ConfiguraCamposNF" || name == "AutenticaDocumento") {
        if (doc_ != Doc::None) return docOpen();
    } else if (name == "IdentificaComprador" || name == "IdentificaCompradorNF") {
        if (doc_ == Doc::NonFiscal || doc_ == Doc::Reading) return docOpen();
    }
    // Every failing test has already returned, so r is still Reason::None here and the command is
    // carried out.
    return r;
}

} // namespace ecfemu
