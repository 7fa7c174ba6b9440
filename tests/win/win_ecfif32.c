/* ecfif32.dll as a Windows POS application sees it: linked through the
 * header (stdcall), the export table by name and by ordinal, and, given a
 * COM port served by the emulator, a sale and a fiscal memory capture. Runs
 * under Wine. */
#include <windows.h>

#include "check.h"
#include "ecfif32.h"

/* Entry i is expected at ordinal i + 1, so the order here is the ordinal order; check_export_table
   also requires that ordinal 37 does not exist. */
static const char* const kExports[36] = {
    "IniciaImpressora", "FinalizaImpressora",  "VersaoBiblioteca", "ImprimeCabecalho",
    "VendaItem",        "CancelaItem",         "DescontoItem",     "Pagamento",
    "FechaCupom",       "ImprimeLinhaNFiscal", "CancelaVenda",     "CancelaCupom",
    "AcrescSubTotal",   "DescSubTotal",        "IniciaXZ",         "FinalizaXZ",
    "CarregaTabAliq",   "CarregaCliche",       "LeituraMemFiscal", "MensagemPromocional",
    "ProgramaRelogio",  "AbreGaveta",          "AvancoLinha",      "StatusImpressora",
    "LeRegistradores",  "AutenticaDocumento",  "LeituraSensor",    "IdentificaComprador",
    "CupomStub",        "SimboloMoeda",        "Comando39",        "Comando40",
    "Comando41",        "Comando44",           "Comando46",        "Comando48"};

static void version(void) {
    char v[64];
    /* Prefilling with 'x' lets the check below see how far the DLL wrote: the 44-character string
       ends at v[44], so v[45] must still be 'x'. */
    memset(v, 'x', sizeof v);
    /* The export returns the same buffer pointer it was given. */
    CHECK(VersaoBiblioteca(v) == v);
    CHECK(strcmp(v, "Versao 1.01 - DLL 32 bits para o ECF-IF K7RW") == 0);
    CHECK(v[45] == 'x');
}

static void closed_port(void) {
    /* Before any IniciaImpressora, both calls answer 2. */
    CHECK_EQ_INT(2, StatusImpressora());
    CHECK_EQ_INT(2, FinalizaImpressora());
}

static long file_size(const char* name) {
    FILE* f = fopen(name, "rb");
    long n;
    /* -1 means the file could not be opened. */
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    n = ftell(f);
    fclose(f);
    return n;
}

static void sale(char* port) {
    char valor[32];
    CHECK_EQ_INT(0, IniciaImpressora(port));
    /* A second open of an open port answers 1 instead of 0; calls on the open port answer 33. */
    CHECK_EQ_INT(1, IniciaImpressora(port));
    CHECK_EQ_INT(33, StatusImpressora());
    CHECK_EQ_INT(33, ImprimeCabecalho());
    CHECK_EQ_INT(33, VendaItem("7891234567890", "ARROZ 5KG", "1", "1990", "T1", "UN", "0"));
    CHECK_EQ_INT(33, VendaItem("7891234567891", "FEIJAO CARIOCA 1KG", "2", "899", "T2", "UN", "0"));
    CHECK_EQ_INT(33, CancelaItem("FEIJAO CARIOCA 1KG", "002"));
    CHECK_EQ_INT(33, DescontoItem("D", "DESCONTO", "100"));
    CHECK_EQ_INT(33, Pagamento("01", "DINHEIRO", "5000", "0"));
    CHECK_EQ_INT(33, FechaCupom("CAIXA01"));
    memset(valor, 'x', sizeof valor);
    CHECK_EQ_INT(33, LeRegistradores("01", valor));
    /* With the buffer prefilled, a terminator at index 21 shows a 21-character register value. */
    CHECK(valor[21] == 0);
    CHECK_EQ_INT(33, AvancoLinha("3"));
    /* Removing the file first means the size check can only pass on a file this call wrote. */
    remove("memfiscal.txt");
    CHECK_EQ_INT(33, LeituraMemFiscal("2", "010126", "311226", "memfiscal.txt"));
    CHECK(file_size("memfiscal.txt") > 1);
    CHECK_EQ_INT(0, FinalizaImpressora());
    /* Once closed, the port answers 2 again. */
    CHECK_EQ_INT(2, FinalizaImpressora());
}

int main(int argc, char** argv) {
    check_start("ecfif32.dll");
    check_export_table("ecfif32.dll", kExports, 36);
    version();
    closed_port();
    /* The sale runs only when a port is given, and runs twice, traced. */
    if (argc > 1) traced_sale("ecfif32", sale, argv[1]);
    return check_report("ecfif32.dll");
}
