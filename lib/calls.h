// Calling an export by name with the texts a person or a program gives:
// converting them to the export's parameter types, making the call through
// the export's address, and judging the result by one rule.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "catalog.h"

namespace ecf {

// Number of arguments the caller gives (R and V buffers are the invoker's).
int UserArgs(const Export& e);

// The export's parameters with their C types, e.g. "char* descr, int linhas".
std::string Signature(Model m, const Export& e);

// Exports whose names come nearest to `name` (a misspelling, or the other
// library's name for the same job), best first; empty when none is close.
std::vector<std::string> Nearest(Model m, const std::string& name);

struct Arg {
    std::string s;
    char c = 0;
    int i = 0;
};

// Converts the caller's texts to the export's parameter types; false with a
// reason when one does not fit.
bool Convert(const Export& e, const std::vector<std::string>& in, std::vector<Arg>* out,
             std::string* err);

struct Result {
    int code = 0;
    std::string out; // valor / versao, when the export fills one
    bool hasOut = false;
    bool returnedBuffer = true; // ecfif32 VersaoBiblioteca returns the buffer
};

// Calls `fn` (the export's address) with the converted arguments.
Result Invoke(Model m, const Export& e, void* fn, std::vector<Arg>& args);

// What a status byte means for one printer: the model's table from the
// catalog, with the printer's own overrides where its firmware answers
// differently.
struct StatusInfo {
    bool known = false; // in the table
    bool carriedOut = false;
    std::string name;
    std::string condition; // "paper-out", ...; empty for none
    std::string meaning;
    std::string action; // what a person does about it; empty for nothing
};

class StatusTable {
  public:
    explicit StatusTable(Model m) : model_(m) {}
    Model model() const { return model_; }
    // Replaces (or adds) what `byte` means for this printer.
    void Override(int byte, const StatusInfo& info);
    StatusInfo Lookup(int byte) const;

  private:
    Model model_;
    std::map<int, StatusInfo> overrides_;
};

// The one rule for what a call's result says about the printer.
enum class Verdict {
    Done,            // carried out, nothing to report
    DoneWithWarning, // carried out; the status byte flags a condition (paper low, ...)
    Refused,         // not carried out: a status byte that refuses, or a library code
    NoAnswer,        // the library's time-out: whether the printer did it is unknown
};

const char* VerdictName(Verdict v); // "done", "warning", "refused", "no-answer"

Verdict Judge(const StatusTable& table, const Export& e, const Result& r);
// The same from a result already judged by the library's own rule
// (`succeeded`, as Succeeded gives it), as a worker process reports it.
Verdict Judge(const StatusTable& table, const Export& e, int code, bool succeeded);
Verdict Judge(Model m, const Export& e, const Result& r);
// True for Done and DoneWithWarning: the printer carried the command out.
inline bool CarriedOut(Verdict v) {
    return v == Verdict::Done || v == Verdict::DoneWithWarning;
}

// Whether the call succeeded by the library's own rule: 0 for every fiskal32
// export; for ecfif32 33 (the printer's success) from a command, 0 from
// IniciaImpressora and FinalizaImpressora, the buffer from VersaoBiblioteca.
bool Succeeded(Model m, const Export& e, const Result& r);

// The meaning of a result code in the library's table, else of the status
// byte ("printer status byte 0x50").
std::string Meaning(Model m, int result);
// The same for the result of `e`: a command's result that is both a library
// code and a possible status byte is shown as both.
std::string Meaning(Model m, const Export& e, int result);
// A status byte in words from the printer's table: "paper-out: out of paper
// ... (status byte 0x50)"; the plain "printer status byte 0x50" when the
// table does not know it.
std::string StatusMeaning(const StatusTable& table, int byte);

} // namespace ecf
