/*
 * Serves the service's HTTP side around its printer routes: a gate before routing that refuses
 * requests by Host, Origin, Referer and fetch metadata and answers CORS preflights, a hook after
 * routing that times printer requests and records which bytes of an emulator's line log each
 * receipt wrote, a Prometheus text page of figures, the built-in admin page files, and views of an
 * emulated printer's paper, trace and live line log. WebPreRoute and WebPostRoute share per-thread
 * state: the start time and log offset set before routing are read after it. InstallWeb sets
 * gService, which limits timing to known printers. The ranges recorded after receipts are read
 * back by the trace route under the same mutex.
 */
#include "web.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <httplib.h>

namespace ecfd {

using nlohmann::json;

// The page and its files, built into the program (web_assets.cpp, made
// from service/web/ at configure time).
struct WebAsset {
    // A null path ends the table; every loop over kWebAssets stops there.
    const char* path;
    const char* type;
    const char* body;
};
extern const WebAsset kWebAssets[];

namespace {

// Turns MakeProblem's body into the response, with the given status and the problem+json content
// type.
void WebProblem(httplib::Response& res, int status, const std::string& kind,
                const std::string& title, const std::string& detail) {
    Answer a = MakeProblem(status, kind, title, detail);
    res.status = status;
    res.set_content(a.body.dump(), "application/problem+json");
}

// The exchange time histogram: requests that waited on a printer.
constexpr std::array<double, 11> kBuckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
// One printer's exchange times. counts[i] is cumulative: it counts every exchange at or under
// kBuckets[i] seconds, as the Prometheus bucket lines need.
struct Histogram {
    std::array<uint64_t, kBuckets.size()> counts{};
    // Every exchange timed, the +Inf bucket's value.
    uint64_t count = 0;
    // Seconds summed over every exchange, the histogram's _sum.
    double sum = 0;
};
// Guards gExchange for both the hook that records it and the metrics page.
std::mutex gMetricsMu;
std::map<std::string, Histogram> gExchange; // by printer
// The service, to count only its own printers: a name in a refused request
// is the client's, and counting each would grow without bound.
std::atomic<Service*> gService{nullptr};

// Which part of the line log a receipt's requests saw, by key.
std::mutex gTraceMu;
// For each Idempotency-Key, the [start, end) byte ranges of the line log that the key's receipt
// requests appended, in the order they ran.
std::map<std::string, std::vector<std::pair<long, long>>> gTrace;
// Caps the number of keys. A key already present keeps adding ranges past the cap; only new keys
// are dropped.
constexpr size_t kTraceKeys = 1000;

// Live line views open now.
std::atomic<int> gStreams{0};
// At most this many live line views at once; the ninth is answered 503.
constexpr int kMaxStreams = 8;

// Set by WebPreRoute when a request starts; WebPostRoute measures the exchange from it.
thread_local std::chrono::steady_clock::time_point tStart;
// The line log's size before a receipt request, or -1 when this request is not traced.
thread_local long tOffset = -1;
// The line log file that tOffset was measured on.
thread_local std::string tLog;

// Group 1 is the printer id, 1 to 64 letters, digits, '_' or '-'. Group 3 is the operation after
// it, empty when the path names the printer itself. For example, /printers/caixa-1/receipts gives
// caixa-1 and receipts. regex_match needs the whole path to fit.
const std::regex kPrinterPath(R"(/printers/([A-Za-z0-9_-]{1,64})(/([a-z-]+))?)");

// -1 when stat fails, which callers read as "no such file".
long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// "" when no emulator directory is set, which turns off trace recording.
std::string LineLog(const WebOptions& opt, const std::string& id) {
    return opt.emulatorDir.empty() ? "" : opt.emulatorDir + "/emulator-" + id + ".jsonl";
}

std::string Lower(std::string s) {
    // Each char is cast to unsigned char first, so bytes above 127 never reach tolower as negative
    // values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

bool LoopbackHost(const std::string& host) {
    std::string h = Lower(host);
    if (h.empty()) return false;
    if (h[0] == '[') {
        size_t e = h.find(']');
        if (e == std::string::npos) return false;
        std::string rest = h.substr(e + 1);
        // After the ']' only nothing, or ':' followed by one or more digits, may come.
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                              rest.find_first_not_of("0123456789", 1) != std::string::npos))
            return false;
        // Only the exact text "::1" counts; a longer spelling of the same address does not.
        return h.substr(1, e - 1) == "::1";
    }
    size_t c = h.find(':');
    // A name without brackets may carry a port, which must be all digits. It is cut off before the
    // name is checked.
    if (c != std::string::npos) {
        std::string port = h.substr(c + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
        h = h.substr(0, c);
    }
    // Four dotted groups of one to three digits, the first being 127.
    static const std::regex v4(R"(127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
    return h == "localhost" || std::regex_match(h, v4);
}

// A GET of one of the built-in page files. Such requests skip the check on requests without an
// Origin in WebPreRoute.
bool PublicWebFile(const httplib::Request& req) {
    if (req.method != "GET") return false;
    for (const WebAsset* a = kWebAssets; a->path; ++a)
        if (req.path == a->path) return true;
    return false;
}

OriginVerdict JudgeOrigin(const std::string& origin, const std::string& host,
                          const WebOptions& opt) {
    // Checked in order: no Origin, then the configured list, then the admin page's own origin.
    if (origin.empty()) return OriginVerdict::NoOrigin;
    for (const auto& a : opt.allowOrigins)
        if (origin == a) return OriginVerdict::Allowed;
    // The admin page's own requests: only under a loopback name, so that a
    // name rebound to 127.0.0.1 by some web site does not count as ours.
    if (LoopbackHost(host) &&
        (origin == "http://" + Lower(host) || origin == "https://" + Lower(host)))
        return OriginVerdict::Own;
    return OriginVerdict::Refused;
}

// The origin of a Referer ("https://pos.example"), or "" when it has none.
static std::string RefererOrigin(const std::string& referer) {
    const size_t scheme = referer.find("://");
    if (scheme == std::string::npos) return "";
    const size_t end = referer.find_first_of("/?#", scheme + 3);
    std::string o = Lower(referer.substr(0, end));
    if (o.compare(0, 7, "http://") != 0 && o.compare(0, 8, "https://") != 0) return "";
    const size_t at = o.find('@');
    if (at != std::string::npos) o = o.substr(0, o.find("://") + 3) + o.substr(at + 1);
    return o;
}

// Who sent a browser's request that carries no Origin, when the service
// cannot vouch for it ("https://evil.example", "another site"); "" when it
// is the admin page's own, an allowed origin's, or not a browser's at all.
static std::string ForeignRequest(const httplib::Request& req, const std::string& host,
                                  const WebOptions& opt) {
    const std::string referer = req.get_header_value("Referer");
    const std::string refOrigin = RefererOrigin(referer);
    const std::string named = !refOrigin.empty() ? refOrigin : "another site";
    // Fetch metadata, when the browser sends it, says it all: a page of
    // the same site (another port of localhost) is another origin as well.
    // A Referer from an allowed origin (a web POS's <img>) is vouched for.
    const std::string site = Lower(req.get_header_value("Sec-Fetch-Site"));
    if (!refOrigin.empty() && JudgeOrigin(refOrigin, host, opt) != OriginVerdict::Refused)
        return "";
    // "same-origin" and "none" pass, and "same-site" is refused like "cross-site".
    if (!site.empty()) return site == "cross-site" || site == "same-site" ? named : "";
    if (referer.empty()) return "";
    // A Referer with no http or https origin is still foreign, under a fixed name.
    return !refOrigin.empty() ? refOrigin : "a page without an origin";
}

// Returns true when it has answered the request and routing must stop, and false to let the routes
// run.
bool WebPreRoute(const httplib::Request& req, httplib::Response& res, const WebOptions& opt) {
    // Reset on every request, since server threads are reused and a value from an earlier request
    // must not be read by WebPostRoute.
    tStart = std::chrono::steady_clock::now();
    tOffset = -1;
    const std::string host = req.get_header_value("Host");
    // Listening on loopback only, a request naming some other host came
    // through a name rebound to this machine: a web page reaching in.
    if (opt.loopbackOnly && !host.empty() && !LoopbackHost(host)) {
        // The Host is checked before the Origin, so a rebound name is refused even with no Origin
        // at all.
        WebProblem(res, 403, "forbidden", "This service answers only under a loopback name",
                   "ask 127.0.0.1, [::1] or localhost");
        return true;
    }
    const std::string origin = req.get_header_value("Origin");
    OriginVerdict v = JudgeOrigin(origin, host, opt);
    if (v == OriginVerdict::Refused) {
        // The origin in the title is cut to 200 characters.
        WebProblem(res, 403, "forbidden", "This origin is not allowed: " + origin.substr(0, 200),
                   "add it to allowOrigins (or --allow-origin)");
        // Tells caches that this answer depends on the Origin.
        res.set_header("Vary", "Origin");
        return true;
    }
    // Without an Origin a browser still says where a request comes from:
    // an <img>, a <script> or a link on another site's page sends no Origin
    // but fetch metadata and a Referer. Such a request would read a printer
    // for a page the service cannot vouch for: refused before any route.
    if (v == OriginVerdict::NoOrigin && !PublicWebFile(req)) {
        const std::string from = ForeignRequest(req, host, opt);
        if (!from.empty()) {
            WebProblem(res, 403, "forbidden", "This origin is not allowed: " + from,
                       "a page of another site may not reach the printers; a web POS calls "
                       "with fetch() from an origin in allowOrigins (or --allow-origin)");
            res.set_header("Vary", "Origin, Referer, Sec-Fetch-Site");
            return true;
        }
    }
    if (v == OriginVerdict::Allowed) {
        // Only an allowed origin gets CORS headers; the admin page's own requests are same-origin
        // and need none.
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        res.set_header("Access-Control-Expose-Headers",
                       "Location, Retry-After, Preference-Applied, Content-Type");
    }
    // Every OPTIONS request ends here, so no route ever sees one.
    if (req.method == "OPTIONS") {
        if (v != OriginVerdict::Allowed) {
            // Same origin or no browser: nothing to allow.
            res.status = 204;
            res.set_header("Allow", "GET, POST, OPTIONS");
            return true;
        }
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers",
                       "Content-Type, Idempotency-Key, Prefer, Authorization");
        // Browsers may cache the preflight for 600 seconds.
        res.set_header("Access-Control-Max-Age", "600");
        // Answers a private network preflight only when the browser asks for it.
        if (Lower(req.get_header_value("Access-Control-Request-Private-Network")) == "true")
            res.set_header("Access-Control-Allow-Private-Network", "true");
        return true;
    }
    std::smatch m;
    // Only receipt POSTs are traced: the log's size is taken now, so the hook after routing can
    // take the bytes that this request appended.
    if (req.method == "POST" && std::regex_match(req.path, m, kPrinterPath) && m[3] == "receipts") {
        tLog = LineLog(opt, m[1]);
        // A log that does not exist yet gives -1, which leaves the request untraced.
        if (!tLog.empty()) tOffset = FileSize(tLog);
    }
    return false;
}

// Records only exchanges that reached a known printer: paper, line and trace views, refusals,
// misses and preflights are skipped. Ids in refused requests come from the client, so they are
// never counted.
void WebPostRoute(const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    if (!std::regex_match(req.path, m, kPrinterPath)) return;
    const std::string op = m[3];
    if (op == "paper" || op == "line" || op == "trace") return;
    if (req.method != "POST" && !(req.method == "GET" && op.empty())) return;
    // These statuses mean no printer was reached, so their times are not exchanges.
    if (res.status == 403 || res.status == 401 || res.status == 404 || res.status == 204) return;
    Service* svc = gService;
    if (!svc || !svc->Find(m[1])) return;
    // Seconds since WebPreRoute, measured on this same thread.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    {
        std::lock_guard<std::mutex> l(gMetricsMu);
        Histogram& h = gExchange[m[1]];
        // 0.3 s adds one to the buckets from 0.5 up to 300, eight of them, and to none below 0.5.
        for (size_t i = 0; i < kBuckets.size(); ++i)
            if (s <= kBuckets[i]) ++h.counts[i];
        ++h.count;
        h.sum += s;
    }
    if (tOffset >= 0) {
        long end = FileSize(tLog);
        std::string key = req.get_header_value("Idempotency-Key");
        std::lock_guard<std::mutex> l(gTraceMu);
        // Recorded only when there is a key and the log grew. New keys are added only while fewer
        // than kTraceKeys exist.
        if (!key.empty() && end > tOffset && (gTrace.count(key) || gTrace.size() < kTraceKeys))
            gTrace[key].push_back({tOffset, end});
        // Cleared so a later request on this thread is not traced by mistake.
        tOffset = -1;
    }
}

namespace {

// Escapes a value for a Prometheus label: a"b\c becomes a\"b\\c, and a line end becomes \n.
std::string Label(const std::string& v) {
    std::string o;
    for (char c : v) {
        if (c == '\\' || c == '"')
            o += '\\', o += c;
        else if (c == '\n')
            o += "\\n";
        else
            o += c;
    }
    return o;
}

std::string Num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

} // namespace

// Journal figures come first, then one family per printer fact, then the exchange histograms. Each
// family's lines follow its own HELP and TYPE lines.
std::string MetricsText(Service* svc, const WebOptions& opt) {
    std::ostringstream o;
    JournalFigures f = svc->journal() ? svc->journal()->Figures() : JournalFigures{};
    o << "# HELP ecfd_receipts Receipts in the journal by their state.\n"
         "# TYPE ecfd_receipts gauge\n";
    // Every state is written, even at 0, so each series is always present.
    for (const char* s :
         {"received", "closing", "printed", "not-printed", "attention", "cancelling", "cancelled"})
        o << "ecfd_receipts{state=\"" << s << "\"} " << (f.byState.count(s) ? f.byState[s] : 0)
          << "\n";
    // Receipts settled while cancelling are counted with not-printed.
    o << "# HELP ecfd_receipts_settled Receipts left uncertain and settled afterwards, by what "
         "the printer showed.\n"
         "# TYPE ecfd_receipts_settled gauge\n"
      << "ecfd_receipts_settled{outcome=\"printed\"} " << f.settled["printed"] << "\n"
      << "ecfd_receipts_settled{outcome=\"not-printed\"} "
      << f.settled["not-printed"] + f.settled["cancelling"] << "\n"
      << "ecfd_receipts_settled{outcome=\"attention\"} " << f.settled["attention"] << "\n";
    o << "# HELP ecfd_receipts_uncertain Receipts sent to a printer whose outcome is not known "
         "yet.\n"
         "# TYPE ecfd_receipts_uncertain gauge\n"
      << "ecfd_receipts_uncertain " << f.uncertain << "\n";
    // The age in seconds since the oldest uncertain receipt, with a negative difference clamped to
    // 0.
    o << "# HELP ecfd_receipt_uncertain_oldest_seconds Age of the oldest uncertain receipt (0 "
         "when none).\n"
         "# TYPE ecfd_receipt_uncertain_oldest_seconds gauge\n"
      << "ecfd_receipt_uncertain_oldest_seconds "
      << (f.uncertain ? Num(std::max<int64_t>(0, Journal::NowMs() - f.oldestUncertainMs) / 1000.0)
                      : "0")
      << "\n";
    o << "# HELP ecfd_journal_rows Rows in the journal.\n"
         "# TYPE ecfd_journal_rows gauge\n"
      << "ecfd_journal_rows " << f.rows << "\n";
    o << "# HELP ecfd_journal_up Whether the journal could be read for these figures.\n"
         "# TYPE ecfd_journal_up gauge\n"
      << "ecfd_journal_up " << (f.ok ? 1 : 0) << "\n";
    // A non-empty text means the journal was lost; the gauge is 1 then.
    const std::string lost = svc->journal() ? svc->journal()->Lost() : std::string();
    o << "# HELP ecfd_journal_lost Whether the journal file was deleted, emptied or replaced "
         "under the service (receipts are refused until it is restarted on a kept journal).\n"
         "# TYPE ecfd_journal_lost gauge\n"
      << "ecfd_journal_lost " << (lost.empty() ? 0 : 1) << "\n";
    o << "# HELP ecfd_events_total Events the journal recorded beside receipts, by printer and "
         "kind "
         "(documents made outside the service, cancellations, resolutions).\n"
         "# TYPE ecfd_events_total counter\n";
    for (const auto& e : f.events)
        o << "ecfd_events_total{printer=\"" << Label(e.first.first) << "\",kind=\""
          << Label(e.first.second) << "\"} " << e.second << "\n";

    // A body without "printers" gives an empty array, and then no printer lines at all.
    json printers = svc->ListPrinters().body.value("printers", json::array());
    // One stream per family, so each family's lines can be written together under its HELP and
    // TYPE after the loop.
    std::ostringstream up, paper, mem, queue, info, reasons;
    for (const auto& p : printers) {
        std::string id = Label(p.value("id", ""));
        const std::string unavailable = PrinterStateName(PrinterState::Unavailable);
        std::string state = p.value("state", unavailable);
        int code = 0;
        // Only an integer code is read. Anything else leaves 0, which matches neither 'p' nor 'm'.
        if (p.contains("lastStatus") && p["lastStatus"].contains("code") &&
            p["lastStatus"]["code"].is_number_integer())
            code = p["lastStatus"]["code"].get<int>();
        up << "ecfd_printer_up{printer=\"" << id << "\"} " << (state == unavailable ? 0 : 1)
           << "\n";
        // The printer's status byte at its last status request: 'p' paper
        // near its end, 'm' fiscal memory nearly full.
        paper << "ecfd_printer_paper_low{printer=\"" << id << "\"} " << (code == 'p' ? 1 : 0)
              << "\n";
        mem << "ecfd_printer_memory_low{printer=\"" << id << "\"} " << (code == 'm' ? 1 : 0)
            << "\n";
        queue << "ecfd_printer_queue_length{printer=\"" << id << "\"} " << p.value("queue", 0)
              << "\n";
        // Every reason of the health model, 1 while it holds.
        const json health = p.value("health", json::object());
        const json held = health.value("reasons", json::array());
        // Every reason is written for every printer, 0 when the health does not list it. A
        // non-string entry in the list never matches.
        for (const char* r : {"offline", "wrong-printer", "attention", "paper-out", "paper-low",
                              "cover-open", "day-closed", "memory-full", "memory-nearly-full"}) {
            bool on = false;
            for (const auto& h : held)
                on |= h.is_string() && h.get<std::string>() == r;
            reasons << "ecfd_printer_reason{printer=\"" << id << "\",reason=\"" << r << "\"} "
                    << (on ? 1 : 0) << "\n";
        }
        info << "ecfd_printer_info{printer=\"" << id << "\",model=\"" << Label(p.value("model", ""))
             << "\",state=\"" << Label(state) << "\"} 1\n";
    }
    o << "# HELP ecfd_printer_up Whether the printer's worker has its port open.\n"
         "# TYPE ecfd_printer_up gauge\n"
      << up.str()
      << "# HELP ecfd_printer_paper_low Paper near its end, as the printer last reported.\n"
         "# TYPE ecfd_printer_paper_low gauge\n"
      << paper.str()
      << "# HELP ecfd_printer_memory_low Fiscal memory nearly full, as the printer last "
         "reported.\n"
         "# TYPE ecfd_printer_memory_low gauge\n"
      << mem.str()
      << "# HELP ecfd_printer_queue_length Requests waiting for the printer.\n"
         "# TYPE ecfd_printer_queue_length gauge\n"
      << queue.str()
      << "# HELP ecfd_printer_reason Why the printer is stopped or warns, as its health shows "
         "it (offline, wrong-printer, attention, paper-out, paper-low, cover-open, day-closed, "
         "memory-full, memory-nearly-full).\n"
         "# TYPE ecfd_printer_reason gauge\n"
      << reasons.str()
      << "# HELP ecfd_printer_info The printer's model and state.\n"
         "# TYPE ecfd_printer_info gauge\n"
      << info.str();

    o << "# HELP ecfd_exchange_duration_seconds Time of requests served by a printer "
         "(receipts, operations, status), queue included.\n"
         "# TYPE ecfd_exchange_duration_seconds histogram\n";
    // Held until the function returns, so the histograms are read while no request is recording.
    std::lock_guard<std::mutex> l(gMetricsMu);
    for (const auto& p : printers) {
        std::string rawId = p.value("id", "");
        // Checked with count first, so a printer never timed shows zeros without adding an entry
        // to the map.
        Histogram h = gExchange.count(rawId) ? gExchange[rawId] : Histogram{};
        std::string id = Label(rawId);
        for (size_t i = 0; i < kBuckets.size(); ++i)
            o << "ecfd_exchange_duration_seconds_bucket{printer=\"" << id << "\",le=\""
              << Num(kBuckets[i]) << "\"} " << h.counts[i] << "\n";
        // The +Inf bucket equals the total count, as the format needs.
        o << "ecfd_exchange_duration_seconds_bucket{printer=\"" << id << "\",le=\"+Inf\"} "
          << h.count << "\n"
          << "ecfd_exchange_duration_seconds_sum{printer=\"" << id << "\"} " << Num(h.sum) << "\n"
          << "ecfd_exchange_duration_seconds_count{printer=\"" << id << "\"} " << h.count << "\n";
    }
    return o.str();
}

// Must run before requests arrive: it sets gService, which WebPostRoute reads.
void InstallWeb(httplib::Server& s, Service* svc, const WebOptions& opt) {
    gService = svc;
    for (const WebAsset* a = kWebAssets; a->path; ++a) {
        // Copied, so each route's handler holds its own asset rather than pointing into the loop.
        const WebAsset asset = *a;
        s.Get(asset.path, [asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Content-Type-Options", "nosniff");
            // The page loads nothing from elsewhere and may not be framed.
            if (std::string(asset.type).compare(0, 9, "text/html") == 0) {
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data:; "
                               "frame-ancestors 'none'");
                res.set_header("X-Frame-Options", "DENY");
            }
            res.set_content(asset.body, asset.type);
        });
    }
    s.Get("/metrics", [svc, opt](const httplib::Request&, httplib::Response& res) {
        // The content type names version 0.0.4 of the Prometheus text format.
        res.set_content(MetricsText(svc, opt), "text/plain; version=0.0.4; charset=utf-8");
    });

