/* A caller built by an MSVC-compatible compiler and linker (clang-cl's
 * target, lld-link) against fiskal32.lib, with no C runtime: it must bind to
 * the plain export names of fiskal32.dll. Exit status 0 when the version
 * text comes back and a port that does not exist is refused. */
#include "fiskal32.h"

/* From kernel32 (msvc_link.sh makes its import library): the first and the
 * last line, by which the Wine runner tells a program that ran from one that
 * never started, and one that passed from one that never ended. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long n,
                                              unsigned long* written, void* overlapped);

static void say(const char* line, unsigned long n) {
    unsigned long written;
    WriteFile(GetStdHandle((unsigned long)-11), line, n, &written, 0);
}

static int checks(void) {
    static const char esperado[] = "3.00 - 32 bits";
    char versao[15];
    int i;
    if (VersaoBiblioteca(versao) != FISKAL32_OK) return 1;
    for (i = 0; i < 15; i++)
        if (versao[i] != esperado[i]) return 2;
    if (IniciaImpressora("COM200") != FISKAL32_ERRO_ABERTURA) return 3;
    if (StatusImpressora() != FISKAL32_NAO_ABERTA) return 4;
    return 0;
}

int mainCRTStartup(void) {
    static const char started[] = "msvc_caller: started\r\n";
    static const char passed[] = "msvc_caller: all checks passed\r\n";
    static const char failed[] = "msvc_caller: 1 failure(s)\r\n";
    int rc;
    say(started, sizeof started - 1);
    rc = checks();
    if (rc == 0)
        say(passed, sizeof passed - 1);
    else
        say(failed, sizeof failed - 1);
    return rc;
}
