#include "config.h"

#include <regex>

#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#endif

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace ecfd {

using nlohmann::json;

#if defined(_WIN32)
// The system's own answer, not %ProgramData%: a service's environment need
// not have it, or may have another value than the technician's console.
static std::string ProgramDataDir() {
    char d[MAX_PATH];
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, d) != S_OK)
        std::strcpy(d, "C:\\ProgramData");
    return std::string(d) + "\\ecfd";
}
std::string DefaultConfigFile() {
    return ProgramDataDir() + "\\ecfd.conf";
}
std::string DefaultJournal() {
    return ProgramDataDir() + "\\journal.db";
}
#else
std::string DefaultConfigFile() {
    return "/etc/ecfd/ecfd.conf";
}
std::string DefaultJournal() {
    return "/var/lib/ecfd/journal.db";
}
#endif

bool ValidPrinterId(const std::string& id) {
    if (id.empty() || id.size() > kPrinterIdMax) return false;
    for (char c : id)
        if (!(std::isalnum((unsigned char)c) || c == '-' || c == '_')) return false;
    return true;
}

// "statusBytes": {"81": {"carriedOut": false, "condition": "paper-out",
// "meaning": "..."}}: the bytes this printer answers differently from its
// model's table, by decimal value.
static bool ParseStatusBytes(const json& j, std::map<int, ecf::StatusInfo>* out, std::string* err) {
    static const char* const kConditions[] = {"paper-out",   "paper-low",          "day-closed",
                                              "memory-full", "memory-nearly-full", "cover-open"};
    if (!j.is_object()) return *err = "statusBytes is an object of status bytes", false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        const bool digits =
            !k.empty() && k.size() <= 3 && k.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoi(k) > 255)
            return *err = "statusBytes: \"" + k + "\" is not a byte (0 to 255, in decimal)", false;
        const json& v = it.value();
        if (!v.is_object() || !v.contains("carriedOut") || !v["carriedOut"].is_boolean())
            return *err = "statusBytes " + k + ": carriedOut (true or false) is required", false;
        ecf::StatusInfo s;
        s.carriedOut = v["carriedOut"].get<bool>();
        s.condition = v.value("condition", std::string());
        s.meaning = v.value("meaning", std::string());
        s.action = v.value("action", std::string());
        s.name = v.value("name", std::string());
        if (!s.condition.empty() && std::find(std::begin(kConditions), std::end(kConditions),
                                              s.condition) == std::end(kConditions))
            return *err = "statusBytes " + k + ": no condition \"" + s.condition + "\"", false;
        if (s.meaning.empty()) s.meaning = "status byte " + k + " (this printer's own)";
        (*out)[std::stoi(k)] = s;
    }
    return true;
}

static bool ValidRegister(const std::string& r) {
    return r.size() == 2 && std::isdigit((unsigned char)r[0]) && std::isdigit((unsigned char)r[1]);
}

bool ParsePrinterArg(const std::string& arg, PrinterConfig* p, std::string* err) {
    size_t eq = arg.find('='), colon = arg.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos) {
        *err = "--printer takes ID=MODEL:PORT, not \"" + arg + "\"";
        return false;
    }
    p->id = arg.substr(0, eq);
    std::string model = arg.substr(eq + 1, colon - eq - 1);
    p->port = arg.substr(colon + 1);
    if (!ValidPrinterId(p->id)) {
        *err = "printer id \"" + p->id + "\": letters, digits, - and _, at most " +
               std::to_string(kPrinterIdMax);
        return false;
    }
    if (!ParseModel(model, &p->model)) {
        *err = "printer " + p->id + ": model \"" + model + "\" is neither fiskal32 nor ecfif32";
        return false;
    }
    if (p->port.empty()) {
        *err = "printer " + p->id + ": no port";
        return false;
    }
    return true;
}

bool ParseListen(const std::string& s, std::string* host, int* port) {
    std::string h, ps;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) return false;
        h = s.substr(1, close - 1);
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':') return false;
            ps = s.substr(close + 2);
        }
    } else {
        size_t c = s.rfind(':');
        if (c != std::string::npos && s.find(':') != c) {
            h = s; // a bare IPv6 address
        } else if (c != std::string::npos) {
            h = s.substr(0, c);
            ps = s.substr(c + 1);
        } else
            h = s;
    }
    int p = 8765;
    if (!ps.empty()) {
        p = 0;
        for (char c : ps) {
            if (c < '0' || c > '9' || p > 65535) return false;
            p = p * 10 + (c - '0');
        }
        if (p < 1 || p > 65535) return false;
    }
    if (h.empty()) return false;
    *host = h;
    *port = p;
    return true;
}

bool IsLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" ||
           host.compare(0, 4, "127.") == 0;
}

