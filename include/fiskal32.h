/*
 * fiskal32: driver for ECF-IF fiscal printers (first model).
 *
 * Every command builds one frame (ESC 'f', two code digits, fixed-width
 * fields), sends it on the serial port opened by IniciaImpressora, waits for
 * the printer's one-byte reply and returns it. All functions block the
 * calling thread until the reply or the command's time-out (15 s unless a
 * function says otherwise); calls must not overlap.
 *
 * Writes are bounded too. A frame goes out with CTS flow control; one that
 * the printer holds up (CTS dropped mid-frame) and that has not left within
 * the command's time-out plus 2 ms a byte (its line time at 9600 bit/s) is
 * dropped, and the call returns 2 (FISKAL32_CTS), or 12 when CTS was not
 * the cause. The longest a command can take is thus about twice its
 * time-out (docs/limits.md).
 *
 * Result codes (int): the printer's status byte as a signed char (0x80-0xFF
 * come back as -128..-1) or one of the library codes below. A status byte
 * equal to a library code cannot be told apart from it. These printers
 * answer 0 when a command is carried out.
 *
 * Texts. Every const char* argument is a NUL-terminated string, read during
 * the call and not kept; none may be a null pointer. Each goes into a field
 * of fixed width on the line (the "[n]" in each comment): a longer text is
 * cut to its first n bytes, a shorter one is padded with NUL bytes (with
 * spaces in CarregaCliche). Nothing is checked or converted: bytes go to the
 * printer as they are, so the caller picks the printer's code page (plain
 * ASCII prints on every printer; accented letters need the printer's own
 * single-byte code page, never UTF-8).
 *
 * Numbers are texts too, in the printer's format: amounts in cents without
 * a separator ("1990" is 19,90) or with a decimal comma ("19,90");
 * quantities in units ("1", "0,5"); percentages in hundredths ("1000" is
 * 10%); dates DDMMYY, times hhmmss; codes as the printer numbers them
 * ("01"). A char argument is one byte sent as it is.
 *
 * On Windows the functions are __stdcall and exported from fiskal32.dll
 * under their plain names with fixed ordinals (see fiskal32.def).
 * This header needs nothing but a C compiler (C89 or later, or C++).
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

/* ---- Lifecycle ------------------------------------------------------- */

/* Opens the port `com` ("COM1" on Windows; "/dev/ttyS0", "/dev/ttyUSB0" or
 * a pseudo-terminal on Linux, where "COMn" means /dev/ttyS(n-1)) at 9600
 * bit/s 8N1 with CTS flow control, exclusively. 0, 8 (already open) or 10. */
FISKAL32_API int FISKAL32_CALL IniciaImpressora(const char* com);
/* Closes the port. 0 or 9 (not open). */
FISKAL32_API int FISKAL32_CALL FinalizaImpressora(void);
/* Status (code "23"): the printer's status byte, or 2, 6, 9, 12. */
FISKAL32_API int FISKAL32_CALL StatusImpressora(void);
/* Copies "3.00 - 32 bits" and its NUL (15 bytes) into `versao`, which must
 * hold 15 bytes. Returns 0; works with the port closed. */
FISKAL32_API int FISKAL32_CALL VersaoBiblioteca(char* versao);

/* ---- Sale ------------------------------------------------------------ */

/* Prints the receipt header and opens the receipt (code "00"). */
FISKAL32_API int FISKAL32_CALL ImprimeCabecalho(void);
/* Sells an item: codigo[13] product code; descr: description, whose length
 * picks the frame (up to 17 bytes: code "01", field [17]; 18-24: "36",
 * [34]; 25 and more: "49", [90], longer cut to 90); qtd[7] quantity;
 * preco[9] unit price (amount); st[2] tax rate: its position loaded by
 * CarregaTabAliq ("01"); un[2] unit ("UN", "KG"); form[1] one character
 * ("0"). */
FISKAL32_API int FISKAL32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                         const char* preco, const char* st, const char* un,
                                         const char* form);
/* Cancels an item (code "02"): descr[22] its description, trans[3] its
 * number in the receipt ("001"). */
