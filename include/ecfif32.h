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
ECFIF32_API int ECFIF32_CALL IniciaImpressora(char* com);
/* Closes the port. 0, 2 or a mapped code. */
ECFIF32_API int ECFIF32_CALL FinalizaImpressora(void);
/* Copies the 44-character version text and its NUL into `versao` (45 bytes)
 * and returns `versao`. */
ECFIF32_API char* ECFIF32_CALL VersaoBiblioteca(char* versao);

ECFIF32_API int ECFIF32_CALL ImprimeCabecalho(void);
ECFIF32_API int ECFIF32_CALL VendaItem(char* codigo, char* descr, char* qtd, char* preco, char* st,
                                       char* un, char* form);
ECFIF32_API int ECFIF32_CALL CancelaItem(char* descr, char* trans);
ECFIF32_API int ECFIF32_CALL DescontoItem(char* c, char* descr, char* valor);
ECFIF32_API int ECFIF32_CALL Pagamento(char* codigo, char* descr, char* valor, char* c);
ECFIF32_API int ECFIF32_CALL FechaCupom(char* oper);
ECFIF32_API int ECFIF32_CALL ImprimeLinhaNFiscal(char* texto);
ECFIF32_API int ECFIF32_CALL CancelaVenda(char* oper);
ECFIF32_API int ECFIF32_CALL CancelaCupom(char* c, char* oper);
ECFIF32_API int ECFIF32_CALL AcrescSubTotal(char* c, char* descr, char* valor);
ECFIF32_API int ECFIF32_CALL DescSubTotal(char* c, char* descr, char* valor);
ECFIF32_API int ECFIF32_CALL IniciaXZ(char* t);
ECFIF32_API int ECFIF32_CALL FinalizaXZ(char* oper);
ECFIF32_API int ECFIF32_CALL CarregaTabAliq(char* aliq, char* valor);
ECFIF32_API int ECFIF32_CALL CarregaCliche(char* vasil, char* linha1, char* linha2, char* linha3,
                                           char* loja, char* seq, char* cgc, char* ie, char* c);
/* Fiscal memory reading. `tipo` "0"/"2": dates, "1"/"3": reduction numbers.
 * In modes 2 and 3 the report is captured into file `nomearq`; returns 33,
 * or 20 when the file cannot be created. */
ECFIF32_API int ECFIF32_CALL LeituraMemFiscal(char* tipo, char* inicio, char* fim, char* nomearq);
ECFIF32_API int ECFIF32_CALL MensagemPromocional(char* atrib, char* texto);
ECFIF32_API int ECFIF32_CALL ProgramaRelogio(char* tipo, char* data, char* hora);
ECFIF32_API int ECFIF32_CALL AbreGaveta(void);
ECFIF32_API int ECFIF32_CALL AvancoLinha(char* linhas);
/* Status (code 23, sent with CTS flow control off). */
ECFIF32_API int ECFIF32_CALL StatusImpressora(void);
/* Reads register `regist`. On status 33 fills `valor` (22 bytes, may be
 * null) with the 21 register bytes and a NUL. */
ECFIF32_API int ECFIF32_CALL LeRegistradores(char* regist, char* valor);
ECFIF32_API int ECFIF32_CALL AutenticaDocumento(void);
ECFIF32_API int ECFIF32_CALL LeituraSensor(char* sensor);
ECFIF32_API int ECFIF32_CALL IdentificaComprador(char* nome, char* tipo, char* cpfcgc, char* linha1,
                                                 char* linha2);
ECFIF32_API int ECFIF32_CALL CupomStub(char* oper);
ECFIF32_API int ECFIF32_CALL SimboloMoeda(char* simbmoeda);
ECFIF32_API int ECFIF32_CALL Comando39(char* campo1, char* campo2);
ECFIF32_API int ECFIF32_CALL Comando40(char* campo1, char* campo2);
ECFIF32_API int ECFIF32_CALL Comando41(char* campo1, char* campo2, char* campo3);
ECFIF32_API int ECFIF32_CALL Comando44(char* campo1, char* campo2);
ECFIF32_API int ECFIF32_CALL Comando46(char* campo1, char* campo2, char* campo3);
ECFIF32_API int ECFIF32_CALL Comando48(char* campo1);

#ifdef __cplusplus
}
#endif

#endif /* ECFIF32_H */
