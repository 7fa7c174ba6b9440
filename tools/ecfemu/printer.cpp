#include "printer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ecfemu {

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Amounts are held within +-kAmountMax units, and products of amounts are
// taken wide, so that no field content can overflow the printer's sums.
const int64_t kAmountMax = 1000000000000LL;

int64_t ClampAmount(__int128 v) {
    return v > kAmountMax ? kAmountMax : v < -kAmountMax ? -kAmountMax : int64_t(v);
}

// a * b / d, within +-kAmountMax.
int64_t MulDiv(int64_t a, int64_t b, int64_t d) {
    return ClampAmount(__int128(a) * b / d);
}

// Fixed-point reading of a decimal text into units of 10^-scale; a text
// without a separator carries `implied` decimal digits.
int64_t ParseFixed(const std::string& text, int scale, int implied) {
    std::string s = Trim(text);
    bool neg = !s.empty() && s[0] == '-';
    if (neg || (!s.empty() && s[0] == '+')) s.erase(0, 1);
    size_t sep = s.find_last_of(",.");
    int64_t v = 0;
    for (char c : s.substr(0, sep))
        if (c >= '0' && c <= '9' && v <= kAmountMax) v = v * 10 + (c - '0');
    int shift = sep == std::string::npos ? scale - implied : scale;
    for (int i = 0; i < shift; ++i)
        v *= 10;
    if (sep != std::string::npos) {
        int64_t unit = 1;
        for (int i = 0; i < scale; ++i)
            unit *= 10;
        for (size_t i = sep + 1; i < s.size() && i <= sep + size_t(scale); ++i) {
            if (s[i] < '0' || s[i] > '9') break;
            unit /= 10;
            v += (s[i] - '0') * unit;
        }
    }
    return ClampAmount(neg ? -v : v);
}

std::string Pad(std::string s, size_t w) {
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s.substr(0, w);
}

std::string ZeroNum(int64_t v, int w) {
    char b[40];
    std::snprintf(b, sizeof b, "%0*lld", w, static_cast<long long>(v < 0 ? -v : v));
    std::string s = b;
    return s.substr(s.size() - size_t(w));
}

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

long DayKey(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return (1900L + tm.tm_year) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool IsPercent(const std::string& c) {
    return !c.empty() && (c[0] == '%' || c[0] == 'P' || c[0] == 'p');
}

} // namespace

int64_t ParseMoney(const std::string& s) {
    return ParseFixed(s, 2, 2);
}
int64_t ParseQuantity(const std::string& s) {
    return ParseFixed(s, 3, 0);
}
int64_t ParsePercent(const std::string& s) {
    return ParseFixed(s, 2, 2);
}

