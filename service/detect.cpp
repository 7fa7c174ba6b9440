#include "detect.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <thread>
#if defined(_WIN32)
#include <windows.h>
#else
#include <glob.h>
#endif

#include <nlohmann/json.hpp>

#include "catalog.h"
#include "link.h"

namespace ecfd {

using nlohmann::json;

namespace {

#if defined(_WIN32)
// "\\.\com5" and "COM5" are one port.
std::string RealPath(const std::string& p) {
    std::string s = p.compare(0, 4, "\\\\.\\") == 0 ? p.substr(4) : p;
    for (auto& c : s)
        c = char(std::toupper((unsigned char)c));
    return s;
}
#else
std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}
#endif

// A reply of the printer, not a result code of the library (no reply, the
// port not open...). Status byte 0 and the library's "done" are one value.
bool PrinterAnswered(Model m, const CallResult& r) {
    if (!r.answered || !r.error.empty()) return false;
    if (r.code == 0 || r.succeeded) return true;
    return ecf::FindCode(m, r.code) == nullptr;
}

// One status exchange of model `m` on `port`: true with the printer's
// byte, false with why not.
bool StatusOn(const std::string& self, Model m, const std::string& port, int callMs, int* code,
              std::string* meaning) {
    WorkerLink link(self, m, LibraryFor(m, ""), port, "cp850", callMs);
    std::string err;
    if (!link.Open(&err)) {
        *meaning = err;
        return false;
    }
    CallResult r = link.Call("StatusImpressora", {});
    link.Close();
    *code = r.code;
    *meaning = !r.error.empty() ? r.error : r.meaning;
    return PrinterAnswered(m, r);
}

Probe ProbePort(const std::string& self, const std::string& port, int callMs) {
    // Both status frames are ESC f "23" and five bytes: fiskal32's end in
    // NULs, ecfif32's in "00000". A fiskal32 printer takes either; an
    // ecfif32 printer refuses the NULs with '?'. So fiskal32's goes first
    // and a '?' or silence is asked again in ecfif32's.
    Probe p;
    p.port = port;
    const int kRefused = '?';
    int code = 0;
    std::string fMeaning, eMeaning;
    bool f = StatusOn(self, Model::Fiskal32, port, callMs, &code, &fMeaning);
    if (f && code != kRefused) {
        p.model = "fiskal32";
        p.status = code;
        p.meaning = fMeaning;
        return p;
    }
    int fCode = code;
    if (StatusOn(self, Model::Ecfif32, port, callMs, &code, &eMeaning) && code != kRefused) {
        p.model = "ecfif32";
        p.status = code;
        p.meaning = eMeaning;
        return p;
    }
    p.meaning = "fiskal32: " + (f ? "refused (" + std::to_string(fCode) + ")" : fMeaning) +
                "; ecfif32: " + eMeaning;
    return p;
}

} // namespace

#if defined(_WIN32)
// The COM ports this machine has: those the system knows a device for.
std::vector<std::string> SerialPorts() {
    std::vector<std::string> out;
    char target[1024];
    for (int n = 1; n <= 256; ++n) {
        std::string name = "COM" + std::to_string(n);
        if (QueryDosDeviceA(name.c_str(), target, sizeof target)) out.push_back(name);
    }
    return out;
}
#else
std::vector<std::string> SerialPorts() {
    std::vector<std::string> out, seen;
    for (const char* pat : {"/dev/serial/by-id/*", "/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        glob_t g{};
        if (glob(pat, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                std::string real = RealPath(g.gl_pathv[i]);
                if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
                seen.push_back(real);
                out.push_back(g.gl_pathv[i]);
            }
        globfree(&g);
    }
    return out;
}
#endif

std::vector<Probe> DetectPrinters(const std::string& self, const std::vector<std::string>& ports,
                                  const std::vector<PrinterConfig>& configured, int callMs) {
    std::vector<Probe> out(ports.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
        std::string held;
        for (const auto& c : configured)
            if (RealPath(c.port) == RealPath(ports[i])) held = c.id;
        if (!held.empty()) {
            out[i].port = ports[i];
            out[i].skipped = true;
            out[i].meaning = "held by the configured printer " + held + ": not touched";
            continue;
        }
        threads.emplace_back(
            [&out, i, &ports, self, callMs] { out[i] = ProbePort(self, ports[i], callMs); });
    }
    for (auto& t : threads)
        t.join();
    return out;
}

std::string DetectConfigBlock(const std::vector<Probe>& probes) {
    json printers = json::array();
    int n = 0;
    for (const auto& p : probes)
        if (!p.model.empty())
            printers.push_back(
                {{"id", "printer" + std::to_string(++n)}, {"model", p.model}, {"port", p.port}});
    return json{{"printers", printers}}.dump(2);
}

} // namespace ecfd
