// The call catalog: every export of both libraries, its parameters with their
// C types, field widths and kinds, the result codes and the printer's status
// bytes with what they mean. Generated from api/*.json (catalog.g.cpp); what
// the tools, the service, the tests and the benchmarks know of a call comes
// from here.
#pragma once

#include <string>

namespace ecf {

// Which printer model, and so which library.
enum class Model { Fiskal32, Ecfif32 };

// "fiskal32" / "ecfif32".
const char* ModelName(Model m);
// The model named `name` ("fiskal32", "ecfif32"); false for any other.
bool ParseModel(const std::string& name, Model* out);

struct Param {
    const char* name;
    // S char*, C char, I int; R the 22-byte register buffer and V the
    // version buffer: output buffers that the caller of the export supplies.
    char type;
    int width;               // the field's width on the line; 0 when it has none
    const char* kind;        // "text", "code", "amount", "quantity", "char", ...
    const char* widthByTipo; // "0624..." (tipo digit, width) where the width varies
    int size;                // an output buffer's size in bytes
};

struct Export {
    const char* name;
    int ordinal;
    const char* code;   // the command code on the line; "" when no frame is sent
    const char* types;  // one type letter per parameter
    const char* params; // the caller's parameter names, space-separated
    const Param* param; // every parameter, outputs included
    int paramCount;
    bool returnsBuffer; // ecfif32's VersaoBiblioteca returns its buffer
};

struct Code {
    int value;
    const char* name;
    const char* meaning;
};

// A status byte of the printer: whether the command was carried out (a byte
// that was is information, not a refusal) and the condition it signals.
struct StatusByte {
    int value;
    const char* name;
    bool carriedOut;
    const char* condition; // "paper-out", "paper-low", "day-closed", ...; "" for none
    const char* meaning;
    const char* action; // what a person does about it; "" for nothing
};

struct Catalog {
    Model model;
    const char* library; // "fiskal32"
    const char* so;      // "libfiskal32.so"
    const char* dll;     // "fiskal32.dll"
    int success;         // the value a command returns when the printer carried it out
    int timeout;         // the library's code for "no reply in time"
    const Code* codes;
    int codeCount;
    const StatusByte* status;
    int statusCount;
    const Export* exports;
    int exportCount;
};

const Catalog& CatalogOf(Model m);

const Export* FindExport(Model m, const std::string& name);
const Param* FindParam(const Export& e, const std::string& name);
const Code* FindCode(Model m, int value);
const StatusByte* FindStatus(Model m, int value);
// True when the export talks to the printer (it has a command code).
bool IsCommand(const Export& e);
// The width of `param` of `exportName`; with `tipo`, the width for that
// reading type where it varies. 0 when the field has no width or is unknown.
int FieldWidth(Model m, const std::string& exportName, const std::string& param, char tipo = 0);

} // namespace ecf
