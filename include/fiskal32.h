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
FISKAL32_API int FISKAL32_CALL IniciaImpressora(const char* com);
/* Closes the port. 0 or 9. */
FISKAL32_API int FISKAL32_CALL FinalizaImpressora(void);

FISKAL32_API int FISKAL32_CALL ImprimeCabecalho(void);
FISKAL32_API int FISKAL32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                         const char* preco, const char* st, const char* un,
                                         const char* form);
FISKAL32_API int FISKAL32_CALL CancelaItem(const char* descr, const char* trans);
FISKAL32_API int FISKAL32_CALL DescontoItem(const char* c, const char* descr, const char* valor);
FISKAL32_API int FISKAL32_CALL Pagamento(const char* descr, const char* valor);
FISKAL32_API int FISKAL32_CALL FinalizaVenda(const char* byte, const char* oper);
FISKAL32_API int FISKAL32_CALL ImprimeLinhaNFiscal(const char* texto);
FISKAL32_API int FISKAL32_CALL CancelaVenda(const char* oper);
FISKAL32_API int FISKAL32_CALL CancelaCupom(const char* oper);
FISKAL32_API int FISKAL32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor);
FISKAL32_API int FISKAL32_CALL DescSubTotal(const char* c, const char* descr, const char* valor);
FISKAL32_API int FISKAL32_CALL IniciaXZ(const char* t);
FISKAL32_API int FISKAL32_CALL FinalizaXZ(const char* oper);
FISKAL32_API int FISKAL32_CALL CarregaTabAliq(const char* aliq, const char* valor);
FISKAL32_API int FISKAL32_CALL CarregaCliche(char vasil, const char* linha1, const char* linha2,
                                             const char* linha3, const char* loja, const char* seq,
                                             const char* cgc, const char* ie);
FISKAL32_API int FISKAL32_CALL LeituraMemFiscal(const char* tipo, const char* datain,
                                                const char* dataf, const char* redin,
                                                const char* redfin);
FISKAL32_API int FISKAL32_CALL MensagemPromocional(const char* atrib, const char* texto);
FISKAL32_API int FISKAL32_CALL ProgramaRelogio(char tipo, const char* data, const char* hora);
FISKAL32_API int FISKAL32_CALL AbreGaveta(void);
/* Feeds `linhas` lines ("%02d", first two characters); `estacao` is not used. */
FISKAL32_API int FISKAL32_CALL AvancoLinha(int estacao, int linhas);
FISKAL32_API int FISKAL32_CALL IniciaCupomNFiscal(void);
FISKAL32_API int FISKAL32_CALL FimCupomNFiscal(void);
/* Code "23": returns the printer's status byte or 2, 6, 9, 12. */
FISKAL32_API int FISKAL32_CALL StatusImpressora(void);
/* Reads register `regist`. On status 0 fills `valor` (at least 22 bytes) with
 * 21 bytes and a NUL; otherwise `valor` is untouched. */
FISKAL32_API int FISKAL32_CALL LeRegistradores(const char* regist, char* valor);
FISKAL32_API int FISKAL32_CALL AutenticaDocumento(const char* linha);
FISKAL32_API int FISKAL32_CALL LeituraSensor(char sensor);
FISKAL32_API int FISKAL32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                   const char* cpfcgc, const char* linha1,
                                                   const char* linha2);
FISKAL32_API int FISKAL32_CALL CupomStub(const char* oper);
FISKAL32_API int FISKAL32_CALL SimboloMoeda(const char* simbmoeda);
FISKAL32_API int FISKAL32_CALL ConfiguraCabRodape(char flag);
/* Copies "3.00 - 32 bits" and its NUL (15 bytes) into `versao`. Returns 0. */
FISKAL32_API int FISKAL32_CALL VersaoBiblioteca(char* versao);
FISKAL32_API int FISKAL32_CALL NomeMoeda(const char* singular, const char* plural);
FISKAL32_API int FISKAL32_CALL NaturezaOperacao(const char* descricao);
FISKAL32_API int FISKAL32_CALL IdentificaCompradorNF(const char* texto);
FISKAL32_API int FISKAL32_CALL ConfiguraDocFiscal(int tipo);
/* Sends the form file `nomearq` (code "48", 75 s). 18 when it cannot be opened. */
FISKAL32_API int FISKAL32_CALL ConfiguraCamposNF(const char* nomearq);
FISKAL32_API int FISKAL32_CALL EspacamentoLinhas(int tipoespac);
/* Prints a cheque at the positions of section `banco` of layout file
 * `nomearq`. 11-18 for layout problems, else as every command. */
FISKAL32_API int FISKAL32_CALL ImprimeCheque(const char* nomearq, const char* valor,
                                             const char* favorecido, const char* cidade,
                                             const char* datacheque, const char* banco,
                                             int espacamento);

#ifdef __cplusplus
}
#endif

#endif /* FISKAL32_H */
