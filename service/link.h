// How the service reaches one printer: calls by export name with the texts
// `ecf` takes, answered by the library's result. The worker process is the
// real one; tests put a scripted printer in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "calls.h"
#include "child.h"
#include "receipt.h"

namespace ecfd {

struct CallResult {
    // False when no answer came back (the worker died or hung): whether the
    // printer carried the command out is then unknown.
    bool answered = false;
    int code = 0;
    bool succeeded = false; // by the library's own rule for this export
    std::string out;        // LeRegistradores' valor, ...
    std::string meaning;    // the library's text for `code`
    std::string error;      // why there is no answer, or why the call was not made
    // The one rule (lib/calls.h) with the printer's own status bytes, set by
    // Printer::Call: whether the printer carried the command out.
    ecf::Verdict verdict = ecf::Verdict::NoAnswer;
    bool carriedOut() const { return answered && ecf::CarriedOut(verdict); }
};

class Link {
  public:
    virtual ~Link() = default;
    // (Re)starts the worker and opens the port; false with the reason.
    virtual bool Open(std::string* err) = 0;
    virtual bool IsOpen() const = 0;
    virtual CallResult Call(const std::string& exportName,
                            const std::vector<std::string>& args) = 0;
    virtual void Close() = 0;
};

// One worker process (`ecfd worker MODEL LIBRARY PORT CODEPAGE`) loading the model's
// library and making each call, spoken to in worker_protocol.h's lines.
class WorkerLink : public Link {
  public:
    // `callTimeoutMs`: how long a call waits for its reply before the worker
    // is killed and the call is "no answer".
    WorkerLink(std::string self, Model model, std::string library, std::string port,
               std::string codePage, int callTimeoutMs);
    bool Open(std::string* err) override;
    bool IsOpen() const override { return child_.Running(); }
    CallResult Call(const std::string& exportName, const std::vector<std::string>& args) override;
    void Close() override;
    long Pid() const { return child_.Pid(); }

  private:
    std::string self_, library_, port_, codePage_;
    Model model_;
    int timeoutMs_;
    Child child_;
};

// The worker's side: runs until its standard input closes. Returns the exit
// status (wire::kExit*).
int WorkerMain(const std::string& model, const std::string& library, const std::string& port,
               const std::string& codePage);

// Where the model's library is: `configured` when given, else this build's
// or this installation's, else the loader's search path.
std::string LibraryFor(Model m, const std::string& configured);

// UTF-8 text to the printer's single-byte code page ("cp850", "latin1");
// a character the code page lacks becomes '?'.
std::string ToCodePage(const std::string& utf8, const std::string& codePage);

} // namespace ecfd
