#include "http.h"

#include <chrono>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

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

bool ValidId(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(std::isalnum((unsigned char)c) || c == '-' || c == '_')) return false;
    return true;
}

void Send(httplib::Response& res, const Answer& a) {
    res.status = a.status;
    // Whatever is unavailable now may pass: say when to ask again.
    if (a.status == 503 && !a.headers.count("Retry-After")) res.set_header("Retry-After", "2");
    for (const auto& h : a.headers)
        res.set_header(h.first.c_str(), h.second);
    std::string body = a.body.dump(-1, ' ', false, json::error_handler_t::replace);
    res.set_content(body, a.problem() ? "application/problem+json" : "application/json");
}

// A receipt's problem names its key and says it was not printed.
void ReceiptFields(httplib::Response& res, const std::string& key) {
    if (res.status != 400) return;
    json b = json::parse(res.body, nullptr, false);
    if (b.is_discarded()) return;
    b["key"] = key;
    b["state"] = "not-printed";
    res.set_content(b.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/problem+json");
}

void SendProblem(httplib::Response& res, int status, const std::string& kind,
                 const std::string& title, const std::string& detail) {
    Send(res, MakeProblem(status, kind, title, detail));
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
    const bool tokenAlways = open;
    const size_t maxBody = cfg.maxBodyBytes;
    const int maxDepth = cfg.maxJsonDepth;
    WebOptions web;
    web.allowOrigins = cfg.allowOrigins;
    web.loopbackOnly = !open;
    web.journal = cfg.journal;
    web.emulatorDir = cfg.emulatorDir;

    auto setup = [&](httplib::Server& s) {
        s.new_task_queue = [] { return new httplib::ThreadPool(64); };
        s.set_payload_max_length(maxBody);
        s.set_read_timeout(cfg.readTimeoutSeconds, 0);
        s.set_write_timeout(cfg.readTimeoutSeconds, 0);
        s.set_keep_alive_timeout(5);
        s.set_keep_alive_max_count(100);
        // An answer goes out as headers then body: without this, Nagle's
        // algorithm holds the body until the client's delayed ACK (40 ms a
        // request on a kept-alive connection).
        s.set_tcp_nodelay(true);
        s.set_post_routing_handler(WebPostRoute);
        s.set_pre_routing_handler([=](const httplib::Request& req, httplib::Response& res) {
            // Browsers: preflights and origins, before anything else runs.
            if (WebPreRoute(req, res, web)) return httplib::Server::HandlerResponse::Handled;
            if (req.headers.size() > 64) {
                SendProblem(res, 431, "invalid-request", "Too many header fields", "at most 64");
                return httplib::Server::HandlerResponse::Handled;
            }
            bool needs = (tokenAlways && !PublicWebFile(req)) ||
                         req.path.find("/calls") != std::string::npos;
            if (needs) {
                std::string auth = req.get_header_value("Authorization");
                const std::string bearer = "Bearer ";
                std::string presented =
                    auth.compare(0, bearer.size(), bearer) == 0 ? auth.substr(bearer.size()) : "";
                if (token.empty()) {
                    SendProblem(res, 403, "forbidden", "This endpoint needs a token",
                                "none is configured (tokenFile)");
                    return httplib::Server::HandlerResponse::Handled;
                }
                if (!TokenMatches(presented, token)) {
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
            const bool bodyMethod = req.method == "POST" || req.method == "PUT" ||
                                    req.method == "PATCH" || req.method == "DELETE";
            if (req.has_header("Transfer-Encoding") ||
                (bodyMethod && !req.has_header("Content-Length"))) {
                SendProblem(res, 411, "invalid-request", "A body needs its Content-Length",
                            "send the body with a Content-Length (not chunked)");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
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
        s.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                SendProblem(res, 500, "internal", "Internal error", "");
            });

        // Reads a JSON body within the limits; false after answering.
        auto body = [maxDepth](const httplib::Request& req, httplib::Response& res, json* out,
                               bool emptyOk) {
            if (req.body.empty() && emptyOk) {
                *out = json::object();
                return true;
            }
            std::string ct = req.get_header_value("Content-Type");
            if (ct.compare(0, 16, "application/json") != 0) {
                SendProblem(res, 415, "unsupported-media-type", "The body must be application/json",
                            "");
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
        };
        auto id = [](const httplib::Request& req, httplib::Response& res, std::string* out) {
            *out = req.matches[1];
            if (!ValidId(*out)) {
                SendProblem(res, 404, "not-found", "No such printer", "");
                return false;
            }
            return true;
        };

        s.Get("/printers", [svc](const httplib::Request&, httplib::Response& res) {
            Send(res, svc->ListPrinters());
        });
        s.Get(R"(/printers/([^/]+))",
              [svc, id](const httplib::Request& req, httplib::Response& res) {
                  std::string p;
                  if (id(req, res, &p)) Send(res, svc->GetPrinter(p));
              });
        s.Post(R"(/printers/([^/]+)/receipts)", [svc, id, body](const httplib::Request& req,
                                                                httplib::Response& res) {
            std::string p;
            json doc;
            if (!id(req, res, &p)) return;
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
            if (!body(req, res, &doc, false)) {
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
        });
        s.Get(R"(/tasks/([^/]+))", [svc](const httplib::Request& req, httplib::Response& res) {
            std::string t = req.matches[1];
            if (t.size() > 64) {
                SendProblem(res, 404, "not-found", "No such task", "");
                return;
            }
            Send(res, svc->Task(t));
        });
        s.Get(R"(/printers/([^/]+)/registers/([0-9]{2}))",
              [svc, id](const httplib::Request& req, httplib::Response& res) {
                  std::string p;
                  if (id(req, res, &p))
                      Send(res, svc->Operation(p, "register", {{"number", req.matches[2]}}));
              });
        s.Get("/journal", [svc](const httplib::Request& req, httplib::Response& res) {
            int limit = 100;
            if (req.has_param("limit")) {
                std::string l = req.get_param_value("limit");
                if (l.empty() || l.size() > 5 ||
                    l.find_first_not_of("0123456789") != std::string::npos || std::stoi(l) < 1 ||
                    std::stoi(l) > 10000) {
                    SendProblem(res, 400, "invalid-request", "limit is 1 to 10000", "");
                    return;
                }
                limit = std::stoi(l);
            }
            Send(res, svc->JournalList(req.get_param_value("printer"), req.get_param_value("state"),
                                       limit));
        });
        s.Post(R"(/printers/([^/]+)/calls)",
               [svc, id, body](const httplib::Request& req, httplib::Response& res) {
                   std::string p;
                   json j;
                   if (!id(req, res, &p) || !body(req, res, &j, false)) return;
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
               });
        s.Post(
            R"(/printers/([^/]+)/(x-reading|z-reading|text|drawer|cancel-last|tax-rate|clock|header|fiscal-memory))",
            [svc, id, body](const httplib::Request& req, httplib::Response& res) {
                std::string p;
                json j;
                if (!id(req, res, &p) || !body(req, res, &j, true)) return;
                Send(res, svc->Operation(p, req.matches[2], j));
            });
        InstallWeb(s, svc, web);
    };

    std::vector<std::unique_ptr<httplib::Server>> servers;
    for (const auto& a : addrs) {
        auto s = std::make_unique<httplib::Server>();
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
