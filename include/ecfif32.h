/*
 * ecfif32: driver for ECF-IF fiscal printers (second model).
 *
 * Every command builds one frame (ESC 'f', two code characters, space-padded
 * fixed-width fields, the trailer "00000"), sends it on the port opened by
 * IniciaImpressora with CTS flow control on or off as the command needs,
 * reads the reply under a time-out of the command's seconds plus 100 ms per
 * reply byte, and returns the printer's status byte or a result code. The
 * printer's success status is 33 ('!'). All functions block the calling
 * thread; calls must not overlap.
 *
 * On Windows the functions are __stdcall and exported from ecfif32.dll under
 * their plain names (see ecfif32.def).
 */
#ifndef ECFIF32_H
#define ECFIF32_H

#if defined(_WIN32)
#define ECFIF32_CALL __stdcall
#else
#define ECFIF32_CALL
#endif

#if defined(ECFIF32_BUILD) && !defined(_WIN32)
#define ECFIF32_API __attribute__((visibility("default")))
#else
#define ECFIF32_API
#endif

/* Library result codes. */
#define ECFIF32_OK 0
#define ECFIF32_JA_INICIALIZADA 1   /* already initialised; serial: port already open */
#define ECFIF32_NAO_INICIALIZADA 2  /* library not initialised, nothing sent */
#define ECFIF32_ERRO_ABERTURA 3     /* opening the port failed */
#define ECFIF32_ERRO_CONFIGURACAO 4 /* configuring the port failed */
#define ECFIF32_SERIAL_FECHADA 5    /* the serial link is not open */
#define ECFIF32_TX_PENDENTE 6       /* a transmission is still pending */
#define ECFIF32_BUFFER_PEQUENO 7    /* frame or reply larger than the link accepts */
#define ECFIF32_TIMEOUT_CTS 8       /* CTS time-out */
#define ECFIF32_ERRO_TX 9           /* transmission error */
#define ECFIF32_TIMEOUT 10          /* the reply did not arrive whole in time */
#define ECFIF32_ERRO_RX 11          /* reception error */
#define ECFIF32_ERRO_FLUSH 12       /* purging the queues failed */
#define ECFIF32_ERRO_FRAMING 13
#define ECFIF32_ERRO_OVERRUN 14
#define ECFIF32_ERRO_BREAK 15
#define ECFIF32_ERRO_DEVICE 16
#define ECFIF32_ERRO_RXOVER 17
#define ECFIF32_ERRO_PARIDADE 18
#define ECFIF32_ERRO_TXFULL 19
#define ECFIF32_ERRO_ARQUIVO 20 /* capture file cannot be created */
#define ECFIF32_ERRO_DESCONHECIDO 29
#define ECFIF32_SUCESSO 33 /* the printer's success status ('!') */

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the port at 9600 8N1 with CTS flow control. 0, 1 or a mapped code. */
ECFIF32_API int ECFIF32_CALL IniciaImpressora(const char* com);
/* Closes the port. 0, 2 or a mapped code. */
ECFIF32_API int ECFIF32_CALL FinalizaImpressora(void);
/* Copies the 44-character version text and its NUL into `versao` (45 bytes)
 * and returns `versao`. */
ECFIF32_API char* ECFIF32_CALL VersaoBiblioteca(char* versao);

ECFIF32_API int ECFIF32_CALL ImprimeCabecalho(void);
ECFIF32_API int ECFIF32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                       const char* preco, const char* st, const char* un,
                                       const char* form);
ECFIF32_API int ECFIF32_CALL CancelaItem(const char* descr, const char* trans);
ECFIF32_API int ECFIF32_CALL DescontoItem(const char* c, const char* descr, const char* valor);
ECFIF32_API int ECFIF32_CALL Pagamento(const char* codigo, const char* descr, const char* valor,
                                       const char* c);
ECFIF32_API int ECFIF32_CALL FechaCupom(const char* oper);
ECFIF32_API int ECFIF32_CALL ImprimeLinhaNFiscal(const char* texto);
ECFIF32_API int ECFIF32_CALL CancelaVenda(const char* oper);
ECFIF32_API int ECFIF32_CALL CancelaCupom(const char* c, const char* oper);
ECFIF32_API int ECFIF32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor);
ECFIF32_API int ECFIF32_CALL DescSubTotal(const char* c, const char* descr, const char* valor);
ECFIF32_API int ECFIF32_CALL IniciaXZ(const char* t);
ECFIF32_API int ECFIF32_CALL FinalizaXZ(const char* oper);
ECFIF32_API int ECFIF32_CALL CarregaTabAliq(const char* aliq, const char* valor);
ECFIF32_API int ECFIF32_CALL CarregaCliche(const char* vasil, const char* linha1,
                                           const char* linha2, const char* linha3, const char* loja,
                                           const char* seq, const char* cgc, const char* ie,
                                           const char* c);
/* Fiscal memory reading. `tipo` "0"/"2": dates, "1"/"3": reduction numbers.
 * In modes 2 and 3 the report is captured into file `nomearq`; returns 33,
 * or 20 when the file cannot be created. */
ECFIF32_API int ECFIF32_CALL LeituraMemFiscal(const char* tipo, const char* inicio, const char* fim,
                                              const char* nomearq);
ECFIF32_API int ECFIF32_CALL MensagemPromocional(const char* atrib, const char* texto);
ECFIF32_API int ECFIF32_CALL ProgramaRelogio(const char* tipo, const char* data, const char* hora);
ECFIF32_API int ECFIF32_CALL AbreGaveta(void);
ECFIF32_API int ECFIF32_CALL AvancoLinha(const char* linhas);
/* Status (code 23, sent with CTS flow control off). */
ECFIF32_API int ECFIF32_CALL StatusImpressora(void);
/* Reads register `regist`. On status 33 fills `valor` (22 bytes, may be
 * null) with the 21 register bytes and a NUL. */
ECFIF32_API int ECFIF32_CALL LeRegistradores(const char* regist, char* valor);
ECFIF32_API int ECFIF32_CALL AutenticaDocumento(void);
ECFIF32_API int ECFIF32_CALL LeituraSensor(const char* sensor);
ECFIF32_API int ECFIF32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                 const char* cpfcgc, const char* linha1,
                                                 const char* linha2);
ECFIF32_API int ECFIF32_CALL CupomStub(const char* oper);
ECFIF32_API int ECFIF32_CALL SimboloMoeda(const char* simbmoeda);
ECFIF32_API int ECFIF32_CALL Comando39(const char* campo1, const char* campo2);
ECFIF32_API int ECFIF32_CALL Comando40(const char* campo1, const char* campo2);
ECFIF32_API int ECFIF32_CALL Comando41(const char* campo1, const char* campo2, const char* campo3);
ECFIF32_API int ECFIF32_CALL Comando44(const char* campo1, const char* campo2);
ECFIF32_API int ECFIF32_CALL Comando46(const char* campo1, const char* campo2, const char* campo3);
ECFIF32_API int ECFIF32_CALL Comando48(const char* campo1);

#ifdef __cplusplus
}
#endif

#endif /* ECFIF32_H */
