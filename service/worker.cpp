// The worker process: owns one printer's library and port, one call at a
// time, as an integrator's program would.
#include "link.h"

#include <cstdio>
#include <iostream>

#include "calls.h"
#include "codepage.h"
#include "locate.h"
#include "worker_protocol.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform.h" // WindowsPortName
#else
#include <dlfcn.h>
#endif

namespace ecfd {

std::string ToCodePage(const std::string& utf8, const std::string& codePage) {
    ecf::CodePage cp = ecf::CodePage::Latin1;
    ecf::ParseCodePage(codePage, &cp);
    return ecf::FromUtf8(utf8, cp);
}

std::string LibraryFor(Model m, const std::string& configured) {
    return ecf::LibraryPath(m, configured);
}

namespace {

#if defined(_WIN32)
// ecfif32 shows a message box when it cannot open its port, and its call
// waits until somebody closes the box: in a service nobody can. So the
// worker first tries the port itself, and the usual failures (no such port,
// another program holding it) are answered without a box.
// The name is the one the libraries open (their rule for COM10 and above).
bool PortOpens(const std::string& port, std::string* why) {
    char name[64];
    HANDLE h = CreateFileA(WindowsPortName(port.c_str(), name, sizeof name),
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    DWORD e = GetLastError();
    *why = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? "no such port"
           : e == ERROR_ACCESS_DENIED ? "the port is in use by another program"
                                      : "error " + std::to_string(e);
    return false;
}
#endif

// One line of worker_protocol.h's on standard output.
void Send(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int WorkerMain(const std::string& modelName, const std::string& library, const std::string& port,
               const std::string& codePage) {
#if defined(_WIN32)
    // Lines as they are: no CR before each LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    Model m;
    if (!ParseModel(modelName, &m)) {
        Send(wire::UnknownModelLine(modelName));
        return wire::kExitUnknownModel;
    }
    const ecf::Model lib = m;
    ecf::Library l;
    std::string err;
    if (!l.Load(library, &err)) {
        Send(wire::CannotLoadLine(library, err));
        return wire::kExitCannotServe;
    }
    auto call = [&](const std::string& name, const std::vector<std::string>& args) {
        wire::Reply r;
        const ecf::Export* e = ecf::FindExport(lib, name);
        void* fn = e ? l.Find(e->name) : nullptr;
        std::vector<ecf::Arg> a;
        if (!e || !fn) {
            r.refused = true;
            r.error = "no export " + name;
            return r;
        }
        if (!ecf::Convert(*e, args, &a, &err)) {
            r.refused = true;
            r.error = err;
            return r;
        }
        ecf::Result res = ecf::Invoke(lib, *e, fn, a);
        r.code = res.code;
        r.ok = ecf::Succeeded(lib, *e, res);
        r.meaning = ecf::Meaning(lib, *e, res.code);
        r.hasOut = res.hasOut;
        if (res.hasOut) r.out = res.out;
        return r;
    };
#if defined(_WIN32)
    if (!PortOpens(port, &err)) {
        Send(wire::CannotOpenLine(port, err));
        return wire::kExitCannotServe;
    }
#endif
    wire::Reply open = call("IniciaImpressora", {port});
    if (open.refused || !open.ok) {
        Send(wire::PortRefusedLine(port, open));
        return wire::kExitCannotServe;
    }
    Send(wire::ReadyLine(ThisProcessId()));
    std::string line, why;
    while (std::getline(std::cin, line)) {
        wire::Request req;
        if (!wire::ParseRequest(line, &req, &why)) {
            Send(wire::BadRequestLine());
            continue;
        }
        std::vector<std::string> args;
        for (const auto& a : req.args)
            args.push_back(ToCodePage(a, codePage));
        Send(wire::ReplyLine(call(req.exportName, args)));
    }
    call("FinalizaImpressora", {});
    return wire::kExitDone;
}

WorkerLink::WorkerLink(std::string self, Model model, std::string library, std::string port,
                       std::string codePage, int callTimeoutMs)
    : self_(std::move(self)), library_(std::move(library)), port_(std::move(port)),
      codePage_(std::move(codePage)), model_(model), timeoutMs_(callTimeoutMs) {}

bool WorkerLink::Open(std::string* err) {
    if (!child_.Start({self_, "worker", ModelName(model_), library_, port_, codePage_}, err))
        return false;
    std::string line, why;
    wire::Ready ready;
    if (!child_.ReadLine(&line, wire::kReadyTimeoutMs) || !wire::ParseReady(line, &ready, &why)) {
        child_.Kill();
        *err = "the worker did not start";
        return false;
    }
    if (!ready.ready) {
        *err = ready.error;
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
    std::string line, why;
    bool timedOut = false;
    if (!child_.WriteLine(wire::RequestLine({exportName, args})) ||
        !child_.ReadLine(&line, timeoutMs_, &timedOut)) {
        r.error = timedOut ? "the worker did not answer in time" : "the worker ended";
        // A worker that hangs is ended: the next call starts a fresh one.
        child_.Kill();
        return r;
    }
    wire::Reply reply;
    if (!wire::ParseReply(line, &reply, &why)) {
        r.error = "the worker's answer was unreadable (" + why + ")";
        child_.Kill();
        return r;
    }
    r.answered = true;
    if (reply.refused) {
        // Refused before any byte went out (a bad argument): nothing happened.
        r.code = -1;
        r.error = reply.error;
        r.meaning = r.error;
        return r;
    }
    r.code = reply.code;
    r.succeeded = reply.ok;
    r.meaning = reply.meaning;
    r.out = reply.out;
    return r;
}

void WorkerLink::Close() {
    child_.Kill();
}

} // namespace ecfd
