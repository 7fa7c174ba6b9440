/*
 * fiskal32: driver for ECF-IF fiscal printers (first model).
 *
 * Every command builds one frame (ESC 'f', two code digits, fixed-width
 * fields), sends it on the serial port opened by IniciaImpressora, waits for
 * the printer's one-byte reply and returns it. All functions block the
 * calling thread; calls must not overlap.
 *
 * Result codes (int): the printer's status byte as a signed char (0x80-0xFF
 * come back as -128..-1) or one of the library codes below. A status byte
 * equal to a library code cannot be told apart from it.
 *
 * On Windows the functions are __stdcall and exported from fiskal32.dll
 * under their plain names with fixed ordinals (see fiskal32.def).
 */
#ifndef FISKAL32_H
#define FISKAL32_H

#if defined(_WIN32)
#define FISKAL32_CALL __stdcall
#else
#define FISKAL32_CALL
#endif

#if defined(FISKAL32_BUILD) && !defined(_WIN32)
#define FISKAL32_API __attribute__((visibility("default")))
#else
#define FISKAL32_API
#endif

/* Library result codes. */
#define FISKAL32_OK 0               /* done; for a command, status byte 0 */
#define FISKAL32_CTS 2              /* transmission held waiting for CTS */
#define FISKAL32_TIMEOUT 6          /* no reply byte within the command's time-out */
#define FISKAL32_JA_ABERTA 8        /* IniciaImpressora: port already open */
#define FISKAL32_NAO_ABERTA 9       /* port not open */
#define FISKAL32_ERRO_ABERTURA 10   /* the port cannot be opened or configured */
#define FISKAL32_SEM_BANCO 11       /* cheque layout has no section for the bank */
#define FISKAL32_ERRO_SERIAL 12     /* other serial failure; ImprimeCheque: bad "Valor" */
#define FISKAL32_ERRO_EXTENSO 13    /* bad "Extenso" entry */
#define FISKAL32_ERRO_FAVORECIDO 14 /* bad "Favorecido" entry */
#define FISKAL32_ERRO_CIDADE 15     /* bad "Cidade" entry */
#define FISKAL32_ERRO_DATA 16       /* bad "Data" entry */
#define FISKAL32_FALTA_CHAVE 17     /* a key of the cheque layout is missing */
#define FISKAL32_ERRO_ARQUIVO 18    /* a file cannot be opened */

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the port (a device name: "COM1" on Windows, "/dev/ttyS0" or a
 * pseudo-terminal on Linux) at 9600 8N1 with CTS flow control. 0, 8 or 10. */
FISKAL32_API int FISKAL32_CALL IniciaImpressora(char* com);
/* Closes the port. 0 or 9. */
FISKAL32_API int FISKAL32_CALL FinalizaImpressora(void);

FISKAL32_API int FISKAL32_CALL ImprimeCabecalho(void);
FISKAL32_API int FISKAL32_CALL VendaItem(char* codigo, char* descr, char* qtd, char* preco,
                                         char* st, char* un, char* form);
FISKAL32_API int FISKAL32_CALL CancelaItem(char* descr, char* trans);
FISKAL32_API int FISKAL32_CALL DescontoItem(char* c, char* descr, char* valor);
FISKAL32_API int FISKAL32_CALL Pagamento(char* descr, char* valor);
FISKAL32_API int FISKAL32_CALL FinalizaVenda(char* byte, char* oper);
FISKAL32_API int FISKAL32_CALL ImprimeLinhaNFiscal(char* texto);
FISKAL32_API int FISKAL32_CALL CancelaVenda(char* oper);
FISKAL32_API int FISKAL32_CALL CancelaCupom(char* oper);
FISKAL32_API int FISKAL32_CALL AcrescSubTotal(char* c, char* descr, char* valor);
FISKAL32_API int FISKAL32_CALL DescSubTotal(char* c, char* descr, char* valor);
FISKAL32_API int FISKAL32_CALL IniciaXZ(char* t);
FISKAL32_API int FISKAL32_CALL FinalizaXZ(char* oper);
FISKAL32_API int FISKAL32_CALL CarregaTabAliq(char* aliq, char* valor);
FISKAL32_API int FISKAL32_CALL CarregaCliche(char vasil, char* linha1, char* linha2, char* linha3,
                                             char* loja, char* seq, char* cgc, char* ie);
FISKAL32_API int FISKAL32_CALL LeituraMemFiscal(char* tipo, char* datain, char* dataf, char* redin,
                                                char* redfin);
FISKAL32_API int FISKAL32_CALL MensagemPromocional(char* atrib, char* texto);
FISKAL32_API int FISKAL32_CALL ProgramaRelogio(char tipo, char* data, char* hora);
FISKAL32_API int FISKAL32_CALL AbreGaveta(void);
/* Feeds `linhas` lines ("%02d", first two characters); `estacao` is not used. */
FISKAL32_API int FISKAL32_CALL AvancoLinha(int estacao, int linhas);
FISKAL32_API int FISKAL32_CALL IniciaCupomNFiscal(void);
FISKAL32_API int FISKAL32_CALL FimCupomNFiscal(void);
/* Code "23": returns the printer's status byte or 2, 6, 9, 12. */
FISKAL32_API int FISKAL32_CALL StatusImpressora(void);
/* Reads register `regist`. On status 0 fills `valor` (at least 22 bytes) with
 * 21 bytes and a NUL; otherwise `valor` is untouched. */
FISKAL32_API int FISKAL32_CALL LeRegistradores(char* regist, char* valor);
FISKAL32_API int FISKAL32_CALL AutenticaDocumento(char* linha);
FISKAL32_API int FISKAL32_CALL LeituraSensor(char sensor);
FISKAL32_API int FISKAL32_CALL IdentificaComprador(char* nome, char* tipo, char* cpfcgc,
                                                   char* linha1, char* linha2);
FISKAL32_API int FISKAL32_CALL CupomStub(char* oper);
FISKAL32_API int FISKAL32_CALL SimboloMoeda(char* simbmoeda);
FISKAL32_API int FISKAL32_CALL ConfiguraCabRodape(char flag);
/* Copies "3.00 - 32 bits" and its NUL (15 bytes) into `versao`. Returns 0. */
FISKAL32_API int FISKAL32_CALL VersaoBiblioteca(char* versao);
FISKAL32_API int FISKAL32_CALL NomeMoeda(char* singular, char* plural);
FISKAL32_API int FISKAL32_CALL NaturezaOperacao(char* descricao);
FISKAL32_API int FISKAL32_CALL IdentificaCompradorNF(char* texto);
FISKAL32_API int FISKAL32_CALL ConfiguraDocFiscal(int tipo);
/* Sends the form file `nomearq` (code "48", 75 s). 18 when it cannot be opened. */
FISKAL32_API int FISKAL32_CALL ConfiguraCamposNF(char* nomearq);
FISKAL32_API int FISKAL32_CALL EspacamentoLinhas(int tipoespac);
/* Prints a cheque at the positions of section `banco` of layout file
 * `nomearq`. 11-18 for layout problems, else as every command. */
FISKAL32_API int FISKAL32_CALL ImprimeCheque(char* nomearq, char* valor, char* favorecido,
                                             char* cidade, char* datacheque, char* banco,
                                             int espacamento);

#ifdef __cplusplus
}
#endif

#endif /* FISKAL32_H */
