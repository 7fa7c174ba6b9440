// Where the programs find the driver libraries and the emulator: one rule
// for ecf, ecfd and the tests. A program that runs from its build tree takes
// that tree's libraries and emulator; an installed program those of its own
// prefix, wherever the prefix was moved; else the loader's search path.
#pragma once

#include <string>

#include "catalog.h"

namespace ecf {

// The running program's path and the folder it is in.
std::string ProgramPath();
std::string ProgramDir();
// Whether the running program is one of this build tree's.
bool InBuildTree();

// The model's library: `configured` when given; else as above. On Windows,
// the DLL beside the program only (never a search of the PATH, whose folders
// users may write to).
std::string LibraryPath(Model m, const std::string& configured = "");

// A driver library loaded into this process. It stays loaded until the
// process ends, as a POS application keeps it.
class Library {
  public:
    // False with the loader's reason.
    bool Load(const std::string& path, std::string* err);
    // The export's address, or null.
    void* Find(const char* name) const;
    bool Loaded() const { return handle_ != nullptr; }

  private:
    void* handle_ = nullptr;
};

// The emulator: the build tree's, else beside the program, else "ecfemu"
// (searched on the PATH when started).
std::string EmulatorPath();

} // namespace ecf