bool LoadConfig(const std::string& file, Config* cfg, std::string* err) {
    std::ifstream in(file);
    if (!in) {
        *err = file + ": cannot be read";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    json j;
    std::string at;
    try {
        j = json::parse(ss.str(), nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        // Where the mistake is, for whoever edits the file by hand.
        std::string w = e.what();
        size_t pos = w.find("at line");
        at = " (" + (pos == std::string::npos ? w : w.substr(pos)) + ")";
        j = json();
    }
    if (!j.is_object()) {
        *err = file + ": not a JSON object" + at;
        return false;
    }
    auto where = [&](const std::string& f) { return file + ": " + f; };
    try {
        if (j.contains("listen")) {
            cfg->listen.clear();
            for (const auto& l : j["listen"]) {
                std::string h;
                int p;
                if (!ParseListen(l.get<std::string>(), &h, &p)) {
                    *err = where("listen: \"" + l.get<std::string>() + "\" is not host:port");
                    return false;
                }
                cfg->listen.push_back(l.get<std::string>());
            }
        }
        if (j.contains("journal")) cfg->journal = j["journal"].get<std::string>();
        if (j.contains("tokenFile")) cfg->tokenFile = j["tokenFile"].get<std::string>();
        if (j.contains("keepDays")) cfg->keepDays = j["keepDays"].get<int>();
        if (j.contains("queueLimit")) cfg->queueLimit = j["queueLimit"].get<size_t>();
        if (j.contains("maxBodyBytes")) cfg->maxBodyBytes = j["maxBodyBytes"].get<size_t>();
        if (j.contains("maxJsonDepth")) cfg->maxJsonDepth = j["maxJsonDepth"].get<int>();
        if (j.contains("readTimeoutSeconds"))
            cfg->readTimeoutSeconds = j["readTimeoutSeconds"].get<int>();
        if (j.contains("callTimeoutSeconds"))
            cfg->callTimeoutSeconds = j["callTimeoutSeconds"].get<int>();
        // The bounds on clients: below these the service would refuse honest ones.
        const std::pair<const char*, int> atLeast[] = {{"requestTimeoutSeconds", 1},
                                                       {"maxHeaderBytes", 8192},
                                                       {"maxConnectionsPerClient", 4},
                                                       {"maxConnections", 16}};
        for (const auto& b : atLeast)
            if (j.contains(b.first) && j[b.first].get<long long>() < b.second) {
                *err = where(std::string(b.first) + " is at least " + std::to_string(b.second));
                return false;
            }
        if (j.contains("requestTimeoutSeconds"))
            cfg->requestTimeoutSeconds = j["requestTimeoutSeconds"].get<int>();
        if (j.contains("maxHeaderBytes")) cfg->maxHeaderBytes = j["maxHeaderBytes"].get<size_t>();
        if (j.contains("maxConnectionsPerClient"))
            cfg->maxConnectionsPerClient = j["maxConnectionsPerClient"].get<int>();
        if (j.contains("maxConnections")) cfg->maxConnections = j["maxConnections"].get<int>();
        if (j.contains("allowOrigins")) {
            cfg->allowOrigins.clear();
            for (const auto& o : j["allowOrigins"]) {
                if (!ValidOrigin(o.get<std::string>())) {
                    *err = where("allowOrigins: \"" + o.get<std::string>() +
                                 "\" is not an origin (scheme://host[:port])");
                    return false;
                }
                cfg->allowOrigins.push_back(o.get<std::string>());
            }
        }
        if (j.contains("apiDir")) cfg->apiDir = j["apiDir"].get<std::string>();
        std::set<std::string> ids;
        for (const auto& pj : j.value("printers", json::array())) {
            PrinterConfig p;
            p.id = pj.at("id").get<std::string>();
            if (!ValidPrinterId(p.id)) {
                *err = where("printer id \"" + p.id + "\": letters, digits, - and _, at most " +
                             std::to_string(kPrinterIdMax));
                return false;
            }
            if (!ids.insert(p.id).second) {
                *err = where("printer \"" + p.id + "\" is named twice");
                return false;
            }
            if (!ParseModel(pj.at("model").get<std::string>(), &p.model)) {
                *err = where("printer " + p.id + ": model is fiskal32 or ecfif32");
                return false;
            }
            p.port = pj.at("port").get<std::string>();
            p.codePage = pj.value("codePage", p.codePage);
            p.library = pj.value("library", std::string());
            if (pj.contains("footer")) {
                std::string why;
                p.footer = pj["footer"].get<std::string>();
                if (!CheckFooter(p.model, p.footer, &why)) {
                    *err = where("printer " + p.id + ": footer " + why);
                    return false;
                }
            }
            json r = pj.value("registers", json::object());
            RegisterMap& m = p.registers;
            const std::pair<const char*, std::string*> regs[] = {
                {"receiptCounter", &m.counter},
                {"documentOpen", &m.docOpen},
                {"grandTotal", &m.grandTotal},
                {"subtotal", &m.subtotal},
                {"clock", &m.clock},
                {"cancellations", &m.cancellations},
                {"reductions", &m.reductions}};
            for (const auto& x : regs)
                if (r.contains(x.first)) {
                    *x.second = r[x.first].get<std::string>();
                    if (!ValidRegister(*x.second)) {
                        *err =
                            where("printer " + p.id + ": register " + x.first + " is two digits");
                        return false;
                    }
                }
            // The serial number's register; "" (the default): the printer gives none.
            if (r.contains("serialNumber")) {
                if (!r["serialNumber"].is_string() ||
                    (!r["serialNumber"].get<std::string>().empty() &&
                     !ValidRegister(r["serialNumber"].get<std::string>()))) {
                    *err = where("printer " + p.id +
                                 ": register serialNumber is two digits, or \"\" for none");
                    return false;
                }
                m.serial = r["serialNumber"].get<std::string>();
            }
            if (pj.contains("statusBytes")) {
                std::string why;
                if (!ParseStatusBytes(pj["statusBytes"], &p.statusBytes, &why)) {
                    *err = where("printer " + p.id + ": " + why);
                    return false;
                }
            }
            cfg->printers.push_back(p);
        }
    } catch (const std::exception& e) {
        *err = where(e.what());
        return false;
    }
    return true;
}

bool ValidOrigin(const std::string& o) {
    static const std::regex re(R"((https?)://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?)");
    return o.size() <= 255 && std::regex_match(o, re);
}

} // namespace ecfd