FISKAL32_API int FISKAL32_CALL CancelaItem(const char* descr, const char* trans);
/* Discount on the last item (code "03"): c[1] type ("%" or "P" for a
 * percentage, any other, e.g. "D", for an amount), descr[26], valor[11]
 * amount or percentage. */
FISKAL32_API int FISKAL32_CALL DescontoItem(const char* c, const char* descr, const char* valor);
/* Surcharge on the subtotal (code "09"): c[1] type (as DescontoItem),
 * descr[20], valor[10] amount or percentage. */
FISKAL32_API int FISKAL32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor);
/* Discount on the subtotal (code "10"): as AcrescSubTotal. */
FISKAL32_API int FISKAL32_CALL DescSubTotal(const char* c, const char* descr, const char* valor);
/* Payment (code "04"): descr[25] means of payment ("DINHEIRO"), valor[16]
 * amount paid. */
FISKAL32_API int FISKAL32_CALL Pagamento(const char* descr, const char* valor);
/* Closes the sale (code "05"): byte[1] one character ("0"), oper[8]
 * operator. */
FISKAL32_API int FISKAL32_CALL FinalizaVenda(const char* byte, const char* oper);
/* Cancels the sale in progress (code "07"): oper[8] operator. */
FISKAL32_API int FISKAL32_CALL CancelaVenda(const char* oper);
/* Cancels the last receipt (code "08"): oper[8] operator. */
FISKAL32_API int FISKAL32_CALL CancelaCupom(const char* oper);
/* Buyer's identification on the receipt (code "34"): nome[42], tipo[1]
 * kind of buyer, cpfcgc[18] tax number as printed, linha1[42], linha2[42]
 * address lines. */
FISKAL32_API int FISKAL32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                   const char* cpfcgc, const char* linha1,
                                                   const char* linha2);
/* Promotional message at the foot of the receipt (code "17", 60 s):
 * atrib[1] print attribute, texto[192]. */
FISKAL32_API int FISKAL32_CALL MensagemPromocional(const char* atrib, const char* texto);
/* Receipt stub (code "35"): oper[8] operator. */
FISKAL32_API int FISKAL32_CALL CupomStub(const char* oper);
/* Opens the cash drawer (code "19"). */
FISKAL32_API int FISKAL32_CALL AbreGaveta(void);
/* Authenticates a document inserted in the printer (code "25"): linha[48]
 * the text printed on it. */
FISKAL32_API int FISKAL32_CALL AutenticaDocumento(const char* linha);

/* ---- Readings -------------------------------------------------------- */

/* Starts an X or Z reading (code "11", 60 s): t[1] "X" or "Z". */
FISKAL32_API int FISKAL32_CALL IniciaXZ(const char* t);
/* Ends the reading (code "12"): oper[8] operator. */
FISKAL32_API int FISKAL32_CALL FinalizaXZ(const char* oper);
/* Fiscal memory reading (code "16", 120 s), printed by the printer:
 * tipo[1] "0" by dates, "1" by reduction numbers; datain[6], dataf[6]
 * first and last date DDMMYY; redin[4], redfin[4] first and last reduction
 * ("0001"). The range not chosen is sent as given ("000000", "0000"). */
FISKAL32_API int FISKAL32_CALL LeituraMemFiscal(const char* tipo, const char* datain,
                                                const char* dataf, const char* redin,
                                                const char* redfin);
/* Reads register `regist`[2] ("01" subtotal, "02" grand total, "03"
 * receipt counter...; code "24", 22-byte reply). On status 0 fills `valor`
 * with the register's 21 bytes (cut at a NUL, then NUL-filled) and a NUL,
 * so `valor` must hold 22 bytes (may be null); otherwise `valor` is
 * untouched. */
FISKAL32_API int FISKAL32_CALL LeRegistradores(const char* regist, char* valor);
/* Reads a sensor (code "27"): sensor, one byte naming it. */
FISKAL32_API int FISKAL32_CALL LeituraSensor(char sensor);

/* ---- Configuration --------------------------------------------------- */

