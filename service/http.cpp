#include "http.h"

#include <chrono>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#ifndef _WIN32
#include <cerrno>
#include <poll.h>
#endif

#include "config.h"
#include "web.h"

namespace ecfd {

using nlohmann::json;

bool TokenMatches(const std::string& presented, const std::string& token) {
    if (token.empty()) return false;
    // Every byte of the longer one is looked at, whatever differs first.
    size_t n = std::max(presented.size(), token.size());
    unsigned char diff = presented.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < presented.size() ? (unsigned char)presented[i] : 0;
        unsigned char b = i < token.size() ? (unsigned char)token[i] : 0;
        diff |= (unsigned char)(a ^ b);
    }
    return diff == 0;
}

int JsonDepth(const std::string& t) {
    int depth = 0, max = 0;
    bool str = false, esc = false;
    for (char c : t) {
        if (str) {
            if (esc)
                esc = false;
            else if (c == '\\')
                esc = true;
            else if (c == '"')
                str = false;
        } else if (c == '"')
            str = true;
        else if (c == '[' || c == '{')
            max = std::max(max, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return max;
}

bool ValidKey(const std::string& k) {
    if (k.empty() || k.size() > 128) return false;
    for (unsigned char c : k)
        if (c < 33 || c > 126) return false;
    return true;
}

namespace {

std::mutex gMu;
std::vector<httplib::Server*> gServers;
std::atomic<bool> gStop{false};
void (*gOnListening)() = nullptr;

void Send(httplib::Response& res, const Answer& a) {
    res.status = a.status;
    // Whatever is unavailable now may pass: say when to ask again.
    if (a.status == 503 && !a.headers.count("Retry-After")) res.set_header("Retry-After", "2");
    for (const auto& h : a.headers)
        res.set_header(h.first.c_str(), h.second);
    std::string body = a.body.dump(-1, ' ', false, json::error_handler_t::replace);
    res.set_content(body, a.problem() ? "application/problem+json" : "application/json");
}

// A receipt's problem names its key and says it was not printed, nor recorded.
void ReceiptFields(httplib::Response& res, const std::string& key) {
    if (res.status != 400) return;
    json b = json::parse(res.body, nullptr, false);
    if (b.is_discarded()) return;
    b["key"] = key;
    b["state"] = "not-printed";
    b["final"] = false; // nothing recorded under the key
    res.set_content(b.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/problem+json");
}

void SendProblem(httplib::Response& res, int status, const std::string& kind,
                 const std::string& title, const std::string& detail) {
    Send(res, MakeProblem(status, kind, title, detail));
}

// ------------------------------------------------ the keys as they were sent

// cpp-httplib decodes %XX in every header value as it reads it (0.11.4:
// detail::parse_header), so "order-%41" and "order-A" would reach the
// routes as one Idempotency-Key, and a second sale would be answered with
// the first one's receipt. A key is compared byte for byte as the client
// sent it: the server reads each connection through KeyStream, which keeps
// the raw Idempotency-Key lines of a request's header section as the
// library reads them, and puts those values back in the request before it
// is routed. Nothing else of the request changes.

bool WaitSocket(socket_t s, bool write, time_t sec, time_t usec) {
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{long(sec), long(usec)};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv) > 0;
#else
    pollfd p{s, short(write ? POLLOUT : POLLIN), 0};
    const int ms = int(sec * 1000 + usec / 1000);
    for (;;) {
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
#endif
}

bool Address(socket_t s, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    sockaddr* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? getpeername(s, sa, &len) : getsockname(s, sa, &len)) != 0) return false;
    if (a.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    else if (a.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    else
        return false;
    char host[NI_MAXHOST] = {};
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return false;
    ip = host;
    return true;
}

class KeyStream : public httplib::Stream {
  public:
    KeyStream(socket_t s, time_t rs, time_t ru, time_t ws, time_t wu)
        : sock_(s), rs_(rs), ru_(ru), ws_(ws), wu_(wu) {}

    // Before each request of the connection: a new header section follows.
    void Start() {
        recording_ = true;
        first_ = true;
        line_.clear();
        keys_.clear();
    }
    // A request is waiting (already read ahead, or on the socket).
    bool WaitRequest(time_t sec) { return off_ < len_ || WaitSocket(sock_, false, sec, 0); }

    // Called by the library once it has parsed the header section: the
    // decoded keys give way to the raw ones, in the order they came.
    void RestoreKeys(httplib::Request& req) {
        recording_ = false;
        req.headers.erase(kKey);
        for (const auto& k : keys_)
            req.headers.emplace(kKey, k);
        keys_.clear();
    }

    bool is_readable() const override { return WaitSocket(sock_, false, rs_, ru_); }
    bool is_writable() const override { return WaitSocket(sock_, true, ws_, wu_); }

    ssize_t read(char* ptr, size_t size) override {
        if (off_ >= len_) {
            if (!is_readable()) return -1;
            ssize_t n = Recv(buf_, sizeof buf_);
            if (n <= 0) return n;
            off_ = 0;
            len_ = size_t(n);
        }
        size_t n = std::min(size, len_ - off_);
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        if (recording_) Note(ptr, n);
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
#ifdef _WIN32
        int n = ::send(sock_, ptr, int(std::min<size_t>(size, 1 << 30)), 0);
        return n;
#else
#ifdef MSG_NOSIGNAL
        const int flags = MSG_NOSIGNAL;
#else
        const int flags = 0;
#endif
        for (;;) {
            ssize_t n = ::send(sock_, ptr, size, flags);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
#endif
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(sock_, false, ip, port);
    }
    socket_t socket() const override {
        return sock_;
    }

  private:
    static constexpr const char* kKey = "Idempotency-Key";
    // The library refuses a longer header line, and more than 64 fields
    // are refused before routing: what is kept stays within those bounds.
    static constexpr size_t kLineMax = CPPHTTPLIB_HEADER_MAX_LENGTH;
    static constexpr size_t kKeysMax = 65;

    ssize_t Recv(char* p, size_t n) {
#ifdef _WIN32
        return ::recv(sock_, p, int(n), 0);
#else
        for (;;) {
            ssize_t r = ::recv(sock_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
#endif
    }

    // The header section, byte by byte as the library takes it: lines end
    // with CRLF (a bare LF line is skipped by the library, and here), the
    // first is the request line, an empty one ends the section.
    void Note(const char* p, size_t n) {
        for (size_t i = 0; i < n && recording_; ++i) {
            if (line_.size() <= kLineMax) line_ += p[i];
            if (p[i] != '\n') continue;
            EndLine();
            line_.clear();
        }
    }

    void EndLine() {
        const bool crlf = line_.size() >= 2 && line_[line_.size() - 2] == '\r';
        if (first_) {
            first_ = false;
            return;
        }
        if (!crlf || line_.size() > kLineMax) return;
        if (line_.size() == 2) {
            recording_ = false; // the end of the header section
            return;
        }
        const size_t name = std::strlen(kKey);
        if (line_.size() <= name || line_[name] != ':') return;
        for (size_t i = 0; i < name; ++i)
            if (std::tolower((unsigned char)line_[i]) != std::tolower((unsigned char)kKey[i]))
                return;
        // As the library trims a value: blanks after the colon and at the end.
        size_t b = name + 1, e = line_.size() - 2;
        while (b < e && (line_[b] == ' ' || line_[b] == '\t'))
            ++b;
        while (e > b && (line_[e - 1] == ' ' || line_[e - 1] == '\t'))
            --e;
        if (b < e && keys_.size() < kKeysMax) keys_.push_back(line_.substr(b, e - b));
    }

    socket_t sock_;
    time_t rs_, ru_, ws_, wu_;
    char buf_[4096];
    size_t off_ = 0, len_ = 0;
    bool recording_ = false, first_ = false;
    std::string line_;
    std::vector<std::string> keys_;
};

// httplib::Server reading each connection through KeyStream; the rest is
// the library's own loop (0.11.4's process_and_close_socket): requests
// while the connection is kept alive, at most keep_alive_max_count.
class KeyServer : public httplib::Server {
  private:
    bool process_and_close_socket(socket_t sock) override {
        KeyStream strm(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                       write_timeout_usec_);
        bool ret = false;
        for (size_t count = keep_alive_max_count_;
             svr_sock_ != INVALID_SOCKET && count > 0 && strm.WaitRequest(keep_alive_timeout_sec_);
             --count) {
            bool closed = false;
            strm.Start();
            ret = process_request(strm, count == 1, closed,
                                  [&strm](httplib::Request& req) { strm.RestoreKeys(req); });
            if (!ret || closed) break;
        }
#ifdef _WIN32
        shutdown(sock, SD_BOTH);
        closesocket(sock);
#else
        shutdown(sock, SHUT_RDWR);
        close(sock);
#endif
        return ret;
    }
};

// ------------------------------------------------ the server and its guards

using Req = httplib::Request;
using Res = httplib::Response;

// Threads, size and time limits, and the socket options of one listener.
void Configure(httplib::Server& s, const Config& cfg) {
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
    s.set_payload_max_length(cfg.maxBodyBytes);
    s.set_read_timeout(cfg.readTimeoutSeconds, 0);
    s.set_write_timeout(cfg.readTimeoutSeconds, 0);
    s.set_keep_alive_timeout(5);
    s.set_keep_alive_max_count(100);
    // An answer goes out as headers then body: without this, Nagle's
    // algorithm holds the body until the client's delayed ACK (40 ms a
    // request on a kept-alive connection).
    s.set_tcp_nodelay(true);
}

// What every request passes before its route.
struct Gate {
    WebOptions web;
    bool tokenAlways = false; // listening beyond loopback
    std::string token;
};

httplib::Server::HandlerResponse Guard(const Gate& g, const Req& req, Res& res) {
    // Browsers: preflights and origins, before anything else runs.
    if (WebPreRoute(req, res, g.web)) return httplib::Server::HandlerResponse::Handled;
    if (req.headers.size() > 64) {
        SendProblem(res, 431, "invalid-request", "Too many header fields", "at most 64");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Raw calls, and a person's word on the record (accepting another
    // printer), need the token even on loopback.
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return req.path.size() >= n && req.path.compare(req.path.size() - n, n, tail) == 0;
    };
    bool needs =
        (g.tokenAlways && !PublicWebFile(req)) || req.path.find("/calls") != std::string::npos ||
        (req.method == "POST" && req.path.compare(0, 10, "/printers/") == 0 && endsWith("/accept"));
    if (needs) {
        std::string auth = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        std::string presented =
            auth.compare(0, bearer.size(), bearer) == 0 ? auth.substr(bearer.size()) : "";
        if (g.token.empty()) {
            SendProblem(res, 403, "forbidden", "This endpoint needs a token",
                        "none is configured (tokenFile)");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!TokenMatches(presented, g.token)) {
            SendProblem(res, 401, "unauthorized", "A valid token is required",
                        "send Authorization: Bearer TOKEN");
            res.set_header("WWW-Authenticate", "Bearer");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    // The size limit holds a body to its Content-Length: a chunked
    // body, or one without a length, would be read with no bound
    // for as long as the client sends. Refused before any of it is
    // read (a POST without a length used to wait for the read time-out).
    const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                            req.method == "DELETE";
    if (req.has_header("Transfer-Encoding") || (bodyMethod && !req.has_header("Content-Length"))) {
        SendProblem(res, 411, "invalid-request", "A body needs its Content-Length",
                    "send the body with a Content-Length (not chunked)");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Problems for what no route answered, and for a route that threw.
void InstallErrors(httplib::Server& s) {
    s.set_error_handler([](const Req&, Res& res) {
        if (!res.body.empty()) return;
        const int st = res.status;
        if (st == 413)
            SendProblem(res, 413, "too-large", "The request is too large", "");
        else if (st == 404)
            SendProblem(res, 404, "not-found", "Not found", "");
        else
            SendProblem(res, st, "invalid-request", "The request cannot be served", "");
        res.status = st;
    });
    s.set_exception_handler([](const Req&, Res& res, std::exception_ptr) {
        SendProblem(res, 500, "internal", "Internal error", "");
    });
}

// ------------------------------------------------ what the routes share

// Reads a JSON body within the limits; false after answering.
bool ReadBody(const Req& req, Res& res, int maxDepth, json* out, bool emptyOk) {
    if (req.body.empty() && emptyOk) {
        *out = json::object();
        return true;
    }
    std::string ct = req.get_header_value("Content-Type");
    if (ct.compare(0, 16, "application/json") != 0) {
        SendProblem(res, 415, "unsupported-media-type", "The body must be application/json", "");
        return false;
    }
    if (JsonDepth(req.body) > maxDepth) {
        SendProblem(res, 400, "invalid-request", "The JSON is nested too deeply",
                    "at most " + std::to_string(maxDepth) + " levels");
        return false;
    }
    *out = json::parse(req.body, nullptr, false);
    if (out->is_discarded()) {
        SendProblem(res, 400, "invalid-request", "The body is not JSON", "");
        return false;
    }
    return true;
}

// The printer named by the path's first part; false after answering.
bool PrinterId(const Req& req, Res& res, std::string* out) {
    *out = req.matches[1];
    if (!ValidPrinterId(*out)) {
        SendProblem(res, 404, "not-found", "No such printer", "");
        return false;
    }
    return true;
}

// ------------------------------------------------ the routes, one each

// GET /printers
void GetPrinters(Service* svc, const Req&, Res& res) {
    Send(res, svc->ListPrinters());
}

// GET /printers/{id}
void GetPrinter(Service* svc, const Req& req, Res& res) {
    std::string p;
    if (PrinterId(req, res, &p)) Send(res, svc->GetPrinter(p));
}

// POST /printers/{id}/receipts
void PostReceipt(Service* svc, int maxDepth, const Req& req, Res& res) {
    std::string p;
    json doc;
    if (!PrinterId(req, res, &p)) return;
    std::string key = req.get_header_value("Idempotency-Key");
    if (key.empty()) {
        SendProblem(res, 400, "missing-key", "Idempotency-Key is required",
                    "send a fresh key per receipt and the same key when retrying");
        return;
    }
    if (!ValidKey(key)) {
        SendProblem(res, 400, "invalid-request", "Idempotency-Key is not valid",
                    "1 to 128 visible ASCII characters");
        ReceiptFields(res, "");
        return;
    }
    if (!ReadBody(req, res, maxDepth, &doc, false)) {
        ReceiptFields(res, key);
        return;
    }
    bool async = false;
    for (size_t i = 0, n = req.get_header_value_count("Prefer"); i < n; ++i)
        if (req.get_header_value("Prefer", i).find("respond-async") != std::string::npos)
            async = true;
    Answer a = svc->Receipt(p, key, doc, async);
    if (async && a.status == 202) a.headers["Preference-Applied"] = "respond-async";
    Send(res, a);
}

// GET /tasks/{id}
void GetTask(Service* svc, const Req& req, Res& res) {
    std::string t = req.matches[1];
    if (t.size() > 64) {
        SendProblem(res, 404, "not-found", "No such task", "");
        return;
    }
    Send(res, svc->Task(t));
}

// GET /printers/{id}/registers/{NN}
void GetRegister(Service* svc, const Req& req, Res& res) {
    std::string p;
    if (PrinterId(req, res, &p))
        Send(res, svc->Operation(p, "register", {{"number", req.matches[2]}}));
}

// The query's `limit` (1 to 10000, 100 when absent); false after answering.
bool Limit(const Req& req, Res& res, int* limit) {
    *limit = 100;
    if (!req.has_param("limit")) return true;
    std::string l = req.get_param_value("limit");
    if (l.empty() || l.size() > 5 || l.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(l) < 1 || std::stoi(l) > 10000) {
        SendProblem(res, 400, "invalid-request", "limit is 1 to 10000", "");
        return false;
    }
    *limit = std::stoi(l);
    return true;
}

// GET /journal?printer=&state=&limit=
void GetJournal(Service* svc, const Req& req, Res& res) {
    int limit;
    if (!Limit(req, res, &limit)) return;
    Send(res,
         svc->JournalList(req.get_param_value("printer"), req.get_param_value("state"), limit));
}

// GET /journal/events?printer=&kind=&limit=: what the journal recorded
// beside receipts, newest first.
void GetEvents(Service* svc, const Req& req, Res& res) {
    int limit;
    if (!Limit(req, res, &limit)) return;
    bool failed = true;
    std::vector<Event> events;
    if (svc->journal())
        events = svc->journal()->Events(req.get_param_value("printer"), req.get_param_value("kind"),
                                        limit, &failed);
    if (failed) {
        SendProblem(res, 503, "journal-unreadable", "The journal cannot be read", "");
        return;
    }
    json list = json::array();
    for (const Event& e : events) {
        json detail = e.detail.empty() ? json(nullptr) : json::parse(e.detail, nullptr, false);
        if (detail.is_discarded()) detail = e.detail; // kept as written
        list.push_back({{"id", e.id},
                        {"printer", e.printer},
                        {"kind", e.kind},
                        {"key", e.key.empty() ? json(nullptr) : json(e.key)},
                        {"by", e.by},
                        {"note", e.note},
                        {"at", IsoTime(e.at)},
                        {"detail", detail}});
    }
    Answer a;
    a.body = {{"events", list}};
    Send(res, a);
}

// POST /printers/{id}/calls
void PostCall(Service* svc, int maxDepth, const Req& req, Res& res) {
    std::string p;
    json j;
    if (!PrinterId(req, res, &p) || !ReadBody(req, res, maxDepth, &j, false)) return;
    if (!j.is_object() || !j.contains("export") || !j["export"].is_string()) {
        SendProblem(res, 400, "invalid-request", "\"export\" is required", "");
        return;
    }
    std::vector<std::string> args;
    for (const auto& a : j.value("args", json::array())) {
        if (!a.is_string() && !a.is_number_integer()) {
            SendProblem(res, 400, "invalid-request", "arguments are texts", "");
            return;
        }
        args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    }
    Send(res, svc->CallExport(p, j["export"], args));
}

// POST /printers/{id}/{operation}
void PostOperation(Service* svc, int maxDepth, const Req& req, Res& res) {
    std::string p;
    json j;
    if (!PrinterId(req, res, &p) || !ReadBody(req, res, maxDepth, &j, true)) return;
    Send(res, svc->Operation(p, req.matches[2], j));
}

// POST /printers/{id}/accept: a person takes the printer on the line as this one.
void PostAccept(Service* svc, int maxDepth, const Req& req, Res& res) {
    std::string p;
    json j;
    if (!PrinterId(req, res, &p) || !ReadBody(req, res, maxDepth, &j, false)) return;
    Send(res, svc->AcceptPrinter(p, j));
}

// The API's routes, in the order they are matched.
void InstallApi(httplib::Server& s, Service* svc, int maxDepth) {
    s.Get("/printers", [svc](const Req& q, Res& r) { GetPrinters(svc, q, r); });
    s.Get(R"(/printers/([^/]+))", [svc](const Req& q, Res& r) { GetPrinter(svc, q, r); });
    s.Post(R"(/printers/([^/]+)/receipts)",
           [svc, maxDepth](const Req& q, Res& r) { PostReceipt(svc, maxDepth, q, r); });
    s.Get(R"(/tasks/([^/]+))", [svc](const Req& q, Res& r) { GetTask(svc, q, r); });
    s.Get(R"(/printers/([^/]+)/registers/([0-9]{2}))",
          [svc](const Req& q, Res& r) { GetRegister(svc, q, r); });
    s.Get("/journal", [svc](const Req& q, Res& r) { GetJournal(svc, q, r); });
    s.Get("/journal/events", [svc](const Req& q, Res& r) { GetEvents(svc, q, r); });
    s.Post(R"(/printers/([^/]+)/calls)",
           [svc, maxDepth](const Req& q, Res& r) { PostCall(svc, maxDepth, q, r); });
    s.Post(R"(/printers/([^/]+)/accept)",
           [svc, maxDepth](const Req& q, Res& r) { PostAccept(svc, maxDepth, q, r); });
    s.Post(
        R"(/printers/([^/]+)/(x-reading|z-reading|text|drawer|cancel-last|tax-rate|clock|header|fiscal-memory))",
        [svc, maxDepth](const Req& q, Res& r) { PostOperation(svc, maxDepth, q, r); });
}

} // namespace

bool ServeHttp(Service* svc, const Config& cfg, const std::string& token, std::string* err) {
    std::vector<std::pair<std::string, int>> addrs;
    std::vector<std::string> listen = cfg.listen;
    if (listen.empty()) listen = {"127.0.0.1:8765", "[::1]:8765"};
    bool open = false; // any address beyond loopback
    for (const auto& l : listen) {
        std::string h;
        int p;
        if (!ParseListen(l, &h, &p)) {
            *err = "cannot listen on \"" + l + "\"";
            return false;
        }
        if (!IsLoopback(h)) open = true;
        addrs.push_back({h, p});
    }
    if (open && token.empty()) {
        *err = "listening beyond this machine needs a token (tokenFile in the configuration)";
        return false;
    }
    Gate gate;
    gate.tokenAlways = open;
    gate.token = token;
    gate.web.allowOrigins = cfg.allowOrigins;
    gate.web.loopbackOnly = !open;
    gate.web.emulatorDir = cfg.emulatorDir;

    auto setup = [&](httplib::Server& s) {
        Configure(s, cfg);
        s.set_post_routing_handler(WebPostRoute);
        s.set_pre_routing_handler(
            [gate](const Req& req, Res& res) { return Guard(gate, req, res); });
        InstallErrors(s);
        InstallApi(s, svc, cfg.maxJsonDepth);
        InstallWeb(s, svc, gate.web);
    };

    std::vector<std::unique_ptr<httplib::Server>> servers;
    for (const auto& a : addrs) {
        std::unique_ptr<httplib::Server> s = std::make_unique<KeyServer>();
        setup(*s);
        if (!s->bind_to_port(a.first.c_str(), a.second)) {
            // ::1 may be missing on a machine without IPv6: loopback on
            // 127.0.0.1 still serves.
            if (a.first == "::1" && addrs.size() > 1) {
                std::fprintf(LogStream(), "ecfd: not listening on [::1]:%d (no IPv6 loopback)\n",
                             a.second);
                continue;
            }
            *err = "cannot listen on " + a.first + ":" + std::to_string(a.second);
            return false;
        }
        servers.push_back(std::move(s));
    }
    {
        std::lock_guard<std::mutex> l(gMu);
        for (auto& s : servers)
            gServers.push_back(s.get());
    }
    std::vector<std::thread> threads;
    for (auto& s : servers)
        threads.emplace_back([&s] { s->listen_after_bind(); });
    // A listener heeds stop() only once it runs: wait for that (2 s at the
    // most: one that failed has ended) before saying so, and before acting
    // on a stop that came early, so that none is lost.
    for (int i = 0; i < 400; ++i) {
        bool all = true;
        for (auto& s : servers)
            all = all && s->is_running();
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(LogStream(), "ecfd: listening\n");
    if (gOnListening) gOnListening();
    if (gStop) ShutdownHttp();
    for (auto& t : threads)
        t.join();
    std::lock_guard<std::mutex> l(gMu);
    gServers.clear();
    return true;
}

void OnListening(void (*fn)()) {
    gOnListening = fn;
}

void ShutdownHttp() {
    gStop = true;
    std::lock_guard<std::mutex> l(gMu);
    for (auto* s : gServers)
        s->stop();
}

} // namespace ecfd
