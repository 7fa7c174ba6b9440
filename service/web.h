// What ecfd serves to browsers: cross-origin rules for web POS pages, the
// admin page and its files, metrics for Prometheus, the emulated printers'
// line and paper.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "core.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace ecfd {

struct WebOptions {
    std::vector<std::string> allowOrigins; // "https://pos.example", exactly
    bool loopbackOnly = true;              // every listener on loopback
    std::string emulatorDir;               // where --emulate keeps paper and line logs
};

// A Host header naming this machine's loopback ("127.0.0.1:8765",
// "localhost", "[::1]:8765", any 127.x.y.z).
bool LoopbackHost(const std::string& host);

// The admin page's own files (the page, its script and style): no data in
// them, so a browser may load them without the token and send the token
// with the page's requests.
bool PublicWebFile(const httplib::Request& req);

// The verdict on a request's origin before anything else runs.
enum class OriginVerdict { NoOrigin, Own, Allowed, Refused };
OriginVerdict JudgeOrigin(const std::string& origin, const std::string& host,
                          const WebOptions& opt);

// Called first by the front for every request: answers preflights and
// refuses what a browser sends from an origin not allowed; true when it
// answered.
bool WebPreRoute(const httplib::Request& req, httplib::Response& res, const WebOptions& opt);
// After the answer is made: the request's time, when it was an exchange
// with a printer.
void WebPostRoute(const httplib::Request& req, httplib::Response& res);
// The admin page, its files, /metrics and the emulated printers' views.
void InstallWeb(httplib::Server& s, Service* svc, const WebOptions& opt);

// The Prometheus text exposition of the service (tests read it too).
std::string MetricsText(Service* svc, const WebOptions& opt);

} // namespace ecfd
