// The trace file on POSIX (see tracefile.h).
#include "tracefile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

pthread_mutex_t g_trava = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_fork = PTHREAD_ONCE_INIT;
// The file size limit (RLIMIT_FSIZE) when the file was opened, so that a
// line costs no extra system call where there is none (the usual case).
// Written and read under the trace lock.
uint64_t g_limite = UINT64_MAX;

// A fork while another thread writes a line would leave the child's lock
// held for ever: the child, which has only the forking thread, starts with
// the lock free. (Taking the lock around fork instead could deadlock against
// a thread that holds the line lock and waits for this one.) The trace's
// state never holds a closed descriptor (PlatTraceReopen, and the trace
// forgets a handle before closing it), so the child's trace goes on or, at
// worst, fails a write and turns itself off.
void FilhoDoFork() {
    pthread_mutex_init(&g_trava, nullptr);
}
void RegistraFork() {
    pthread_atfork(nullptr, nullptr, FilhoDoFork);
}

} // namespace

void PlatTraceLock(void) {
    pthread_once(&g_fork, RegistraFork);
    pthread_mutex_lock(&g_trava);
}

void PlatTraceUnlock(void) {
    pthread_mutex_unlock(&g_trava);
}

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
    // A file made before (by a technician's touch, or under another umask)
    // may be readable by others: owner-only is made so when it is ours, and
    // a file of another user (who can read it) is not written.
    if (st.st_uid != geteuid() || ((st.st_mode & 077) && fchmod(fd, 0600) != 0)) {
        close(fd);
        return -1;
    }
    struct rlimit lim;
    g_limite = getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? (uint64_t)lim.rlim_cur
                   : UINT64_MAX;
    return fd;
}

namespace {

// Takes back the `k` bytes of a line that could not be written whole, so
// that the next line does not join them: the file is cut back where the
// line began while nothing follows it; else the part is ended with a newline.
void TomaDeVolta(int fd, size_t k) {
    struct stat st;
    const off_t fim = lseek(fd, 0, SEEK_CUR);
    if (fim >= (off_t)k && fstat(fd, &st) == 0 && st.st_size == fim &&
        ftruncate(fd, fim - (off_t)k) == 0)
        return;
    if (g_limite != UINT64_MAX && (fstat(fd, &st) != 0 || (uint64_t)st.st_size >= g_limite)) return;
    (void)!write(fd, "\n", 1);
}

} // namespace

bool PlatTraceWrite(intptr_t h, const char* linha, size_t n) {
    // Under a file size limit (ulimit -f) a write ends part way, and one that
    // starts at the limit raises SIGXFSZ, which ends the process unless it
    // is ignored: a line that would pass the limit (as it was when the file
    // was opened) is not begun.
    if (g_limite != UINT64_MAX) {
        struct stat st;
        if (fstat((int)h, &st) != 0 || (uint64_t)st.st_size + n > g_limite) return false;
    }
    ssize_t r;
    do
        r = write((int)h, linha, n);
    while (r < 0 && errno == EINTR);
    if (r == (ssize_t)n) return true;
    if (r > 0) TomaDeVolta((int)h, (size_t)r); // a full disk
    return false;
}

int64_t PlatTraceSize(intptr_t h) {
    struct stat st;
    return fstat((int)h, &st) == 0 ? (int64_t)st.st_size : -1;
}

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

int PlatTraceFileLock(intptr_t h) {
    int r;
    do
        r = flock((int)h, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r == 0) return kTravaObtida;
    return errno == EWOULDBLOCK ? kTravaOcupada : kTravaSem;
}

void PlatTraceFileUnlock(intptr_t h) {
    flock((int)h, LOCK_UN);
}

void PlatTraceClose(intptr_t h) {
    close((int)h);
}

bool PlatTraceReopen(intptr_t* h, const char* caminho) {
    const intptr_t novo = PlatTraceOpen(caminho);
    if (novo < 0 || dup3((int)novo, (int)*h, O_CLOEXEC) < 0) {
        if (novo >= 0) close((int)novo);
        const int velho = (int)*h;
        *h = -1;
        close(velho);
        return false;
    }
    close((int)novo);
    return true;
}

void PlatTraceStamp(char* out, size_t n, unsigned long* pid) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    localtime_r(&ts.tv_sec, &t);
    snprintf(out, n, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
    *pid = (unsigned long)getpid();
}

uint64_t PlatTraceMicros(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}