std::string FormatMoney(int64_t cents) {
    bool neg = cents < 0;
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

Printer::Printer(Model m, int status, int errorStatus)
    : model_(m), status_(status), errorStatus_(errorStatus) {
    // A short fiscal history, so that a fiscal memory reading has something
    // to show before the first reduction of the session.
    time_t now = std::time(nullptr);
    for (int i = 3; i >= 1; --i) {
        ++crz_;
        coo_ += 7;
        int64_t gross = 10000 + 2345 * crz_;
        gt_ += gross;
        history_.push_back({crz_, now - i * 86400, coo_, gross, gt_});
    }
    cliche_[0] = "EMULADOR DE IMPRESSORA FISCAL";
    rates_["01"] = "1800";
    rates_["02"] = "0700";
}

void Printer::Line(const std::string& s) {
    if (!paper_) return;
    std::string t = s;
    do {
        std::fprintf(paper_, "%s\n", t.substr(0, kPaperWidth).c_str());
        t = t.size() > size_t(kPaperWidth) ? t.substr(kPaperWidth) : "";
    } while (!t.empty());
    std::fflush(paper_);
}

void Printer::Center(const std::string& s) {
    std::string t = Trim(s);
    if (t.size() >= size_t(kPaperWidth)) return Line(t);
    Line(std::string((kPaperWidth - t.size()) / 2, ' ') + t);
}

void Printer::LeftRight(const std::string& l, const std::string& r) {
    size_t room = kPaperWidth > int(r.size()) + 1 ? kPaperWidth - r.size() - 1 : 0;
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

int64_t Printer::Subtotal() const {
    int64_t s = 0;
    for (const auto& it : items_)
        if (!it.cancelled) s += it.total - it.discount;
    return s;
}

void Printer::OpenFiscal(std::string* note) {
    ++coo_;
    doc_ = Doc::Fiscal;
    items_.clear();
    adjust_ = paid_ = 0;
    totalShown_ = false;
    Header("CUPOM FISCAL");
    for (const auto& b : buyer_)
        Line(b);
    buyer_.clear();
    *note = "receipt " + std::to_string(coo_) + " opened";
}

void Printer::CloseFiscal(const std::string& oper, std::string* note) {
    int64_t total = Subtotal() + adjust_;
    if (!totalShown_) LeftRight("TOTAL " + simbolo_, FormatMoney(total));
    if (paid_ > total)
        LeftRight("TROCO", FormatMoney(paid_ - total));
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
    gt_ += total;
    dayGross_ += total;
    for (const auto& it : items_) {
        if (it.cancelled) dayCancel_ += it.total;
        dayDiscount_ += it.discount;
    }
    if (adjust_ < 0)
        dayDiscount_ -= adjust_;
    else
        daySurcharge_ += adjust_;
    lastTotal_ = total;
    lastCancelled_ = false;
    doc_ = Doc::None;
    *note += "receipt " + std::to_string(coo_) + " closed, total " + FormatMoney(total);
}

void Printer::Cancel(const char* what, std::string* note) {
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

void Printer::Reading(char t) {
    bool z = t == 'Z' || t == 'z';
    ++coo_;
    Header(z ? "REDUCAO Z" : "LEITURA X");
    LeftRight("CONTADOR DE REDUCOES Z", ZeroNum(crz_ + (z ? 1 : 0), 4));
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
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '9') s = "0" + s;
    std::string v;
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
        std::strftime(b, sizeof b, "%d%m%y%H%M%S", &tm);
        v = b;
    } else if (s == "10") {
        for (const auto& r : rates_)
            v += ZeroNum(ParsePercent(r.second), 4);
    } else if (s == "11") {
        num(doc_ == Doc::Fiscal ? int64_t(items_.size()) : 0);
    } else if (s == "12")
        num(xCount_);
    else if (s == "13")
        num(int(doc_));
    else
        return false;
    *out = Pad(v, kRegisterWidth);
    return true;
}

std::string Printer::MemoryReport(char tipo, const std::string& from, const std::string& to) const {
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
    long lo = byDate ? DayKey(from) : std::atol(Trim(from).c_str());
    long hi = byDate ? DayKey(to) : std::atol(Trim(to).c_str());
    int n = 0;
    int64_t sum = 0;
    for (const auto& z : history_) {
        long k = byDate ? DayKey(z.when) : z.crz;
        if (k < lo || k > hi) continue;
        std::snprintf(b, sizeof b, row, ZeroNum(z.crz, 4).c_str(), Date(z.when, false).c_str(),
                      ZeroNum(z.coo, 6).c_str(), FormatMoney(z.gross).c_str(),
                      FormatMoney(z.gt).c_str());
        line(b);
        ++n;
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
    auto status = [&](int s) {
        o.reply.assign(1, char(s));
        if (cmd.reply > 1) o.reply.append(size_t(cmd.reply - 1), ' ');
    };
    if (!ev.errors.empty()) {
        status(errorStatus_);
        o.note = "refused: " + ev.errors.front();
        return o;
    }
    status(status_);
    const std::string name = cmd.name;
    auto v = [&](const char* f) { return ev.Value(f); };

    if (name == "ImprimeCabecalho") {
        if (doc_ == Doc::Fiscal)
            o.note = "receipt already open";
        else
            OpenFiscal(&o.note);
    } else if (name == "VendaItem") {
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
        it.total = ClampAmount((__int128(it.qty) * it.price + 500) / 1000);
        items_.push_back(it);
        Line(ZeroNum(it.n, 3) + " " + Trim(it.codigo) + " " + Trim(it.descr));
        std::string q = FormatMoney(it.qty / 10);
        if (it.qty % 1000 == 0) q = std::to_string(it.qty / 1000);
        LeftRight("    " + q + " " + Trim(it.un) + " x " + FormatMoney(it.price) + "  " +
                      Trim(it.st),
                  FormatMoney(it.total));
        if (!o.note.empty()) o.note += "; ";
        o.note += "item " + std::to_string(it.n) + " " + FormatMoney(it.total);
    } else if (name == "CancelaItem") {
        int n = std::atoi(Trim(v("trans")).c_str());
        if (doc_ != Doc::Fiscal || n < 1 || n > int(items_.size()) || items_[n - 1].cancelled) {
            o.note = "no item " + Trim(v("trans")) + " to cancel";
        } else {
            Item& it = items_[n - 1];
            it.cancelled = true;
            LeftRight("CANCELAMENTO ITEM " + ZeroNum(n, 3) + " " + Trim(it.descr),
                      "-" + FormatMoney(it.total - it.discount));
            o.note = "item " + std::to_string(n) + " cancelled";
        }
    } else if (name == "DescontoItem") {
        Item* last = nullptr;
        for (auto& it : items_)
            if (!it.cancelled) last = &it;
        if (doc_ != Doc::Fiscal || !last) {
            o.note = "no item to discount";
        } else {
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
            int64_t base = Subtotal() + adjust_;
            int64_t a = IsPercent(v("c")) ? MulDiv(base, ParsePercent(v("valor")), 10000)
                                          : ParseMoney(v("valor"));
            LeftRight("SUBTOTAL", FormatMoney(base));
            std::string d = Trim(v("descr"));
            LeftRight(d.empty() ? (plus ? "ACRESCIMO" : "DESCONTO") : d,
                      (plus ? "+" : "-") + FormatMoney(a));
            adjust_ += plus ? a : -a;
            o.note = std::string(plus ? "surcharge " : "discount ") + FormatMoney(a);
        }
    } else if (name == "Pagamento") {
        if (doc_ != Doc::Fiscal) {
            o.note = "no open receipt";
        } else {
            if (!totalShown_) {
                LeftRight("TOTAL " + simbolo_, FormatMoney(Subtotal() + adjust_));
                totalShown_ = true;
            }
            int64_t a = ParseMoney(v("valor"));
            paid_ += a;
            LeftRight(Trim(v("descr")).empty() ? "PAGAMENTO" : Trim(v("descr")), FormatMoney(a));
            o.note = "payment " + FormatMoney(a);
        }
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
        ++coo_;
        doc_ = Doc::NonFiscal;
        Header("COMPROVANTE NAO FISCAL");
        o.note = "non-fiscal document opened";
        if (name == "ImprimeLinhaNFiscal") {
            Line(Trim(v("texto")));
            o.note += "; text printed";
        }
    } else if (name == "ImprimeLinhaNFiscal") {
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
        char t = v("t").empty() ? 0 : v("t")[0];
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
                ++crz_;
                history_.push_back({crz_, Now(), coo_, dayGross_, gt_});
                dayGross_ = dayCancel_ = dayDiscount_ = daySurcharge_ = 0;
                o.note = "Z reduction " + std::to_string(crz_) + " done";
            } else {
                ++xCount_;
                o.note = "X reading done";
            }
            doc_ = Doc::None;
        }
    } else if (name == "CarregaTabAliq") {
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
        std::string from = model_ == Model::Fiskal32
                               ? (t == '1' || t == '3' ? v("redin") : v("datain"))
                               : v("inicio");
        std::string to = model_ == Model::Fiskal32
                             ? (t == '1' || t == '3' ? v("redfin") : v("dataf"))
                             : v("fim");
        if (model_ == Model::Fiskal32 && t != '1' && t != '3' && DayKey(from) < 0) {
            // A reading by reduction numbers when no dates were given.
            t = '1';
            from = v("redin");
            to = v("redfin");
        }
        std::string rep = MemoryReport(t, from, to);
        if (model_ == Model::Ecfif32 && (t == '2' || t == '3')) {
            o.report = rep + std::string(1, ETX);
            o.note = "fiscal memory report sent";
        } else {
            Line("");
            Rule('=');
            size_t p = 0;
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
        if ((t == "0" || model_ == Model::Fiskal32) && DayKey(d) > 0 && h.size() == 6) {
            struct tm tm {};
            tm.tm_mday = std::atoi(d.substr(0, 2).c_str());
            tm.tm_mon = std::atoi(d.substr(2, 2).c_str()) - 1;
            tm.tm_year = 100 + std::atoi(d.substr(4, 2).c_str());
            tm.tm_hour = std::atoi(h.substr(0, 2).c_str());
            tm.tm_min = std::atoi(h.substr(2, 2).c_str());
            tm.tm_sec = std::atoi(h.substr(4, 2).c_str());
            tm.tm_isdst = -1;
            clockOffset_ = std::mktime(&tm) - std::time(nullptr);
            o.note = "clock set to " + Date(Now(), true);
        } else {
            o.note = "clock mode " + Printable(t);
        }
    } else if (name == "AbreGaveta") {
        o.note = "cash drawer opened";
    } else if (name == "AvancoLinha") {
        int n = std::atoi(v("linhas").c_str());
        for (int i = 0; i < n && i < 99; ++i)
            Line("");
        o.note = "fed " + std::to_string(std::max(n, 0)) + " lines";
    } else if (name == "AutenticaDocumento") {
        Line("AUTENTICACAO " + Date(Now(), true) + " COO " + ZeroNum(coo_, 6) + " " +
             Trim(v("linha")));
        o.note = "document authenticated";
    } else if (name == "IdentificaComprador") {
        buyer_ = {"CONSUMIDOR: " + Trim(v("nome")), "CPF/CNPJ: " + Trim(v("cpfcgc"))};
        for (const char* l : {"linha1", "linha2"})
            if (!Trim(v(l)).empty()) buyer_.push_back(Trim(v(l)));
        if (doc_ == Doc::Fiscal) {
            for (const auto& b : buyer_)
                Line(b);
            buyer_.clear();
        }
        o.note = "buyer identified";
    } else if (name == "IdentificaCompradorNF") {
        buyer_ = {Trim(v("texto"))};
        o.note = "buyer identified";
    } else if (name == "ImprimeCheque") {
        Line("");
        Rule('.');
        Line("CHEQUE");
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
            o.reply = std::string(1, char(status_)) + regs;
            o.note = "register " + Printable(v("regist"));
        } else {
            status(errorStatus_);
            o.note = "no register " + Printable(v("regist"));
        }
    } else {
        o.note = "accepted";
    }
    o.reply.resize(size_t(cmd.reply), ' ');
    return o;
}

} // namespace ecfemu
