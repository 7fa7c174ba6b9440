/*
 * Resolves the paths of the driver libraries and the emulator from the running program's location
 * and build-time macros, and wraps the platform's library loader. LibraryPath and EmulatorPath
 * follow the same order. They try the build tree's outputs first, when InBuildTree holds, then a
 * path relative to ProgramDir, and finally a bare name that the loader or the exec search
 * resolves.
 */
#include "locate.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace ecf {

namespace {

bool Exists(const std::string& p) {
#if defined(_WIN32)
    return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return access(p.c_str(), F_OK) == 0;
#endif
}

} // namespace

std::string ProgramPath() {
#if defined(_WIN32)
    char b[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(nullptr, b, sizeof b);
    return n && n < sizeof b ? std::string(b, n) : std::string();
#else
    char b[PATH_MAX];
    // When /proc/self/exe cannot be read, the path is empty and ProgramDir falls back to ".".
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    return n > 0 ? std::string(b, size_t(n)) : std::string();
#endif
}

std::string ProgramDir() {
    std::string p = ProgramPath();
    size_t cut = p.find_last_of("/\\");
    // Both separators are searched so that a Windows path is cut at its last backslash. For
    // example, "/opt/ecf/bin/ecf" gives "/opt/ecf/bin".
    return cut == std::string::npos ? "." : p.substr(0, cut);
}

bool InBuildTree() {
#if defined(ECF_BUILD_TREE) && !defined(_WIN32)
    char real[PATH_MAX];
    if (!realpath(ECF_BUILD_TREE, real)) return false;
    // The trailing slash makes the prefix match only a whole directory, so a program in a sibling
    // folder whose name merely begins with the tree's name does not match.
    const std::string tree = std::string(real) + "/";
    return ProgramPath().compare(0, tree.size(), tree) == 0;
#else
    return false;
#endif
}

std::string LibraryPath(Model m, const std::string& configured) {
    if (!configured.empty()) return configured;
#if defined(_WIN32)
    return ProgramDir() + "\\" + ModelName(m) + ".dll";
#else
#if defined(ECF_BUILT_FISKAL32) && defined(ECF_BUILT_ECFIF32)
    if (InBuildTree()) {
        const char* built = m == Model::Fiskal32 ? ECF_BUILT_FISKAL32 : ECF_BUILT_ECFIF32;
        if (Exists(built)) return built;
    }
#endif
    // The name is "lib", then the model name, then ".so." followed by ECF_SOVERSION, which leaves
    // the search to the loader's path when no installed copy is found.
    const std::string so = std::string("lib") + ModelName(m) + ".so." ECF_SOVERSION;
#ifdef ECF_LIBDIR_FROM_BINDIR
    const std::string installed = ProgramDir() + "/" ECF_LIBDIR_FROM_BINDIR "/" + so;
    if (Exists(installed)) return installed;
#endif
    return so;
#endif
}

bool Library::Load(const std::string& path, std::string* err) {
#if defined(_WIN32)
    handle_ = (void*)LoadLibraryA(path.c_str());
    if (!handle_) *err = "LoadLibrary failed (error " + std::to_string(GetLastError()) + ")";
#else
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here with
    // dlerror's reason rather than at the first call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) *err = dlerror();
#endif
    return handle_ != nullptr;
}

void* Library::Find(const char* name) const {
    if (!handle_) return nullptr;
#if defined(_WIN32)
    return (void*)GetProcAddress((HMODULE)handle_, name);
#else
    return dlsym(handle_, name);
#endif
}

std::string EmulatorPath() {
#if defined(ECF_BUILT_ECFEMU)
    if (InBuildTree() && Exists(ECF_BUILT_ECFEMU)) return ECF_BUILT_ECFEMU;
#endif
    const std::string beside = ProgramDir() + "/ecfemu";
    if (Exists(beside)) return beside;
    return "ecfemu";
}

} // namespace ecf
