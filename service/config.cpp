/*
 * Loads the service's JSON configuration, comments allowed, into Config. It reports the first
 * problem as one message naming the file and, when the key's line is known, that line. LoadConfig
 * first looks for unknown keys at each level, suggesting a near match, before reading any value. A
 * misspelt key is therefore reported as such, not as a missing or odd value. It then copies and
 * checks the values, and any exception the JSON library throws becomes the message. KeyLines walks
 * the raw text once to map key paths to lines. Also parses the --printer and listen forms and
 * checks origins.
 */
#include "config.h"

#include "codepage.h"

#include <regex>

#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#endif

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace ecfd {

using nlohmann::json;

#if defined(_WIN32)
// The system's own answer, not %ProgramData%: a service's environment need
// not have it, or may have another value than the technician's console.
static std::string ProgramDataDir() {
    char d[MAX_PATH];
    // If the shell call fails, the usual location is used.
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
// Elsewhere the paths are fixed.
std::string DefaultConfigFile() {
    return "/etc/ecfd/ecfd.conf";
}
std::string DefaultJournal() {
    return "/var/lib/ecfd/journal.db";
}
#endif

// Not empty, at most kPrinterIdMax characters, each a letter, a digit, '-' or '_'.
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
    // The only conditions a status byte may name; a missing or empty one names none.
    static const char* const kConditions[] = {"paper-out",   "paper-low",          "day-closed",
                                              "memory-full", "memory-nearly-full", "cover-open"};
    if (!j.is_object()) return *err = "statusBytes is an object of status bytes", false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        // One to three decimal digits are checked before stoi, so stoi cannot throw; "256", "-1"
        // and "" are refused, and "081" is read as 81.
        const bool digits =
            !k.empty() && k.size() <= 3 && k.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoi(k) > 255)
            return *err = "statusBytes: \"" + k + "\" is not a byte (0 to 255, in decimal)", false;
        const json& v = it.value();
        // Every listed byte must say whether the command was carried out. The other fields are
        // optional strings, and a field of another type makes value throw, which LoadConfig's
        // catch turns into a message.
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
        // Key "81" with no meaning gets "status byte 81 (this printer's own)". The entry replaces
        // any earlier one for the same value, as with "81" and "081".
        if (s.meaning.empty()) s.meaning = "status byte " + k + " (this printer's own)";
        (*out)[std::stoi(k)] = s;
    }
    return true;
}

// Exactly two decimal digits, as in "07"; "7" and "007" fail.
static bool ValidRegister(const std::string& r) {
    return r.size() == 2 && std::isdigit((unsigned char)r[0]) && std::isdigit((unsigned char)r[1]);
}

bool ParsePrinterArg(const std::string& arg, PrinterConfig* p, std::string* err) {
    // The colon is searched for only after '=', so the port may hold colons of its own.
    // "p1=fiskal32:COM3" gives id p1, model fiskal32 and port COM3, and "a=ecfif32:x:y" gives port
    // "x:y".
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
            // After ']' only ":port" may follow.
            if (s[close + 1] != ':') return false;
            ps = s.substr(close + 2);
        }
    } else {
        size_t c = s.rfind(':');
        // More than one colon without brackets makes the whole text the host and leaves the port
        // at the default.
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
            // Checking p before each further digit stops long input before int can overflow:
            // "1234567" fails at its seventh digit. "70000" gets through the loop and fails the
            // range check below.
            if (c < '0' || c > '9' || p > 65535) return false;
            p = p * 10 + (c - '0');
        }
        if (p < 1 || p > 65535) return false;
    }
    // An empty host, as in ":80" or "[]", fails.
    if (h.empty()) return false;
    *host = h;
    *port = p;
    return true;
}

// Only these literal names and hosts beginning "127." count; no name is resolved.
bool IsLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" ||
           host.compare(0, 4, "127.") == 0;
}

