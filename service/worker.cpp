// The worker process: owns one printer's library and port, one call at a
// time, as an integrator's program would.
#include "link.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../tools/ecf/calls.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ecfd {

using nlohmann::json;

const char* ModelName(Model m) {
    return m == Model::Fiskal32 ? "fiskal32" : "ecfif32";
}

bool ParseModel(const std::string& s, Model* m) {
    if (s == "fiskal32")
        *m = Model::Fiskal32;
    else if (s == "ecfif32")
        *m = Model::Ecfif32;
    else
        return false;
    return true;
}

std::string LibraryFor(Model m, const std::string& configured) {
    if (!configured.empty()) return configured;
#if defined(ECFD_FISKAL32_SO) && defined(ECFD_ECFIF32_SO)
    const char* built = m == Model::Fiskal32 ? ECFD_FISKAL32_SO : ECFD_ECFIF32_SO;
    if (access(built, R_OK) == 0) return built;
#endif
    std::string self = SelfPath();
    std::string dir = self.substr(0, self.rfind('/'));
    std::string name = std::string("lib") + ModelName(m) + ".so.1";
#ifdef ECFD_LIBDIR_FROM_BINDIR
    std::string installed = dir + "/" ECFD_LIBDIR_FROM_BINDIR "/" + name;
    if (access(installed.c_str(), R_OK) == 0) return installed;
#endif
    return name;
}

namespace {

struct Library {
    void* handle = nullptr;
    bool Load(const std::string& path, std::string* err) {
#if defined(_WIN32)
        handle = (void*)LoadLibraryA(path.c_str());
        if (!handle) *err = "LoadLibrary failed";
#else
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) *err = dlerror();
#endif
        return handle != nullptr;
    }
    void* Find(const char* name) {
#if defined(_WIN32)
        return (void*)GetProcAddress((HMODULE)handle, name);
#else
        return dlsym(handle, name);
#endif
    }
};

void Reply(const json& j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int WorkerMain(const std::string& modelName, const std::string& library, const std::string& port) {
    Model m;
    if (!ParseModel(modelName, &m)) {
        Reply({{"ready", false}, {"error", "unknown model " + modelName}});
        return 2;
    }
    const ecf::Lib lib = m == Model::Fiskal32 ? ecf::Lib::Fiskal32 : ecf::Lib::Ecfif32;
    Library l;
    std::string err;
    if (!l.Load(library, &err)) {
        Reply({{"ready", false}, {"error", "cannot load " + library + ": " + err}});
        return 1;
    }
    auto call = [&](const std::string& name, const std::vector<std::string>& args) {
        json r;
        const ecf::Export* e = ecf::FindExport(lib, name);
        void* fn = e ? l.Find(e->name) : nullptr;
        std::vector<ecf::Arg> a;
        if (!e || !fn) {
            r["error"] = "no export " + name;
            return r;
        }
        if (!ecf::Convert(*e, args, &a, &err)) {
            r["error"] = err;
            return r;
        }
        ecf::Result res = ecf::Invoke(lib, *e, fn, a);
        r["code"] = res.code;
        r["ok"] = ecf::Succeeded(lib, *e, res);
        r["meaning"] = ecf::Meaning(lib, *e, res.code);
        if (res.hasOut) r["out"] = res.out;
        return r;
    };
    json open = call("IniciaImpressora", {port});
    if (!open.value("ok", false)) {
        open["ready"] = false;
        open["error"] = "cannot open " + port + " (result " +
                        std::to_string(open.value("code", -1)) + ": " +
                        open.value("meaning", std::string()) + ")";
        Reply(open);
        return 1;
    }
    Reply({{"ready", true}, {"pid", long(getpid())}});
    std::string line;
    while (std::getline(std::cin, line)) {
        json req = json::parse(line, nullptr, false);
        if (req.is_discarded() || !req.is_object()) {
            Reply({{"error", "bad request"}});
            continue;
        }
        std::vector<std::string> args;
        for (const auto& a : req.value("args", json::array()))
            args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
        Reply(call(req.value("export", std::string()), args));
    }
    call("FinalizaImpressora", {});
    return 0;
}

WorkerLink::WorkerLink(std::string self, Model model, std::string library, std::string port,
                       int callTimeoutMs)
    : self_(std::move(self)), library_(std::move(library)), port_(std::move(port)), model_(model),
      timeoutMs_(callTimeoutMs) {}

bool WorkerLink::Open(std::string* err) {
    if (!child_.Start({self_, "worker", ModelName(model_), library_, port_}, err)) return false;
    std::string line;
    if (!child_.ReadLine(&line, 30000)) {
        child_.Kill();
        *err = "the worker did not start";
        return false;
    }
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.value("ready", false)) {
        *err = j.is_discarded() ? "the worker did not start" : j.value("error", std::string("?"));
        child_.Kill();
        return false;
    }
    return true;
}

CallResult WorkerLink::Call(const std::string& exportName, const std::vector<std::string>& args) {
    CallResult r;
    if (!child_.Running()) {
        r.error = "the worker is not running";
        return r;
    }
    json req = {{"export", exportName}, {"args", args}};
    std::string line;
    bool timedOut = false;
    if (!child_.WriteLine(req.dump(-1, ' ', false, json::error_handler_t::replace)) ||
        !child_.ReadLine(&line, timeoutMs_, &timedOut)) {
        r.error = timedOut ? "the worker did not answer in time" : "the worker ended";
        // A worker that hangs is ended: the next call starts a fresh one.
        child_.Kill();
        return r;
    }
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
        r.error = "the worker's answer was unreadable";
        child_.Kill();
        return r;
    }
    if (j.contains("error") && !j.contains("code")) {
        // Refused before any byte went out (a bad argument): nothing happened.
        r.answered = true;
        r.code = -1;
        r.error = j.value("error", std::string());
        r.meaning = r.error;
        return r;
    }
    r.answered = true;
    r.code = j.value("code", -1);
    r.succeeded = j.value("ok", false);
    r.meaning = j.value("meaning", std::string());
    r.out = j.value("out", std::string());
    return r;
}

void WorkerLink::Close() {
    child_.Kill();
}

} // namespace ecfd
