/* fiskal32.dll as a Windows POS application sees it: linked through the
 * header (stdcall), the export table by name and by ordinal, and, given a
 * COM port served by the emulator, a sale. Runs under Wine. */
#include <windows.h>

#include "check.h"
#include "fiskal32.h"

static const char* const kExports[40] = {
    "IniciaImpressora",    "FinalizaImpressora", "ImprimeCabecalho",    "VendaItem",
    "CancelaItem",         "DescontoItem",       "Pagamento",           "FinalizaVenda",
    "ImprimeLinhaNFiscal", "CancelaVenda",       "CancelaCupom",        "AcrescSubTotal",
    "DescSubTotal",        "IniciaXZ",           "FinalizaXZ",          "CarregaTabAliq",
    "CarregaCliche",       "LeituraMemFiscal",   "MensagemPromocional", "ProgramaRelogio",
    "AbreGaveta",          "AvancoLinha",        "IniciaCupomNFiscal",  "FimCupomNFiscal",
    "StatusImpressora",    "LeRegistradores",    "AutenticaDocumento",  "LeituraSensor",
    "IdentificaComprador", "CupomStub",          "SimboloMoeda",        "ConfiguraCabRodape",
    "VersaoBiblioteca",    "NomeMoeda",          "NaturezaOperacao",    "IdentificaCompradorNF",
    "ConfiguraDocFiscal",  "ConfiguraCamposNF",  "EspacamentoLinhas",   "ImprimeCheque"};

static void version(void) {
    char v[64];
    memset(v, 'x', sizeof v);
    CHECK_EQ_INT(0, VersaoBiblioteca(v));
    CHECK(strcmp(v, "3.00 - 32 bits") == 0);
    CHECK(v[15] == 'x');
    /* Called through a pointer fetched by ordinal: stdcall, one argument. */
    typedef int(__stdcall * versao_fn)(char*);
    versao_fn f = (versao_fn)(void (*)(void))GetProcAddress(GetModuleHandleA("fiskal32.dll"),
                                                            MAKEINTRESOURCEA(33));
    memset(v, 0, sizeof v);
    CHECK(f != NULL && f(v) == 0 && strcmp(v, "3.00 - 32 bits") == 0);
}

static void closed_port(void) {
    CHECK_EQ_INT(9, StatusImpressora());
    CHECK_EQ_INT(9, FinalizaImpressora());
    CHECK_EQ_INT(10, IniciaImpressora("COM99"));
}

static volatile LONG g_wrong;

static DWORD WINAPI status_thread(LPVOID arg) {
    int i;
    (void)arg;
    for (i = 0; i < 3; i++)
        if (StatusImpressora() != 0) InterlockedIncrement(&g_wrong);
    return 0;
}

/* Open handles of this process, counted by trying each value (Wine's
 * GetProcessHandleCount is a stub that answers 0). */
static DWORD count_handles(void) {
    DWORD n = 0, flags;
    ULONG_PTR h;
    for (h = 4; h < 0x10000; h += 4)
        if (GetHandleInformation((HANDLE)h, &flags)) n++;
    return n;
}

/* Two threads calling at once: every call gets its own reply. */
static void two_threads(void) {
    HANDLE t[2];
    g_wrong = 0;
    t[0] = CreateThread(NULL, 0, status_thread, NULL, 0, NULL);
    t[1] = CreateThread(NULL, 0, status_thread, NULL, 0, NULL);
    CHECK(t[0] && t[1]);
    if (!t[0] || !t[1]) return;
    WaitForMultipleObjects(2, t, TRUE, INFINITE);
    CloseHandle(t[0]);
    CloseHandle(t[1]);
    CHECK_EQ_INT(0, (int)g_wrong);
}

/* Threads that call the library and end leave no handle behind (each gets a
 * wait timer of its own, closed when it ends): 40 of them, two at a time. */
static void threads_end_clean(void) {
    DWORD before = 0, after = 0;
    int i;
    before = count_handles();
    for (i = 0; i < 20; i++)
        two_threads();
    after = count_handles();
    if (after > before + 2)
        fprintf(stderr, "handles: %lu before 40 threads, %lu after\n", (unsigned long)before,
                (unsigned long)after);
    CHECK(after <= before + 2); /* a timer left by each of 40 threads before */
}

/* The steps that create threads, a test of their own: the sale runs where
 * threads cannot (32-bit Wine under qemu-user). */
static void threads(char* port) {
    CHECK_EQ_INT(0, IniciaImpressora(port));
    two_threads();
    threads_end_clean();
    CHECK_EQ_INT(0, FinalizaImpressora());
}

static void sale(char* port) {
    char valor[32];
    CHECK_EQ_INT(0, IniciaImpressora(port));
    CHECK_EQ_INT(8, IniciaImpressora(port));
    CHECK_EQ_INT(0, StatusImpressora());
    CHECK_EQ_INT(0, ImprimeCabecalho());
    CHECK_EQ_INT(0, VendaItem("7891234567890", "ARROZ 5KG", "1", "1990", "T1", "UN", "0"));
    CHECK_EQ_INT(0, VendaItem("7891234567891", "FEIJAO CARIOCA 1KG", "2", "899", "T2", "UN", "0"));
    CHECK_EQ_INT(0, VendaItem("7891234567892", "OLEO DE SOJA REFINADO 900ML GARRAFA", "1", "749",
                              "T3", "UN", "0"));
    CHECK_EQ_INT(0, CancelaItem("FEIJAO CARIOCA 1KG", "002"));
    CHECK_EQ_INT(0, DescontoItem("D", "DESCONTO", "100"));
    CHECK_EQ_INT(0, Pagamento("DINHEIRO", "5000"));
    CHECK_EQ_INT(0, FinalizaVenda("0", "CAIXA01"));
    memset(valor, 'x', sizeof valor);
    CHECK_EQ_INT(0, LeRegistradores("01", valor));
    CHECK(valor[21] == 0);
    CHECK_EQ_INT(0, AvancoLinha(0, 3));
    CHECK_EQ_INT(0, FinalizaImpressora());
    CHECK_EQ_INT(9, FinalizaImpressora());
}

/*   win_fiskal32.exe [PORT]: exports, version, closed port, sale on PORT
 *   win_fiskal32.exe PORT --threads: only the steps that create threads */
int main(int argc, char** argv) {
    check_start("fiskal32.dll");
    if (argc > 2 && strcmp(argv[2], "--threads") == 0) {
        threads(argv[1]);
        return check_report("fiskal32.dll threads");
    }
    check_export_table("fiskal32.dll", kExports, 40);
    version();
    closed_port();
    if (argc > 1) traced_sale("fiskal32", sale, argv[1]);
    return check_report("fiskal32.dll");
}
