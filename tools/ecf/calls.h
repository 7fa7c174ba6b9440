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

} // namespace ecf
