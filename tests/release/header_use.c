/* A caller of one library's header, compiled as C89, C11, C++11 and C++20
 * with every warning an error: string literals must pass without casts. */
#if defined(USE_FISKAL32)
#include "fiskal32.h"
#else
#include "ecfif32.h"
#endif

int venda(void);

int venda(void) {
    char valor[22];
    char versao[45];
    int r = IniciaImpressora("COM1");
    VersaoBiblioteca(versao);
#if defined(USE_FISKAL32)
    if (r == FISKAL32_OK) r = VendaItem("7891000100103", "CAFE", "1", "890", "01", "UN", "0");
    if (r == FISKAL32_OK) r = Pagamento("DINHEIRO", "1000");
    if (r == FISKAL32_OK) r = FinalizaVenda("0", "CAIXA01");
    if (r == FISKAL32_OK) r = CarregaCliche(' ', "LOJA", "", "", "0001", "0001", "", "");
    if (r == FISKAL32_OK)
        r = ImprimeCheque("cheques.ini", "1000", "FULANO", "CIDADE", "010126", "001", 1);
#else
    if (r == ECFIF32_OK) r = VendaItem("7891000100103", "CAFE", "1", "890", "01", "UN", "0");
    if (r == ECFIF32_SUCESSO) r = Pagamento("01", "DINHEIRO", "1000", "0");
    if (r == ECFIF32_SUCESSO) r = FechaCupom("CAIXA01");
    if (r == ECFIF32_SUCESSO) r = LeituraMemFiscal("2", "010126", "311226", "mf.txt");
#endif
    if (LeRegistradores("01", valor) < 0) r = -1;
    FinalizaImpressora();
    return r;
}
