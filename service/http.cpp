#include "http.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <httplib.h>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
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

// ------------------------------------------------ clients that would hold the service

// Each connection has a thread of its own while it is served, and a client
// that sends its request a byte at a time, or never ends its headers, would
// keep its thread for as long as it likes: enough of them and nobody else
// is answered. So a request must arrive whole within its time (from its
// first byte), its line and headers within their size, and the connections
// still waiting for or sending a request are bounded, per client address
// and all together: one more ends the oldest of them. An honest client's
// request arrives at once, so the oldest one waiting is the slowest.
struct ConnLimits {
    std::chrono::seconds request{20};
    size_t headerBytes = 64 * 1024;
    size_t perClient = 64;
    size_t waiting = 128;
};

// The client a connection comes from: its address, an IPv6 /64 counting as
// one (an address of the v4 in v6 form as that v4 address).
std::string ClientOf(socket_t s) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        return std::string("4") + std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    if (a.ss_family == AF_INET6) {
        const auto* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, mapped, 12) == 0)
            return std::string("4") + std::string(reinterpret_cast<const char*>(b + 12), 4);
        return std::string("6") + std::string(reinterpret_cast<const char*>(b), 8);
    }
    return "?";
}

std::string ClientText(const std::string& c) {
    char t[64] = "?";
    if (c.size() == 5 && c[0] == '4') {
        const auto* b = reinterpret_cast<const unsigned char*>(c.data() + 1);
        std::snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else if (c.size() == 9 && c[0] == '6') {
        const auto* b = reinterpret_cast<const unsigned char*>(c.data() + 1);
        std::snprintf(t, sizeof t, "%x:%x:%x:%x::/64", b[0] << 8 | b[1], b[2] << 8 | b[3],
                      b[4] << 8 | b[5], b[6] << 8 | b[7]);
    }
    return t;
}

// One connection, while it waits for a request or receives one.
struct Conn {
    socket_t sock;
    std::string client;
    bool waiting = false;
    std::atomic<bool> ended{false}; // ended by the bound: its request is never served
    std::list<Conn*>::iterator at;
};

// The connections waiting for a request or receiving one, oldest first.
class Waiting {
  public:
    explicit Waiting(const ConnLimits& l) : l_(l) {}

    // `c` waits for a request (or receives one); a client holding more than
    // its share, or all together more than theirs, lose their oldest.
    void Enter(Conn* c) {
        std::lock_guard<std::mutex> g(mu_);
        if (c->waiting || c->ended) return;
        c->waiting = true;
        c->at = order_.insert(order_.end(), c);
        if (++per_[c->client] > l_.perClient)
            for (Conn* o : order_)
                if (o->client == c->client) {
                    EndLocked(o, "too many connections of one client");
                    break;
                }
        while (order_.size() > l_.waiting)
            EndLocked(order_.front(), "too many connections waiting for a request");
    }

    // `c`'s request has arrived whole (or the connection ends): false when
    // it was ended meanwhile.
    bool Leave(Conn* c) {
        std::lock_guard<std::mutex> g(mu_);
        if (c->waiting) RemoveLocked(c);
        return !c->ended;
    }

  private:
    void RemoveLocked(Conn* c) {
        order_.erase(c->at);
        c->waiting = false;
        auto it = per_.find(c->client);
        if (--it->second == 0) per_.erase(it);
    }

    // Its reads end at once; its own thread answers nothing and closes it.
    void EndLocked(Conn* c, const char* why) {
        RemoveLocked(c);
        c->ended = true;
#ifdef _WIN32
        shutdown(c->sock, SD_BOTH);
#else
        shutdown(c->sock, SHUT_RDWR);
#endif
        // Said once a minute at most, however many.
        ++ended_;
        const auto now = std::chrono::steady_clock::now();
        if (logged_ && now - *logged_ < std::chrono::minutes(1)) return;
        logged_ = now;
        std::fprintf(LogStream(),
                     "ecfd: a connection from %s ended: %s (%llu so far; "
                     "maxConnectionsPerClient %zu, maxConnections %zu)\n",
                     ClientText(c->client).c_str(), why, (unsigned long long)ended_, l_.perClient,
                     l_.waiting * 2);
    }

    const ConnLimits l_;
    std::mutex mu_;
    std::list<Conn*> order_;
    std::map<std::string, size_t> per_;
    uint64_t ended_ = 0;
    std::optional<std::chrono::steady_clock::time_point> logged_;
};

// Threads for connections, made as they are needed up to `max`; beyond, a
// connection waits for one to be free. One for every address listened on.
// (The library's pool has a fixed number made at once, for each.)
class Pool : public httplib::TaskQueue {
  public:
    explicit Pool(size_t max) : max_(max) {}
    ~Pool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> l(mu_);
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < max_)
            threads_.emplace_back([this] { Work(); });
        else
            cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    void Work() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return; // stopping, nothing left
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            l.unlock();
            fn();
            l.lock();
        }
    }

    const size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stop_ = false;
};

