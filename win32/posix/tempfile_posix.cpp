// Temporary layout file: see platform.h.
//
// The cheque command rewrites one fixed file at every call. In a shared
// directory such as /tmp another user could plant a symbolic link or a file
// of their own at that name, so the file lives in a directory that only we
// can write: $XDG_RUNTIME_DIR when it is sound, else /tmp/ecf-<uid> (under
// $TMPDIR when set), which we create with mode 0700.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kNome[] = "chqlay.ini";

// A real directory (not a symbolic link) of ours that nobody else can write.
bool DiretorioPrivado(const char* dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "<dir>/<name>" into out; false when it does not fit.
bool Junta(char* out, size_t size, const char* dir, const char* name) {
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/')
        n--; // "/tmp/" and "/tmp" alike
    int k = snprintf(out, size, "%.*s/%s", (int)n, dir, name);
    return k > 0 && (size_t)k < size;
}

} // namespace

int PlatTempLayoutPath(char* out, size_t size) {
    if (!out || size == 0) return 0;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/' && DiretorioPrivado(xdg)) return Junta(out, size, xdg, kNome);

    const char* tmp = getenv("TMPDIR");
    if (!tmp || tmp[0] != '/') tmp = "/tmp";
    char sub[32];
    snprintf(sub, sizeof sub, "ecf-%lu", (unsigned long)geteuid());
    char dir[4096];
    if (!Junta(dir, sizeof dir, tmp, sub)) return 0;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return 0;
    // Whether we just made it or found it, it must be ours and private.
    if (!DiretorioPrivado(dir)) return 0;
    return Junta(out, size, dir, kNome);
}

FILE* PlatCreateTempFile(const char* path) {
    if (!path) return nullptr;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w+");
    if (!f) close(fd);
    return f;
}
