// The trace file on POSIX (see tracefile.h).
#include "tracefile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Copies the variable's value into caminho; false when it is unset, empty or too long for n with
// its terminator (n = 10 takes at most 9 characters). *maximo changes only when variavel with
// "_MAX" appended holds a whole positive decimal: "12k" or "0" leave it as it was.
bool PlatTraceSetting(const char* variavel, const char* ini, char* caminho, size_t n,
                      uint64_t* maximo) {
    const char* v = getenv(variavel);
    if (!v || !v[0] || strlen(v) >= n) return false;
    memcpy(caminho, v, strlen(v) + 1);
    char nome[64];
    snprintf(nome, sizeof nome, "%s_MAX", variavel);
    if (const char* m = getenv(nome)) {
        char* fim = nullptr;
        unsigned long long x = strtoull(m, &fim, 10);
        if (fim != m && *fim == '\0' && x > 0) *maximo = x;
    }
    return true;
}

intptr_t PlatTraceOpen(const char* caminho) {
    int fd;
    // Retried while a signal interrupts the call; O_APPEND sends every write to the end, and a
    // created file gets mode 0600 less the umask.
    do
        fd = open(caminho, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // A FIFO or a device would block or swallow the lines.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// True only when one call took all n bytes; an interrupted call is retried, and a short write
// counts as failure.
bool PlatTraceWrite(intptr_t h, const char* linha, size_t n) {
    ssize_t r;
    do
        r = write((int)h, linha, n);
    while (r < 0 && errno == EINTR);
    return r == (ssize_t)n;
}

int64_t PlatTraceSize(intptr_t h) {
    struct stat st;
    return fstat((int)h, &st) == 0 ? (int64_t)st.st_size : -1;
}

// lstat, not stat, so a symbolic link now at caminho never matches; the same device and inode mean
// the same file.
bool PlatTraceSameFile(intptr_t h, const char* caminho) {
    struct stat a, b;
    return fstat((int)h, &a) == 0 && lstat(caminho, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool PlatTraceRotate(const char* caminho) {
    char antigo[4096];
    int k = snprintf(antigo, sizeof antigo, "%s.1", caminho);
    if (k < 0 || (size_t)k >= sizeof antigo) return false;
    return rename(caminho, antigo) == 0;
}

void PlatTraceClose(intptr_t h) {
    close((int)h);
}

// Milliseconds come from nanoseconds: 123456789 ns gives ".123".
void PlatTraceStamp(char* out, size_t n, unsigned long* pid) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    localtime_r(&ts.tv_sec, &t);
    snprintf(out, n, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
    *pid = (unsigned long)getpid();
}

// 2 s and 500000 ns give 2000500.
uint64_t PlatTraceMicros(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}
