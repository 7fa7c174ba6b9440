// The worker's line protocol: how the service (the front) speaks to the one
// process per printer that loads the model's library and makes each call.
// Every line on the pipe, on either side, is built and read by the functions
// below; this comment is the whole protocol.
//
// Start
//
//     ecfd worker MODEL LIBRARY PORT CODEPAGE
//
// MODEL is fiskal32 or ecfif32, LIBRARY the .so or .dll to load, PORT the
// serial port as the library takes it (/dev/ttyS0, COM3), CODEPAGE cp850 or
// latin1 (what the arguments are turned into before a call). The worker
// loads the library, opens the port with IniciaImpressora and writes one
// line, the ready line:
//
//     {"pid":4242,"ready":true}
//
// or, when it cannot serve, a line with "ready":false and "error" saying why,
// and exits (status 2 for an unknown model, else 1):
//
//     {"error":"unknown model x","ready":false}
//     {"error":"cannot load /opt/libfiskal32.so.1: <the loader's text>","ready":false}
//     {"error":"cannot open COM9 (no such port)","ready":false}
//     {"code":2,"error":"cannot open /dev/ttyS9 (result 2: <meaning>)",
//      "meaning":"<meaning>","ok":false,"ready":false}
//
// The third is Windows only: the worker tries the port itself first, since
// ecfif32 would show a message box nobody can close in a service. The
// fourth is IniciaImpressora's failure, with its result; when the call could
// not even be made (the library lacks the export) the parenthesis holds
// that reason instead and there is no code.
//
// Calls
//
// Then, one call at a time, the front writes a request line to the worker's
// standard input and reads exactly one reply line before the next:
//
//     {"args":["01"],"export":"LeRegistradores"}
//
// "export" is the library's export by name, "args" its arguments as `ecf`
// takes them on its command line: strings, UTF-8 (the worker turns them into
// CODEPAGE), [] for an export without parameters. Both are required. The
// reply when the library was called:
//
//     {"code":0,"meaning":"<text>","ok":true,"out":"000000000000000001890"}
//
// "code" is the export's result, "ok" whether that is success by the
// library's rule for this export, "meaning" the library's text for the
// code, "out" the output parameter's value, present only for an export that
// has one. When the library was not called (nothing went to the printer),
// the error reply:
//
//     {"error":"no export Formata"}
//
// (an unknown export, arguments the export does not take, or "bad request"
// for a line that is not a request). The worker stays in step after it.
//
// Lines
//
// One JSON object per line, ended by "\n" alone; UTF-8, a byte that is not
// (an "out" from the printer) written as U+FFFD; no spaces, keys in
// alphabetical order. A reader ignores keys it does not know. A line that is
// not a JSON object, lacks a required key or has one of the wrong type is a
// protocol error; so is a reply with both "code" and "error". Lines have no
// length limit: a reply is a few hundred bytes, and a request comes from an
// HTTP body of at most maxBodyBytes.
//
// Time-outs and the end
//
// The front waits kReadyTimeoutMs for the ready line, and for each reply the
// printer's call time-out (callTimeoutSeconds, 300 by default; `ecfd detect`
// uses its --wait). When the wait runs out, the worker ends, or a line is a
// protocol error, the front kills the worker (SIGKILL; TerminateProcess)
// and the call is "no answer" (CallResult::answered false): whether the
// printer carried it out is unknown, and the next call starts a new worker.
// A worker whose ready line did not come, or said not ready, is killed too.
//
// The worker ends when its standard input closes: it closes the port with
// FinalizaImpressora and exits 0. It never outlives the front (a dying
// service takes its workers along: PR_SET_PDEATHSIG, a Windows job object).
#pragma once

#include <string>
#include <vector>

namespace ecfd {
namespace wire {

// How long the front waits for the ready line: loading the library and
// opening the port.
constexpr int kReadyTimeoutMs = 30000;

// The worker's exit statuses.
constexpr int kExitDone = 0;         // standard input closed
constexpr int kExitCannotServe = 1;  // library or port
constexpr int kExitUnknownModel = 2; // also a wrong command line

// A reply: the call's result, or the error reply when it was not made.
struct Reply {
    bool refused = false; // the error reply: nothing went to the printer
    std::string error;    // refused: why
    int code = 0;
    bool ok = false;
    std::string meaning;
    bool hasOut = false;
    std::string out;
};

// The ready line, read.
struct Ready {
    bool ready = false;
    long pid = 0;         // ready: the worker's process id
    std::string error;    // not ready: why
    bool hasCode = false; // not ready because IniciaImpressora failed:
    int code = 0;         // its result
    std::string meaning;  // and the library's text for it
};

struct Request {
    std::string exportName;
    std::vector<std::string> args;
};

// The worker's lines, without the "\n".
std::string ReadyLine(long pid);
std::string UnknownModelLine(const std::string& model);
std::string CannotLoadLine(const std::string& library, const std::string& why);
std::string CannotOpenLine(const std::string& port, const std::string& why);
// IniciaImpressora's `open` did not succeed (or was refused).
std::string PortRefusedLine(const std::string& port, const Reply& open);
std::string ReplyLine(const Reply& r); // the error reply when r.refused
std::string ErrorReplyLine(const std::string& error);
std::string BadRequestLine();

// The front's line.
std::string RequestLine(const Request& r);

// Each false with the reason on a protocol error; never throws.
bool ParseReady(const std::string& line, Ready* r, std::string* why);
bool ParseRequest(const std::string& line, Request* r, std::string* why);
bool ParseReply(const std::string& line, Reply* r, std::string* why);

} // namespace wire
} // namespace ecfd
