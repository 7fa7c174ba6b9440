/*
 * ecfif32: driver for ECF-IF fiscal printers (second model).
 *
 * Every command builds one frame (ESC 'f', two code characters, space-padded
 * fixed-width fields, the trailer "00000"), sends it on the port opened by
 * IniciaImpressora with CTS flow control on or off as the command needs,
 * reads the reply under a time-out of the command's seconds (15 unless a
 * function says otherwise) plus 100 ms per reply byte, and returns the
 * printer's status byte or a result code. The printer's success status is
 * 33 ('!'). All functions block the calling thread; calls must not overlap.
 *
 * Writes are bounded too. A frame sent with CTS flow control that the
 * printer holds up (CTS dropped mid-frame) and that has not left within the
 * command's time-out plus 2 ms a byte (its line time at 9600 bit/s) is
 * dropped, and the call returns 8 (ECFIF32_TIMEOUT_CTS), or 9 when CTS was
 * not the cause. The longest a command can take is thus about twice its
 * time-out (docs/limits.md).
 *
 * Texts. Every const char* argument is a NUL-terminated string, read during
 * the call and not kept; none may be a null pointer. Each goes into a field
 * of fixed width on the line, cut to its first n bytes when longer:
 *   name[n]   text, left-aligned, padded with spaces on the right;
 *   name[>n]  number or code, right-aligned, padded with spaces on the left;
 *   name[1]   the first character only.
 * Nothing is checked or converted: bytes go to the printer as they are, so
 * the caller picks the printer's code page (plain ASCII prints on every
 * printer; accented letters need the printer's own single-byte code page,
 * never UTF-8).
 *
 * Numbers are texts too, in the printer's format: amounts in cents without
 * a separator ("1990" is 19,90) or with a decimal comma ("19,90");
 * quantities in units ("1", "0,5"); percentages in hundredths ("1000" is
 * 10%); dates DDMMYY, times hhmmss; codes as the printer numbers them
 * ("01").
 *
 * On Windows the functions are __stdcall and exported from ecfif32.dll under
 * their plain names with fixed ordinals (see ecfif32.def).
 * This header needs nothing but a C compiler (C89 or later, or C++).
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

/* ---- Lifecycle ------------------------------------------------------- */

/* Opens the port `com` ("COM1" on Windows; "/dev/ttyS0", "/dev/ttyUSB0" or
 * a pseudo-terminal on Linux, where "COMn" means /dev/ttyS(n-1)) at 9600
 * bit/s 8N1 with CTS flow control, exclusively. 0, 1 (already open) or a
 * mapped serial code (3 when the port cannot be opened: on Windows a message
 * box "DLL CreateFile error" shows the reason first). */
ECFIF32_API int ECFIF32_CALL IniciaImpressora(const char* com);
/* Closes the port. 0, 2 (not open) or a mapped code. */
ECFIF32_API int ECFIF32_CALL FinalizaImpressora(void);
/* Status (code "23", sent with CTS flow control off). */
ECFIF32_API int ECFIF32_CALL StatusImpressora(void);
/* Copies the 44-character version text and its NUL into `versao`, which
 * must hold 45 bytes, and returns `versao`. Works with the port closed. */
ECFIF32_API char* ECFIF32_CALL VersaoBiblioteca(char* versao);

/* ---- Sale ------------------------------------------------------------ */

/* Prints the receipt header and opens the receipt (code "00"). */
ECFIF32_API int ECFIF32_CALL ImprimeCabecalho(void);
/* Sells an item (code "01"): codigo[13] product code, descr[66]
 * description, qtd[>7] quantity, preco[>9] unit price (amount), st[>2] tax
 * rate: its position loaded by CarregaTabAliq ("01"), un[2] unit ("UN"),
 * form[1] one character ("0"). */
ECFIF32_API int ECFIF32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                       const char* preco, const char* st, const char* un,
                                       const char* form);
/* Cancels an item (code "02"): descr[22] its description, trans[>3] its
 * number in the receipt. */
ECFIF32_API int ECFIF32_CALL CancelaItem(const char* descr, const char* trans);
/* Discount on the last item (code "03"): c[1] type ("%" or "P" for a
 * percentage, any other, e.g. "D", for an amount), descr[26], valor[>11]
 * amount or percentage. */
ECFIF32_API int ECFIF32_CALL DescontoItem(const char* c, const char* descr, const char* valor);
/* Surcharge on the subtotal (code "09"): c[1] type (as DescontoItem),
 * descr[10], valor[>10] amount or percentage. */
ECFIF32_API int ECFIF32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor);
/* Discount on the subtotal (code "10"): as AcrescSubTotal. */
ECFIF32_API int ECFIF32_CALL DescSubTotal(const char* c, const char* descr, const char* valor);
/* Payment (code "04", 20 s): codigo[>2] means of payment ("01"), descr[17]
 * its name ("DINHEIRO"), valor[>11] amount paid, c[1] one character ("0"). */
ECFIF32_API int ECFIF32_CALL Pagamento(const char* codigo, const char* descr, const char* valor,
                                       const char* c);
/* Closes the receipt (code "05", 20 s): oper[8] operator. */
ECFIF32_API int ECFIF32_CALL FechaCupom(const char* oper);
/* Cancels the sale in progress (code "07", 20 s): oper[8] operator. */
ECFIF32_API int ECFIF32_CALL CancelaVenda(const char* oper);
/* Cancels the last receipt (code "08", 60 s): c[1] one character, oper[8]
 * operator. */
ECFIF32_API int ECFIF32_CALL CancelaCupom(const char* c, const char* oper);
/* Buyer's identification on the receipt (code "34"): nome[42], tipo[1]
 * kind of buyer, cpfcgc[18] tax number as printed, linha1[42], linha2[42]
 * address lines. */
