/* A few lines of test harness for the Windows programs that run under Wine
 * (GoogleTest is not part of the cross toolchain). */
#pragma once
#include <windows.h>

#include <stdio.h>
#include <string.h>

static int g_failures = 0;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);                        \
            g_failures++;                                                                          \
        }                                                                                          \
    } while (0)

#define CHECK_EQ_INT(expected, actual)                                                             \
    do {                                                                                           \
        long e_ = (long)(expected), a_ = (long)(actual);                                           \
        if (e_ != a_) {                                                                            \
            printf("%s:%d: %s: expected %ld, got %ld\n", __FILE__, __LINE__, #actual, e_, a_);     \
            g_failures++;                                                                          \
        }                                                                                          \
    } while (0)

static int check_report(const char* name) {
    if (g_failures)
        printf("%s: %d failure(s)\n", name, g_failures);
    else
        printf("%s: all checks passed\n", name);
    return g_failures ? 1 : 0;
}

/* The DLL's export table: names[i] is exported with ordinal i + 1, and no
 * ordinal follows the last. */
static void check_export_table(const char* dll_name, const char* const* names, int n) {
    HMODULE dll = GetModuleHandleA(dll_name);
    CHECK(dll != NULL);
    for (int i = 0; i < n; i++) {
        FARPROC byName = GetProcAddress(dll, names[i]);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        if (!byName || byName != byOrdinal) {
            printf("export %s: ordinal %d does not match\n", names[i], i + 1);
            g_failures++;
        }
    }
    CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(n + 1)) == NULL);
}
