/* A caller built by an MSVC-compatible compiler and linker (clang-cl's
 * target, lld-link) against fiskal32.lib, with no C runtime: it must bind to
 * the plain export names of fiskal32.dll. Exit status 0 when the version
 * text comes back and a port that does not exist is refused. */
#include "fiskal32.h"

int mainCRTStartup(void) {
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
