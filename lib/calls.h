// What ecf knows about the two libraries: each export's parameters, how to
// call it, and what its result codes mean.
#pragma once

#include <string>
#include <vector>

namespace ecf {

enum class Lib { Fiskal32, Ecfif32 };

// Parameter types: S char*, C char, I int; R the 22-byte register buffer and
// V the version buffer, both supplied by ecf and printed after the call.
struct Export {
    const char* name;
    const char* types;
    const char* params; // names, space-separated, for messages
};

const std::vector<Export>& Exports(Lib lib);
const Export* FindExport(Lib lib, const std::string& name);
// Number of arguments the caller gives (R and V are ecf's own).
int UserArgs(const Export& e);

// The meaning of a result code in the library's table.
std::string Meaning(Lib lib, int result);
// The same for the result of `e`: a command's result that is both a library
// code and a possible status byte is shown as both.
std::string Meaning(Lib lib, const Export& e, int result);
// True when the export talks to the printer (every one but the port's open
// and close and the version).
bool IsCommand(const Export& e);

// The export's parameters with their C types, e.g. "char* descr, int linhas".
std::string Signature(Lib lib, const Export& e);

// Exports whose names come nearest to `name` (a misspelling, or the other
// library's name for the same job), best first; empty when none is close.
std::vector<std::string> Nearest(Lib lib, const std::string& name);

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
Result Invoke(Lib lib, const Export& e, void* fn, std::vector<Arg>& args);

// Whether the call succeeded by the library's own rule: 0 for every fiskal32
// export; for ecfif32 33 (the printer's success) from a command, 0 from
// IniciaImpressora and FinalizaImpressora, the buffer from VersaoBiblioteca.
bool Succeeded(Lib lib, const Export& e, const Result& r);

} // namespace ecf
