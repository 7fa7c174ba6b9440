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

/* The program's first line: the runner tells a program that started from a
 * Wine process that died before it could (and only retries the latter). */
static void check_start(const char* name) {
    printf("%s: started\n", name);
    fflush(stdout);
}

static int check_report(const char* name) {
    if (g_failures)
        printf("%s: %d failure(s)\n", name, g_failures);
    else
        printf("%s: all checks passed\n", name);
    return g_failures ? 1 : 0;
}

/* The DLL's export table: names[i] is exported with ordinal i + 1, and no
 * ordinal follows the last. */
__attribute__((unused)) static void check_export_table(const char* dll_name,
                                                       const char* const* names, int n) {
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

/* The DLL's line trace, turned on through "<lib>.ini" in the DLL's folder
 * ([Trace] File=...) as a technician would at a till. With on = 1 the
 * setting is written and the trace's path left in `trace` (MAX_PATH bytes);
 * with on = 0 the setting and the trace are removed. */
static void trace_ini_named(const char* dll_name, const char* lib, const char* name, char* trace,
                            int on) {
    char ini[MAX_PATH];
    DWORD n = GetModuleFileNameA(GetModuleHandleA(dll_name), ini, sizeof ini);
    char* slash = strrchr(ini, '\\');
    CHECK(n > 0 && n < sizeof ini && slash != NULL);
    if (!slash) return;
    slash[1] = '\0';
    snprintf(trace, MAX_PATH, "%s%s_%s.trace", ini, lib, name);
    strncat(ini, lib, sizeof ini - strlen(ini) - 5);
    strcat(ini, ".ini");
    DeleteFileA(trace);
    if (on)
        CHECK(WritePrivateProfileStringA("Trace", "File", trace, ini));
    else
        DeleteFileA(ini);
}

static void trace_ini(const char* dll_name, const char* lib, char* trace, int on) {
    trace_ini_named(dll_name, lib, "wine", trace, on);
}

/* Whether the file holds `text`. */
static int file_has(const char* path, const char* text) {
    static char buf[1 << 20];
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    return strstr(buf, text) != NULL;
}

/* The sale with the line trace on, from the INI file beside "<lib>.dll": the
 * trace shows the calls and the frames. */
__attribute__((unused)) static void traced_sale(const char* lib, void (*sale)(char*), char* port) {
    char dll[32], trace[MAX_PATH], want[64];
    snprintf(dll, sizeof dll, "%s.dll", lib);
    trace_ini(dll, lib, trace, 1);
    sale(port);
    snprintf(want, sizeof want, "%s call IniciaImpressora(", lib);
    CHECK(file_has(trace, want));
    snprintf(want, sizeof want, "%s tx ", lib);
    CHECK(file_has(trace, want));
    snprintf(want, sizeof want, "%s call FinalizaImpressora()", lib);
    CHECK(file_has(trace, want));
    trace_ini(dll, lib, trace, 0);

    /* A trace file that exists before the trace opens it, made here with the
     * folder's permissions: the library puts its owner-only access list on
     * it (one given to CreateFileA applies only to a file it creates) and
     * writes on after what the file held. (Wine on a file system without
     * extended attributes shows a list made from the file's mode instead of
     * the one set, so only the writing is checked here.) */
    trace_ini_named(dll, lib, "existing", trace, 1);
    FILE* f = fopen(trace, "wb");
    CHECK(f != NULL);
    if (f) {
        fputs("before\n", f);
        fclose(f);
    }
    sale(port);
    CHECK(file_has(trace, "before\n"));
    snprintf(want, sizeof want, "%s call FinalizaImpressora()", lib);
    CHECK(file_has(trace, want));
    trace_ini_named(dll, lib, "existing", trace, 0);
}