namespace {

// The line of every key in the file's text, by its path ("printers/0/port"):
// nlohmann gives no positions, so the text is walked once (strings and
// comments skipped) for the messages to say where a mistake is.
std::map<std::string, int> KeyLines(const std::string& t) {
    // One open object or array: path is where it stands, key its current key, index its current
    // element, and expectKey tells whether the next string is a key.
    struct Frame {
        bool object;
        std::string path;
        bool expectKey;
        std::string key;
        size_t index;
    };
    std::map<std::string, int> lines;
    std::vector<Frame> st;
    int line = 1;
    // The path of the value being read in the innermost container, such as "printers/0/port".
    auto childPath = [&]() -> std::string {
        if (st.empty()) return "";
        const Frame& f = st.back();
        return (f.path.empty() ? "" : f.path + "/") + (f.object ? f.key : std::to_string(f.index));
    };
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\n') {
            ++line;
        } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
            while (i + 1 < t.size() && t[i + 1] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
            // Skips a block comment but counts its newlines; i is left on the closing '/'.
            for (i += 2; i + 1 < t.size() && !(t[i] == '*' && t[i + 1] == '/'); ++i)
                if (t[i] == '\n') ++line;
            ++i;
        } else if (c == '"') {
            std::string text;
            for (++i; i < t.size() && t[i] != '"'; ++i) {
                // An escaped character is kept with its backslash, so an escaped quote does not
                // end the string; keys are stored as written, not unescaped.
                if (t[i] == '\\' && i + 1 < t.size()) text += t[i++];
                text += t[i];
            }
            // Only strings in key position are recorded; value strings and array items are passed
            // over. For a repeated path, emplace keeps the first line.
            if (!st.empty() && st.back().object && st.back().expectKey) {
                st.back().key = text;
                st.back().expectKey = false;
                lines.emplace(childPath(), line);
            }
        } else if (c == '{' || c == '[') {
            // Trace for {"printers": [{"port": ...: '{' pushes path "", key "printers" is
            // recorded, '[' pushes "printers", '{' pushes "printers/0", and "port" is recorded as
            // "printers/0/port".
            st.push_back(Frame{c == '{', childPath(), c == '{', "", 0});
        } else if ((c == '}' || c == ']') && !st.empty()) {
            st.pop_back();
        } else if (c == ',' && !st.empty()) {
            // In an object a comma means the next string is a key; in an array it moves to the
            // next index. Colons and plain values need nothing.
            if (st.back().object)
                st.back().expectKey = true;
            else
                ++st.back().index;
        }
    }
    return lines;
}

// Every key the configuration knows, where it may stand.
const std::set<std::string> kTopKeys = {"listen",
                                        "journal",
                                        "tokenFile",
                                        "keepDays",
                                        "queueLimit",
                                        "maxBodyBytes",
                                        "maxJsonDepth",
                                        "readTimeoutSeconds",
                                        "callTimeoutSeconds",
                                        "requestTimeoutSeconds",
                                        "maxHeaderBytes",
                                        "maxConnectionsPerClient",
                                        "maxConnections",
                                        "allowOrigins",
                                        "apiDir",
                                        "printers"};
const std::set<std::string> kPrinterKeys = {"id",      "model",  "port",      "codePage",
                                            "library", "footer", "registers", "statusBytes"};
const std::set<std::string> kRegisterKeys = {"receiptCounter", "documentOpen", "grandTotal",
                                             "subtotal",       "clock",        "cancellations",
                                             "reductions",     "serialNumber"};
const std::set<std::string> kStatusByteKeys = {"carriedOut", "condition", "meaning", "action",
                                               "name"};