ECFIF32_API int ECFIF32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                 const char* cpfcgc, const char* linha1,
                                                 const char* linha2);
/* Promotional message at the foot of the receipt (code "17"): atrib[1]
 * print attribute; texto of 192 bytes, padded with NUL bytes (not spaces). */
ECFIF32_API int ECFIF32_CALL MensagemPromocional(const char* atrib, const char* texto);
/* Receipt stub (code "35", 20 s): oper[8] operator. */
ECFIF32_API int ECFIF32_CALL CupomStub(const char* oper);
/* Opens the cash drawer (code "19", 5 s). */
ECFIF32_API int ECFIF32_CALL AbreGaveta(void);
/* Authenticates a document inserted in the printer (code "25"). */
ECFIF32_API int ECFIF32_CALL AutenticaDocumento(void);

/* ---- Readings -------------------------------------------------------- */

/* Starts an X or Z reading (code "11", 120 s): t[1] "X" or "Z". */
ECFIF32_API int ECFIF32_CALL IniciaXZ(const char* t);
/* Ends the reading (code "12"): oper[8] operator. */
ECFIF32_API int ECFIF32_CALL FinalizaXZ(const char* oper);
/* Fiscal memory reading (code "16", 240 s). tipo[1]: "0" printed, by dates
 * (inicio[>6], fim[>6] DDMMYY); "1" printed, by reduction numbers
 * (inicio[>4], fim[>4]); "2" and "3" the same ranges, the report captured
 * into the file `nomearq` (created or emptied; the status byte, then the
 * printer's bytes as they come, up to its end-of-text byte or a silence):
 * then 33 once the capture has ended, or 20 when the file cannot be
 * created. `nomearq` is read in modes 2 and 3 only.
 * The capture is bounded: a printer still sending without its end-of-text
 * byte after 8 MiB or 3 hours (plus the last read, at most a minute) ends
 * it, the file keeps what came, and the call returns 10 (ECFIF32_TIMEOUT). */
ECFIF32_API int ECFIF32_CALL LeituraMemFiscal(const char* tipo, const char* inicio, const char* fim,
                                              const char* nomearq);
/* Reads register regist[>2] ("01" subtotal, "02" grand total, "03" receipt
 * counter...; code "24", 22-byte reply). On 33 fills `valor` with the 21
 * register bytes as they came and a NUL, so `valor` must hold 22 bytes (may
 * be null); otherwise `valor` is untouched. */
ECFIF32_API int ECFIF32_CALL LeRegistradores(const char* regist, char* valor);
/* Reads a sensor (code "27", sent with CTS flow control off): sensor[1]. */
ECFIF32_API int ECFIF32_CALL LeituraSensor(const char* sensor);

/* ---- Configuration --------------------------------------------------- */

/* Loads a tax rate (code "13", 5 s): aliq[>2] its position ("01"),
 * valor[>4] the rate in hundredths of a percent ("1800" is 18%). */
ECFIF32_API int ECFIF32_CALL CarregaTabAliq(const char* aliq, const char* valor);
/* Loads the receipt header (code "15"): vasil[1]; linha1[48], linha2[48],
 * linha3[48] header lines; loja[>3] shop number; seq[>3] sequence; cgc[18]
 * company tax number; ie[15] state registration; c[1] one character. */
ECFIF32_API int ECFIF32_CALL CarregaCliche(const char* vasil, const char* linha1,
                                           const char* linha2, const char* linha3, const char* loja,
                                           const char* seq, const char* cgc, const char* ie,
                                           const char* c);
/* Sets the printer's clock (code "18"): tipo[1] "0" with data[>6] DDMMYY and
 * hora[>6] hhmmss; "1" or "2" send zeros instead of data and hora. */
ECFIF32_API int ECFIF32_CALL ProgramaRelogio(const char* tipo, const char* data, const char* hora);
/* Currency symbol (code "37"): simbmoeda[4] ("R$"). */
ECFIF32_API int ECFIF32_CALL SimboloMoeda(const char* simbmoeda);
/* Printer commands passed through as they are laid out:
 * Comando39 (5 s): campo1[>2], campo2[10];
 * Comando40 (5 s): campo1[>2], campo2[30];
 * Comando41 (20 s): campo1[>2], campo2[20], campo3[>9];
 * Comando44 (20 s): campo1[>6], campo2[>2];
 * Comando46 (30 s): campo1[>9], campo2[>2], campo3[>2];
 * Comando48 (5 s): campo1[1]. */
ECFIF32_API int ECFIF32_CALL Comando39(const char* campo1, const char* campo2);
ECFIF32_API int ECFIF32_CALL Comando40(const char* campo1, const char* campo2);
ECFIF32_API int ECFIF32_CALL Comando41(const char* campo1, const char* campo2, const char* campo3);
ECFIF32_API int ECFIF32_CALL Comando44(const char* campo1, const char* campo2);
ECFIF32_API int ECFIF32_CALL Comando46(const char* campo1, const char* campo2, const char* campo3);
ECFIF32_API int ECFIF32_CALL Comando48(const char* campo1);

/* ---- Documents ------------------------------------------------------- */

/* Prints non-fiscal text (code "06", 120 s): texto[480]. */
ECFIF32_API int ECFIF32_CALL ImprimeLinhaNFiscal(const char* texto);
/* Feeds lines (code "20"): `linhas` is read as a whole number and sent as
 * two digits ("5" gives 05; 0-99 as written). */
ECFIF32_API int ECFIF32_CALL AvancoLinha(const char* linhas);

#ifdef __cplusplus
}
#endif

#endif /* ECFIF32_H */