// A listener's share of the pool: its connections end with the pool, once
// every listener has stopped.
class PoolShare : public httplib::TaskQueue {
  public:
    explicit PoolShare(Pool* pool) : pool_(pool) {}
    void enqueue(std::function<void()> fn) override { pool_->enqueue(std::move(fn)); }
    void shutdown() override {}

  private:
    Pool* pool_;
};

// A request the bound ended between its headers and its route: nothing of
// it runs (set by the connection's stream, read by the guard, one thread).
thread_local bool tEnded = false;
// A request answered with its body left unread (refused before it): the
// body would be read as the next request, so the connection ends after the
// answer (set by the guard, read by the connection's loop, one thread).
thread_local bool tFramingLost = false;

class KeyStream : public httplib::Stream {
  public:
    KeyStream(socket_t s, time_t rs, time_t ru, time_t ws, time_t wu, Waiting* waiting, Conn* conn,
              const ConnLimits& limits)
        : sock_(s), rs_(rs), ru_(ru), ws_(ws), wu_(wu), waiting_(waiting), conn_(conn),
          limits_(limits) {}

    // Before each request of the connection: a new header section follows,
    // and the request's time starts.
    void Start() {
        recording_ = true;
        first_ = true;
        line_.clear();
        keys_.clear();
        headerBytes_ = 0;
        bodyLeft_ = 0;
        armed_ = true;
        deadline_ = std::chrono::steady_clock::now() + limits_.request;
        tEnded = false;
        tFramingLost = false;
    }
    // A request is waiting (already read ahead, or on the socket); the
    // connection counts as waiting until it has arrived.
    bool WaitRequest(time_t sec) {
        waiting_->Enter(conn_);
        return !conn_->ended && (off_ < len_ || WaitSocket(sock_, false, sec, 0));
    }