/* Loads a tax rate (code "13"): aliq[2] its position ("01"), valor[4] the
 * rate in hundredths of a percent ("1800" is 18%). */
FISKAL32_API int FISKAL32_CALL CarregaTabAliq(const char* aliq, const char* valor);
/* Loads the receipt header (code "15"): vasil, one byte; linha1[48],
 * linha2[48], linha3[48] header lines; loja[4] shop number; seq[4]
 * sequence; cgc[18] company tax number; ie[15] state registration. Unlike
 * every other command, fields are padded with spaces (a zero vasil too). */
FISKAL32_API int FISKAL32_CALL CarregaCliche(char vasil, const char* linha1, const char* linha2,
                                             const char* linha3, const char* loja, const char* seq,
                                             const char* cgc, const char* ie);
/* Sets the printer's clock (code "18"): tipo, one byte; data[6] DDMMYY,
 * hora[6] hhmmss. */
FISKAL32_API int FISKAL32_CALL ProgramaRelogio(char tipo, const char* data, const char* hora);
/* Currency symbol (code "37"): simbmoeda[4] ("R$"). */
FISKAL32_API int FISKAL32_CALL SimboloMoeda(const char* simbmoeda);
/* Currency names for amounts in words (code "14"): singular[15] ("REAL"),
 * plural[17] ("REAIS"). */
FISKAL32_API int FISKAL32_CALL NomeMoeda(const char* singular, const char* plural);
/* Header and footer setting (code "38"): flag, one byte. */
FISKAL32_API int FISKAL32_CALL ConfiguraCabRodape(char flag);
/* Line spacing (code "28"): tipoespac 0-9, sent as one digit (the low byte
 * plus '0'; other values give other bytes). */
FISKAL32_API int FISKAL32_CALL EspacamentoLinhas(int tipoespac);
/* Fiscal document type (code "47"): tipo 0-9, one digit as above. */
FISKAL32_API int FISKAL32_CALL ConfiguraDocFiscal(int tipo);

/* ---- Documents ------------------------------------------------------- */

/* Opens a non-fiscal receipt (code "21"). */
FISKAL32_API int FISKAL32_CALL IniciaCupomNFiscal(void);
/* Prints non-fiscal text (code "06", 60 s): texto[480]. */
FISKAL32_API int FISKAL32_CALL ImprimeLinhaNFiscal(const char* texto);
/* Closes the non-fiscal receipt (code "22"). */
FISKAL32_API int FISKAL32_CALL FimCupomNFiscal(void);
/* Feeds `linhas` lines (code "20"): sent as "%02d", first two characters,
 * so 0-99 as written; `estacao` is not used. */
FISKAL32_API int FISKAL32_CALL AvancoLinha(int estacao, int linhas);
/* Nature of the operation on a fiscal form (code "42"): descricao[15]. */
FISKAL32_API int FISKAL32_CALL NaturezaOperacao(const char* descricao);
/* Buyer's identification on a fiscal form (code "43"): texto[200]. */
FISKAL32_API int FISKAL32_CALL IdentificaCompradorNF(const char* texto);
/* Sends the fiscal form layout file `nomearq` (code "48", 75 s): line ends
 * become CR, the text is padded with spaces to 2048 bytes; at most 3067
 * bytes of text (else 12, nothing sent). 18 when the file cannot be opened
 * for reading and writing. See docs/form-file.md. */
FISKAL32_API int FISKAL32_CALL ConfiguraCamposNF(const char* nomearq);
/* Prints a bank cheque (code "29") at the positions of section `banco` of
 * the layout file `nomearq` (see docs/cheque-layout.md): valor[14] amount,
 * right-aligned with spaces; favorecido[30] payee; cidade[20] city;
 * datacheque[6] date DDMMYY; espacamento 0-999, sent as "%03d". 11-18 for
 * layout problems (nothing sent), else as every command. */
FISKAL32_API int FISKAL32_CALL ImprimeCheque(const char* nomearq, const char* valor,
                                             const char* favorecido, const char* cidade,
                                             const char* datacheque, const char* banco,
                                             int espacamento);

#ifdef __cplusplus
}
#endif

#endif /* FISKAL32_H */