    // The emulated printers' paper, line log and a receipt's part of it.
    auto emulated = [svc, opt](const httplib::Request& req, httplib::Response& res,
                               const std::string& suffix, std::string* file) {
        // The id caught by the route's pattern, limited to 64 safe characters, so it cannot lead
        // out of the emulator directory.
        std::string id = req.matches[1];
        if (!svc->Find(id)) {
            WebProblem(res, 404, "not-found", "No such printer", "");
            return false;
        }
        *file = opt.emulatorDir.empty() ? "" : opt.emulatorDir + "/emulator-" + id + suffix;
        // Both a service without an emulator directory and a printer with no file give the same
        // 404.
        if (file->empty() || FileSize(*file) < 0) {
            WebProblem(res, 404, "not-found", "Not an emulated printer",
                       "paper and line are kept for printers started with --emulate");
            return false;
        }
        return true;
    };
    s.Get(R"(/printers/([A-Za-z0-9_-]{1,64})/paper)",
          [emulated](const httplib::Request& req, httplib::Response& res) {
              std::string file;
              if (!emulated(req, res, ".paper.txt", &file)) return;
              std::ifstream in(file, std::ios::binary);
              const long keep = 64 * 1024; // the end of the roll
              long size = FileSize(file);
              // Only the last 64 KiB of the file is sent; a smaller file is sent whole.
              if (size > keep) in.seekg(size - keep);
              std::string text((std::istreambuf_iterator<char>(in)), {});
              res.set_content(text, "text/plain; charset=utf-8");
          });
    s.Get(R"(/printers/([A-Za-z0-9_-]{1,64})/trace)",
          [emulated](const httplib::Request& req, httplib::Response& res) {
              std::string file;
              if (!emulated(req, res, ".jsonl", &file)) return;
              // A missing or unknown key gives no ranges and an empty frames array, not an error.
              std::string key = req.get_param_value("key");
              std::vector<std::pair<long, long>> ranges;
              {
                  std::lock_guard<std::mutex> l(gTraceMu);
                  // Copied under the lock, so the file is read without holding it.
                  if (gTrace.count(key)) ranges = gTrace[key];
              }
              json frames = json::array();
              std::ifstream in(file, std::ios::binary);
              for (const auto& r : ranges) {
                  // An earlier range may have reached end of file and set the stream's flags,
                  // which would make seekg fail.
                  in.clear();
                  in.seekg(r.first);
                  std::string line;
                  // A line that starts before the range's end is read whole. A failed tellg gives
                  // -1, which ends the loop.
                  while (in.tellg() >= 0 && in.tellg() < r.second && std::getline(in, line)) {
                      // Lines that do not parse as JSON are skipped rather than failing the
                      // answer.
                      json j = json::parse(line, nullptr, false);
                      if (!j.is_discarded()) frames.push_back(j);
                  }
              }
              res.set_content(json{{"key", key}, {"frames", frames}}.dump(), "application/json");
          });
    // The line as it goes, one event per frame or reply.
    s.Get(R"(/printers/([A-Za-z0-9_-]{1,64})/line)",
          [emulated](const httplib::Request& req, httplib::Response& res) {
              std::string file;
              if (!emulated(req, res, ".jsonl", &file)) return;
              // Each open stream holds one of the server's threads: a few
              // admin pages at most, so that receipts always find one.
              if (gStreams.fetch_add(1) >= kMaxStreams) {
                  gStreams.fetch_sub(1);
                  WebProblem(res, 503, "unavailable", "Too many live views open",
                             "at most " + std::to_string(kMaxStreams));
                  res.set_header("Retry-After", "10");
                  return;
              }
              // Starts at the current size, so only lines written after the view opens are sent.
              // Held in shared_ptrs because the provider's captures cannot be changed between
              // calls.
              auto pos = std::make_shared<long>(FileSize(file));
              auto idle = std::make_shared<int>(0);
              res.set_header("Cache-Control", "no-cache");
              res.set_chunked_content_provider(
                  "text/event-stream",
                  [file, pos, idle](size_t, httplib::DataSink& sink) {
                      std::string out;
                      long size = FileSize(file);
                      if (size > *pos) {
                          std::ifstream in(file, std::ios::binary);
                          in.seekg(*pos);
                          std::string line;
                          // A last line without its line end hits end of file, is not sent, and
                          // does not advance pos, so it is read again whole on a later call.
                          while (std::getline(in, line) && !in.eof()) {
                              *pos += long(line.size()) + 1;
                              out += "data: " + line + "\n\n";
                          }
                      } else if (size < *pos) {
                          *pos = size; // the log started again
                      }
                      // With 100 ms between calls, 50 quiet calls make about 5 s before a comment
                      // line is written to keep the stream alive.
                      if (out.empty() && ++*idle >= 50) {
                          out = ": idle\n\n"; // a closed client is noticed on writing
                          *idle = 0;
                      }
                      // Returning false ends the stream, which runs the release callback below.
                      if (!out.empty() && !sink.write(out.data(), out.size())) return false;
                      if (!sink.is_writable()) return false;
                      // Polls the file every 100 ms; each open view keeps its server thread in
                      // this loop.
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      return true;
                  },
                  [](bool) { gStreams.fetch_sub(1); });
          });
}

} // namespace ecfd