    // Called by the library once it has parsed the header section: the
    // decoded keys give way to the raw ones, in the order they came. A
    // request without a body has arrived whole.
    void RestoreKeys(httplib::Request& req) {
        recording_ = false;
        req.headers.erase(kKey);
        for (const auto& k : keys_)
            req.headers.emplace(kKey, k);
        keys_.clear();
        // The body the library will read, by the same rule (0.11.4:
        // expect_content, then Content-Length as decoded).
        const std::string& m = req.method;
        const bool bodyMethod =
            m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "PRI";
        // Neither a length nor chunks: the body is empty (HTTP/1.1). Said so
        // to the library, which would otherwise read until the client closes.
        if (bodyMethod && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            req.headers.emplace("Content-Length", "0");
        if (bodyMethod)
            bodyLeft_ = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        if (bodyLeft_ == 0 && !Arrived()) tEnded = true;
    }

    bool is_readable() const override { return WaitSocket(sock_, false, rs_, ru_); }
    bool is_writable() const override { return WaitSocket(sock_, true, ws_, wu_); }

    ssize_t read(char* ptr, size_t size) override {
        if (cut_ || conn_->ended) return -1;
        if (recording_ && headerBytes_ >= limits_.headerBytes) {
            Cut(first_ ? 414 : 431);
            return -1;
        }
        if (off_ >= len_) {
            if (!WaitData()) return -1;
            ssize_t n = Recv(buf_, sizeof buf_);
            if (n <= 0) return n;
            off_ = 0;
            len_ = size_t(n);
        }
        size_t n = std::min(size, len_ - off_);
        if (recording_) n = std::min(n, limits_.headerBytes - headerBytes_);
        if (!recording_ && bodyLeft_ > 0) n = size_t(std::min<uint64_t>(n, bodyLeft_));
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        if (recording_) {
            Note(ptr, n);
        } else if (bodyLeft_ > 0) {
            bodyLeft_ -= n;
            if (bodyLeft_ == 0 && !Arrived()) return -1;
        }
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (cut_) return -1; // answered already, and ending
        // An answer before the whole request (a refusal) ends its time too;
        // "100 Continue" asks for the body.
        if (armed_ && !(size >= 13 && std::memcmp(ptr, "HTTP/1.1 100 ", 13) == 0)) Arrived();
        return Send(ptr, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    static constexpr const char* kKey = "Idempotency-Key";
    // The library refuses a longer header line, and more than 64 fields
    // are refused before routing: what is kept stays within those bounds.
    static constexpr size_t kLineMax = CPPHTTPLIB_HEADER_MAX_LENGTH;
    static constexpr size_t kKeysMax = 65;

    // The request has arrived whole: its time ends, the connection no
    // longer waits. False when the bound ended it meanwhile.
    bool Arrived() {
        armed_ = false;
        return waiting_->Leave(conn_);
    }

    // Data on the socket within the read time-out, and within the request's
    // time while it arrives (past it: answered 408).
    bool WaitData() {
        time_t sec = rs_, usec = ru_;
        bool last = false; // the wait ends with the request's time
        if (armed_) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                Cut(408);
                return false;
            }
            if (left < std::chrono::seconds(rs_) + std::chrono::microseconds(ru_)) {
                last = true;
                sec = time_t(left.count() / 1000000);
                usec = time_t(left.count() % 1000000) + 1000; // not short of it
                if (usec >= 1000000) ++sec, usec -= 1000000;
            }
        }
        if (WaitSocket(sock_, false, sec, usec)) return true;
        if (last) Cut(408);
        return false;
    }

    // Answers a request that broke a bound, before the library reads on;
    // the connection then ends.
    void Cut(int status) {
        if (cut_) return;
        armed_ = false;
        waiting_->Leave(conn_);
        const char* reason = status == 408   ? "Request Timeout"
                             : status == 414 ? "URI Too Long"
                                             : "Request Header Fields Too Large";
        const std::string detail =
            status == 408
                ? "a request arrives whole within " + std::to_string(limits_.request.count()) +
                      " s (requestTimeoutSeconds)"
                : "the request line and headers take at most " +
                      std::to_string(limits_.headerBytes) + " bytes (maxHeaderBytes)";
        const std::string body =
            MakeProblem(status, "invalid-request",
                        status == 408 ? "The request did not arrive in time"
                                      : "The request's header section is too large",
                        detail)
                .body.dump();
        const std::string answer =
            "HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Type: application/problem+json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        Send(answer.data(), answer.size());
        cut_ = true;
    }

    ssize_t Send(const char* ptr, size_t size) {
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
            ++headerBytes_;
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
    Waiting* waiting_;
    Conn* conn_;
    const ConnLimits& limits_;
    size_t headerBytes_ = 0; // of this request's line and headers, so far
    uint64_t bodyLeft_ = 0;  // of its body, still to come
    bool armed_ = false, cut_ = false;
    std::chrono::steady_clock::time_point deadline_;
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
  public:
    KeyServer(Waiting* waiting, const ConnLimits& limits) : waiting_(waiting), limits_(limits) {}
    // Serves on a socket bound and listening already (BindHttp's).
    void Adopt(socket_t s) { svr_sock_ = s; }

  private:
    bool process_and_close_socket(socket_t sock) override {
        Conn conn;
        conn.sock = sock;
        conn.client = ClientOf(sock);
        KeyStream strm(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                       write_timeout_usec_, waiting_, &conn, limits_);
        bool ret = false;
        for (size_t count = keep_alive_max_count_;
             svr_sock_ != INVALID_SOCKET && count > 0 && strm.WaitRequest(keep_alive_timeout_sec_);
             --count) {
            bool closed = false;
            strm.Start();
            ret = process_request(strm, count == 1, closed,
                                  [&strm](httplib::Request& req) { strm.RestoreKeys(req); });
            if (!ret || closed) break;
            if (tFramingLost) {
                Drain(sock);
                break;
            }
        }
        waiting_->Leave(&conn); // before its socket closes: nothing ends it after
#ifdef _WIN32
        shutdown(sock, SD_BOTH);
        closesocket(sock);
#else
        shutdown(sock, SHUT_RDWR);
        close(sock);
#endif
        return ret;
    }

    // Ends a connection whose answer is sent while the client may still be
    // sending: what it sent is read and dropped for a moment (at most 1 s,
    // 1 MiB), so that closing with unread data does not reset the
    // connection before the client has read the answer.
    static void Drain(socket_t sock) {
#ifdef _WIN32
        shutdown(sock, SD_SEND);
#else
        shutdown(sock, SHUT_WR);
#endif
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char buf[4096];
        for (size_t total = 0; total < (1u << 20);) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !WaitSocket(sock, false, time_t(left.count() / 1000000),
                                                 time_t(left.count() % 1000000)))
                break;
            const auto n = ::recv(sock, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += size_t(n);
        }
    }

    Waiting* waiting_;
    const ConnLimits limits_;
};

// ------------------------------------------------ the server and its guards

using Req = httplib::Request;
using Res = httplib::Response;

// Threads, size and time limits, and the socket options of one listener.
void Configure(httplib::Server& s, const Config& cfg, Pool* pool) {
    s.new_task_queue = [pool] { return new PoolShare(pool); };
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

httplib::Server::HandlerResponse Screen(const Gate& g, const Req& req, Res& res);

// Every request passes here first. One answered before its body is read,
// or carrying a body no route reads (a GET's), is answered with Connection:
// close and its connection ended: read on, its body would be taken for the
// next request, and the requests pipelined behind it answered wrongly.
httplib::Server::HandlerResponse Guard(const Gate& g, const Req& req, Res& res) {
    const bool body =
        req.has_header("Transfer-Encoding") ||
        std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0;
    httplib::Server::HandlerResponse r = Screen(g, req, res);
    const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                            req.method == "DELETE";
    if (r == httplib::Server::HandlerResponse::Unhandled && body && !bodyMethod) {
        SendProblem(res, 400, "invalid-request", "A " + req.method + " request has no body",
                    "send it without Content-Length or Transfer-Encoding");
        r = httplib::Server::HandlerResponse::Handled;
    }
    if (r == httplib::Server::HandlerResponse::Handled && body) {
        tFramingLost = true;
        // The request is the library's own object, not a constant one: its
        // Connection header is what makes the answer say close.
        Req& own = const_cast<Req&>(req);
        own.headers.erase("Connection");
        own.headers.emplace("Connection", "close");
    }
    return r;
}

// The checks before any route: origins, the token, the body's framing.
httplib::Server::HandlerResponse Screen(const Gate& g, const Req& req, Res& res) {
    // Ended by the bound on waiting connections: nobody hears the answer.
    if (tEnded) {
        SendProblem(res, 503, "unavailable", "The connection was ended", "");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Browsers: preflights and origins, before anything else runs.
    if (WebPreRoute(req, res, g.web)) return httplib::Server::HandlerResponse::Handled;
    if (req.headers.size() > 64) {
        SendProblem(res, 431, "invalid-request", "Too many header fields", "at most 64");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Raw calls, and a person's word on the record (accepting another
    // printer, resolving a receipt), need the token even on loopback.
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return req.path.size() >= n && req.path.compare(req.path.size() - n, n, tail) == 0;
    };
    bool needs = (g.tokenAlways && !PublicWebFile(req)) ||
                 req.path.find("/calls") != std::string::npos ||
                 (req.method == "POST" && req.path.compare(0, 10, "/printers/") == 0 &&
                  endsWith("/accept")) ||
                 (req.method == "POST" && req.path.compare(0, 10, "/receipts/") == 0 &&
                  endsWith("/resolve"));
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
    // The size limit holds a body to its Content-Length: a chunked body
    // would be read with no bound for as long as the client sends. Refused
    // before any of it is read. (A POST with neither is an empty body.)
    if (req.has_header("Transfer-Encoding")) {
        SendProblem(res, 411, "invalid-request", "A body needs its Content-Length",
                    "send the body with a Content-Length (not chunked)");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Problems for what no route answered, and for a route that threw.
// The methods a path of the API takes ("GET", "POST"), "" when none: a
// path no route of the request's method matched may be another method's.
std::string MethodsOf(const std::string& path) {
    static const std::regex get(
        R"(/printers(/[^/]+(/registers/[0-9]{2}|/paper|/trace|/line)?)?|/tasks/[^/]+|/journal(/events)?|/metrics)");
    static const std::regex post(
        R"(/printers/[^/]+/(receipts|calls|accept|x-reading|z-reading|text|drawer|cancel-last|tax-rate|clock|header|fiscal-memory)|/receipts/.+/(resolve|cancel))");
    if (std::regex_match(path, get)) return "GET";
    if (std::regex_match(path, post)) return "POST";
    return "";
}

void InstallErrors(httplib::Server& s) {
    s.set_error_handler([](const Req& req, Res& res) {
        if (!res.body.empty()) return;
        int st = res.status;
        const std::string allow = st == 404 ? MethodsOf(req.path) : "";
        if (!allow.empty() && allow != req.method) {
            st = 405;
            res.set_header("Allow", allow + ", OPTIONS");
            SendProblem(res, 405, "invalid-request", "Method not allowed",
                        req.path + " takes " + allow);
        } else if (st == 413)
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
    if (req.body.empty()) {
        SendProblem(res, 400, "invalid-request", "This request needs a body",
                    "a JSON document, with its Content-Length");
        return false;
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

// GET /events: what happens, pushed as Server-Sent Events (text/event-stream):
// `printer` (a printer's state and health, each printer's at once on
// connecting), `receipt` (a receipt became final), `outside-document`. Each
// has an id; a client that reconnects with Last-Event-ID is given what it
// missed while it is kept (else an event `missed` says so first).
void StreamEvents(Service* svc, const Req& req, Res& res) {
    EventBus* bus = svc->events();
    int64_t after = bus->Last();
    const std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty() && last.size() <= 18 &&
        last.find_first_not_of("0123456789") == std::string::npos)
        after = std::min<int64_t>(std::stoll(last), after);
    std::string hello = "retry: 2000\n\n";
    for (const auto& p : svc->ListPrinters().body.value("printers", json::array())) {
        json e = {{"printer", p.value("id", "")},
                  {"state", p.value("state", "")},
                  {"health", p.value("health", json::object())}};
        if (p.contains("reason")) e["reason"] = p["reason"];
        hello += "event: printer\ndata: " + e.dump() + "\n\n";
    }
    res.set_header("Cache-Control", "no-store");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream", [bus, after, hello, first](size_t, httplib::DataSink& sink) mutable {
            std::string out;
            if (*first) {
                *first = false;
                out = hello;
            }
            bool missed = false;
            std::vector<EventBus::Item> items;
            // A keep-alive comment every 15 s at most; the service's stop
            // is seen within a second.
            for (int i = 0; i < 15 && items.empty() && !gStop && !bus->Closed(); ++i)
                items = bus->Since(after, 1000, &missed);
            if (gStop || bus->Closed()) {
                sink.done();
                return false;
            }
            if (missed) out += "event: missed\ndata: {}\n\n";
            if (items.empty() && out.empty()) out = ": keep-alive\n\n";
            for (const auto& it : items) {
                out += "id: " + std::to_string(it.id) + "\nevent: " + it.type +
                       "\ndata: " + it.data.dump(-1, ' ', false, json::error_handler_t::replace) +
                       "\n\n";
                after = it.id;
            }
            return sink.write(out.data(), out.size());
        });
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

// POST /receipts/{key}/resolve: a person's word on a receipt waiting for
// one. The key is the rest of the path, percent-decoded (a key may hold '/').
void PostResolve(Service* svc, int maxDepth, const Req& req, Res& res) {
    const std::string key = req.matches[1];
    json j;
    if (!ValidKey(key)) {
        SendProblem(res, 404, "not-found", "No such receipt", "");
        return;
    }
    if (!ReadBody(req, res, maxDepth, &j, false)) return;
    Send(res, svc->Resolve(key, j));
}

// POST /receipts/{key}/cancel: a printed receipt cancelled while it is its
// printer's last document, and recorded.
void PostCancel(Service* svc, int maxDepth, const Req& req, Res& res) {
    const std::string key = req.matches[1];
    json j;
    if (!ValidKey(key)) {
        SendProblem(res, 404, "not-found", "No such receipt", "");
        return;
    }
    if (!ReadBody(req, res, maxDepth, &j, true)) return;
    Send(res, svc->Cancel("", key, j));
}

// The API's routes, in the order they are matched.
void InstallApi(httplib::Server& s, Service* svc, int maxDepth) {
    s.Get("/printers", [svc](const Req& q, Res& r) { GetPrinters(svc, q, r); });
    s.Get("/events", [svc](const Req& q, Res& r) { StreamEvents(svc, q, r); });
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
    s.Post(R"(/receipts/(.+)/resolve)",
           [svc, maxDepth](const Req& q, Res& r) { PostResolve(svc, maxDepth, q, r); });
    s.Post(R"(/receipts/(.+)/cancel)",
           [svc, maxDepth](const Req& q, Res& r) { PostCancel(svc, maxDepth, q, r); });
    s.Post(
        R"(/printers/([^/]+)/(x-reading|z-reading|text|drawer|cancel-last|tax-rate|clock|header|fiscal-memory))",
        [svc, maxDepth](const Req& q, Res& r) { PostOperation(svc, maxDepth, q, r); });
}

} // namespace

namespace {

// ------------------------------------------------ the addresses, bound once

// The library binds with SO_REUSEPORT (0.11.4: default_socket_options), so
// that a second service on the same port started too, and the system
// shared the connections between the two: half the receipts went to the
// other one, its journal and its printers. The sockets are made here
// instead, with SO_REUSEADDR alone (a restart while old connections linger
// still binds; a second listener does not), SO_EXCLUSIVEADDRUSE on
// Windows; otherwise as the library makes them.
struct Listener {
    std::string host;
    int port;
    socket_t sock;
};
struct Bound {
    bool done = false;
    bool open = false; // an address beyond loopback
    std::vector<Listener> listeners;
};
Bound gBound;

int LastSocketError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

void CloseSocket(socket_t s) {
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

bool InUse(int e) {
#ifdef _WIN32
    // A port held with SO_EXCLUSIVEADDRUSE answers WSAEACCES to some binds.
    return e == WSAEADDRINUSE || e == WSAEACCES;
#else
    return e == EADDRINUSE;
#endif
}

bool NotHere(int e) { // the address is not one of this machine's
#ifdef _WIN32
    return e == WSAEADDRNOTAVAIL || e == WSAEAFNOSUPPORT;
#else
    return e == EADDRNOTAVAIL || e == EAFNOSUPPORT;
#endif
}

std::string SocketErrorText(int e) {
    if (InUse(e)) return "the address is in use (another ecfd, or another program, listens there)";
#ifdef _WIN32
    return "socket error " + std::to_string(e);
#else
    return std::strerror(e);
#endif
}

// A listening socket on host:port; INVALID_SOCKET with the error (`*error`,
// 0 when the name gave no address). `v6only`: an IPv6 socket takes IPv6
// alone (the port is listened on for IPv4 too).
socket_t Listen(const std::string& host, int port, bool v6only, int* error) {
    *error = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return INVALID_SOCKET;
    socket_t sock = INVALID_SOCKET;
    for (addrinfo* a = found; a && sock == INVALID_SOCKET; a = a->ai_next) {
#ifdef _WIN32
        socket_t s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
        if (s == INVALID_SOCKET) s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
#else
        socket_t s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
#endif
        if (s == INVALID_SOCKET) {
            *error = LastSocketError();
            continue;
        }
#ifndef _WIN32
        fcntl(s, F_SETFD, FD_CLOEXEC); // not the workers'
#endif
        int yes = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
#ifdef _WIN32
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
#else
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
        if (a->ai_family == AF_INET6) {
            int only = v6only ? 1 : 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                       sizeof only);
        }
        if (::bind(s, a->ai_addr, socklen_t(a->ai_addrlen)) != 0 ||
            ::listen(s, CPPHTTPLIB_LISTEN_BACKLOG) != 0) {
            *error = LastSocketError();
            CloseSocket(s);
            continue;
        }
        sock = s;
    }
    freeaddrinfo(found);
    return sock;
}

} // namespace

bool BindHttp(const Config& cfg, const std::string& token, std::string* err) {
    if (gBound.done) return true;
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
    std::vector<Listener> bound;
    auto undo = [&bound] {
        for (const auto& b : bound)
            CloseSocket(b.sock);
    };
    for (const auto& a : addrs) {
        // An IPv6 address takes IPv4 too (as the library's did), unless the
        // same port is listened on for IPv4 as well.
        bool v6only = false;
        for (const auto& b : addrs)
            if (b.second == a.second && b.first.find(':') == std::string::npos) v6only = true;
        int error = 0;
        socket_t s = Listen(a.first, a.second, v6only, &error);
        const std::string where =
            (a.first.find(':') == std::string::npos ? a.first : "[" + a.first + "]") + ":" +
            std::to_string(a.second);
        if (s == INVALID_SOCKET) {
            // ::1 may be missing on a machine without IPv6: loopback on
            // 127.0.0.1 still serves.
            if (a.first == "::1" && addrs.size() > 1 && (error == 0 || NotHere(error))) {
                std::fprintf(LogStream(), "ecfd: not listening on %s (no IPv6 loopback)\n",
                             where.c_str());
                continue;
            }
            *err = "cannot listen on " + where +
                   (error ? ": " + SocketErrorText(error) : ": no such address");
            undo();
            return false;
        }
        bound.push_back({a.first, a.second, s});
    }
    gBound.done = true;
    gBound.open = open;
    gBound.listeners = bound;
    return true;
}

bool ServeHttp(Service* svc, const Config& cfg, const std::string& token, std::string* err) {
    if (!BindHttp(cfg, token, err)) return false;
    const bool open = gBound.open;
    Gate gate;
    gate.tokenAlways = open;
    gate.token = token;
    gate.web.allowOrigins = cfg.allowOrigins;
    gate.web.loopbackOnly = !open;
    gate.web.emulatorDir = cfg.emulatorDir;

    auto setup = [&](httplib::Server& s, Pool* pool) {
        Configure(s, cfg, pool);
        s.set_post_routing_handler(WebPostRoute);
        s.set_pre_routing_handler(
            [gate](const Req& req, Res& res) { return Guard(gate, req, res); });
        InstallErrors(s);
        InstallApi(s, svc, cfg.maxJsonDepth);
        InstallWeb(s, svc, gate.web);
    };

    ConnLimits limits;
    limits.request = std::chrono::seconds(cfg.requestTimeoutSeconds);
    limits.headerBytes = cfg.maxHeaderBytes;
    limits.perClient = size_t(cfg.maxConnectionsPerClient);
    limits.waiting = std::max<size_t>(1, size_t(cfg.maxConnections) / 2);
    Waiting waiting(limits); // one for every address listened on
    Pool pool(size_t(cfg.maxConnections));

    std::vector<std::unique_ptr<httplib::Server>> servers;
    for (const auto& b : gBound.listeners) {
        auto s = std::make_unique<KeyServer>(&waiting, limits);
        setup(*s, &pool);
        s->Adopt(b.sock);
        servers.push_back(std::move(s));
    }
    gBound.listeners.clear(); // the servers close them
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
    pool.shutdown(); // the connections still served end before their servers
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
