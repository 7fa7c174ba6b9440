/* The calling convention checked by the CPU: each probe calls one export
 * through a pointer of its declared type and returns how far the stack
 * pointer moved across the call (0 when the callee removed exactly the
 * bytes its caller pushed for it, 4 per parameter). Built with a frame
 * pointer, so that a probe whose callee got it wrong still returns. */
#pragma once
#include <windows.h>

#include <string.h>

#include "check.h"

#define PROBE_BUFFERS 12
#define PROBE_MISSING 0x7fffffffL

/* What pointer parameters point at: a port name that does not exist, and
 * room for any output field. Refilled before every probe. */
static char g_probe_buf[PROBE_BUFFERS][4096];
#define probe_buffer(i) (g_probe_buf[i])

static void probe_buffers_fill(void) {
    int i;
    memset(g_probe_buf, 0, sizeof g_probe_buf);
    for (i = 0; i < PROBE_BUFFERS; i++)
        strcpy(g_probe_buf[i], "COM199");
}

/* The stack pointer is read right before and right after the call; the
 * arguments are plain values, so no other call's stack use falls between. */
#define PROBE(name, nparams, args)                                                                 \
    static __attribute__((noinline)) long probe_##name(HMODULE dll) {                              \
        __typeof__(&name) fn = (__typeof__(&name))(void (*)(void))GetProcAddress(dll, #name);      \
        unsigned long sp0, sp1;                                                                    \
        if (!fn) return PROBE_MISSING;                                                             \
        __asm__ volatile("movl %%esp, %0" : "=r"(sp0)::"memory");                                  \
        fn args;                                                                                   \
        __asm__ volatile("movl %%esp, %0" : "=r"(sp1)::"memory");                                  \
        return (long)(sp1 - sp0);                                                                  \
    }

struct probe {
    const char* name;
    int nparams;
    long (*run)(HMODULE);
};

/* The probe sees a declaration that disagrees with the code: VersaoBiblioteca
 * (one parameter in both libraries) called as if it had two. */
static __attribute__((noinline)) long probe_wrong_declaration(HMODULE dll) {
    typedef void*(__stdcall * two_params)(char*, int);
    two_params fn = (two_params)(void (*)(void))GetProcAddress(dll, "VersaoBiblioteca");
    unsigned long sp0, sp1;
    if (!fn) return PROBE_MISSING;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp0)::"memory");
    fn(g_probe_buf[0], 0);
    __asm__ volatile("movl %%esp, %0" : "=r"(sp1)::"memory");
    return (long)(sp1 - sp0);
}

static void run_probes(const char* dll_name, const struct probe* probes, int n) {
    HMODULE dll = LoadLibraryA(dll_name);
    int i;
    long moved;
    CHECK(dll != NULL);
    if (!dll) return;
    for (i = 0; i < n; i++) {
        probe_buffers_fill();
        moved = probes[i].run(dll);
        if (moved == PROBE_MISSING) {
            printf("export %s: not found by name\n", probes[i].name);
            g_failures++;
        } else if (moved != 0) {
            printf("export %s (%d parameters): the stack pointer moved by %ld bytes across the "
                   "call\n",
                   probes[i].name, probes[i].nparams, moved);
            g_failures++;
        }
    }
    printf("%s: %d exports called through their declared types\n", dll_name, n);
    probe_buffers_fill();
    moved = probe_wrong_declaration(dll);
    if (moved != -4) {
        printf(
            "the probe did not see a callee that removes 4 bytes fewer than pushed (moved %ld)\n",
            moved);
        g_failures++;
    }
}