// Edit distance ignoring case, kept in one row. d[j] holds the distance from the first i
// characters of a to the first j of b, and diag holds the previous row's d[j-1]. "listn" to
// "listen" is 1, and "Port" to "port" is 0.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> d(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        d[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = d[0];
        d[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = d[j];
            const bool same =
                std::tolower((unsigned char)a[i - 1]) == std::tolower((unsigned char)b[j - 1]);
            d[j] = std::min({d[j] + 1, d[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return d[b.size()];
}

// The first key of `j` not in `known`, with a word on the one meant; "" when
// every key is known.
std::string UnknownKey(const json& j, const std::set<std::string>& known, std::string* key) {
    // A non-object has no keys to check here; its type is checked when values are read.
    if (!j.is_object()) return "";
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (known.count(it.key())) continue;
        *key = it.key();
        std::string meant;
        // Any known key within two edits counts as meant, and the last such key in the set's
        // alphabetical order wins: "keepdays" suggests "keepDays". With none close, the message
        // lists every known key.
        for (const auto& k : known)
            if (Distance(it.key(), k) <= 2) meant = k;
        std::string all;
        for (const auto& k : known)
            all += (all.empty() ? "" : ", ") + k;
        return "unknown key \"" + it.key() + "\"" +
               (meant.empty() ? " (known: " + all + ")" : " (did you mean \"" + meant + "\"?)");
    }
    return "";
}

} // namespace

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
        // Third argument true makes parse throw, caught below; comments are ignored.
        j = json::parse(ss.str(), nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        // Where the mistake is, for whoever edits the file by hand.
        std::string w = e.what();
        // Keeps only the location part of the library's message, from "at line" on, or the whole
        // message if that is absent.
        size_t pos = w.find("at line");
        at = " (" + (pos == std::string::npos ? w : w.substr(pos)) + ")";
        // A null document lets the check below report "not a JSON object" with the location.
        j = json();
    }
    if (!j.is_object()) {
        *err = file + ": not a JSON object" + at;
        return false;
    }
    // Built from the same text only once it has parsed.
    const std::map<std::string, int> keyLines = KeyLines(ss.str());
    auto where = [&](const std::string& f) { return file + ": " + f; };
    // FILE:LINE: the message, at the line of the key at `path`.
    auto atKey = [&](const std::string& path, const std::string& f) {
        auto l = keyLines.find(path);
        return l == keyLines.end() ? where(f) : file + ":" + std::to_string(l->second) + ": " + f;
    };
    // A top-level key's path is the key itself.
    std::string key, unknown = UnknownKey(j, kTopKeys, &key);
    if (!unknown.empty()) {
        *err = atKey(key, unknown);
        return false;
    }
    if (j.contains("printers") && j["printers"].is_array())
        for (size_t i = 0; i < j["printers"].size(); ++i) {
            const json& pj = j["printers"][i];
            const std::string path = "printers/" + std::to_string(i);
            // A printer is named by its id when it has a string one, else by its 1-based position,
            // while its path uses the 0-based index. A third printer with no id is "printer 3: "
            // at "printers/2".
            const std::string name = "printer " +
                                     (pj.is_object() && pj.contains("id") && pj["id"].is_string()
                                          ? pj["id"].get<std::string>()
                                          : std::to_string(i + 1)) +
                                     ": ";
            unknown = UnknownKey(pj, kPrinterKeys, &key);
            if (!unknown.empty()) {
                *err = atKey(path + "/" + key, name + unknown);
                return false;
            }
            // A printer that is not an object passes this pass; pj.at below then throws and the
            // catch reports it.
            if (!pj.is_object()) continue;
            // A missing registers key checks as an empty object.
            unknown = UnknownKey(pj.value("registers", json::object()), kRegisterKeys, &key);
            if (!unknown.empty()) {
                *err = atKey(path + "/registers/" + key, name + "registers: " + unknown);
                return false;
            }
            // Only field names are checked here; the byte keys and field values are checked later
            // by ParseStatusBytes.
            const json sb = pj.value("statusBytes", json::object());
            if (sb.is_object())
                for (auto b = sb.begin(); b != sb.end(); ++b) {
                    unknown = UnknownKey(b.value(), kStatusByteKeys, &key);
                    if (!unknown.empty()) {
                        *err = atKey(path + "/statusBytes/" + b.key() + "/" + key,
                                     name + "statusBytes " + b.key() + ": " + unknown);
                        return false;
                    }
                }
        }
    // Missing keys and values of the wrong type throw from the JSON library and end in the catch,
    // with the file name but no line. Values set before a failure stay in cfg.
    try {
        if (j.contains("listen")) {
            // A given list replaces the defaults; each entry must pass ParseListen but is kept as
            // written.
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
        // Compared as long long before being narrowed into the fields, so maxConnections 10 gives
        // "FILE: maxConnections is at least 16".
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
        // No printers key means no printers; each printer that passes is appended to
        // cfg->printers.
        const json printers = j.value("printers", json::array());
        for (size_t i = 0; i < printers.size(); ++i) {
            const json& pj = printers[i];
            const std::string path = "printers/" + std::to_string(i) + "/";
            PrinterConfig p;
            // at throws when id, model or port is missing, and the catch reports it.
            p.id = pj.at("id").get<std::string>();
            if (!ValidPrinterId(p.id)) {
                *err = atKey(path + "id", "printer id \"" + p.id +
                                              "\": letters, digits, - and _, at most " +
                                              std::to_string(kPrinterIdMax));
                return false;
            }
            // A later printer with an id already used is refused at its own id line.
            if (!ids.insert(p.id).second) {
                *err = atKey(path + "id", "printer \"" + p.id + "\" is named twice");
                return false;
            }
            if (!ParseModel(pj.at("model").get<std::string>(), &p.model)) {
                *err = atKey(path + "model", "printer " + p.id + ": model is fiskal32 or ecfif32");
                return false;
            }
            p.port = pj.at("port").get<std::string>();
            // codePage defaults to PrinterConfig's own value; it is parsed only to check it and is
            // kept as text.
            p.codePage = pj.value("codePage", p.codePage);
            ecf::CodePage cp;
            if (!ecf::ParseCodePage(p.codePage, &cp)) {
                *err = atKey(path + "codePage", "printer " + p.id + ": codePage \"" + p.codePage +
                                                    "\" is not one of " + ecf::CodePageNames());
                return false;
            }
            p.library = pj.value("library", std::string());
            if (pj.contains("footer")) {
                std::string why;
                p.footer = pj["footer"].get<std::string>();
                // CheckFooter judges the footer against the printer's model; the message has no
                // line.
                if (!CheckFooter(p.model, p.footer, &why)) {
                    *err = where("printer " + p.id + ": footer " + why);
                    return false;
                }
            }
            json r = pj.value("registers", json::object());
            RegisterMap& m = p.registers;
            // Config names differ from RegisterMap fields (receiptCounter fills counter); only
            // registers that are given replace the defaults.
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
                // Only serialNumber may be "", meaning none; a non-string is refused here with its
                // own message.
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
            // A printer is added only after every one of its checks has passed.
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
