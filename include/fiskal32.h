/**
 * @file fiskal32.h
 * @brief fiskal32: driver for ECF-IF fiscal printers (first model).
 *
 * Every command builds one frame (ESC 'f', two code digits, fixed-width
 * fields), sends it on the serial port opened by IniciaImpressora, waits for
 * the printer's one-byte reply and returns it. All functions block the
 * calling thread until the reply or the command's time-out (15 s unless a
 * function says otherwise). Calls from several threads are taken one at a
 * time (docs/threads.md).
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
 * of fixed width on the line (the "[n]" that starts each parameter's
 * comment): a longer text is cut to its first n bytes, a shorter one is
 * padded with NUL bytes (with spaces in CarregaCliche). Nothing is checked
 * or converted: bytes go to the printer as they are, so the caller picks
 * the printer's code page (plain ASCII prints on every printer; accented
 * letters need the printer's own single-byte code page, never UTF-8).
 *
 * Numbers are texts too, in the printer's format: amounts in cents without
 * a separator ("1990" is 19,90) or with a decimal comma ("19,90");
 * quantities in units ("1", "0,5"); percentages in hundredths ("1000" is
 * 10%); dates DDMMYY, times hhmmss; codes as the printer numbers them
 * ("01"). A char argument is one byte sent as it is.
 *
 * On Windows the functions are __stdcall and exported from fiskal32.dll
 * under their plain names with fixed ordinals: fiskal32.def in the sources, and
 * api/fiskal32.json (bindings/api/ in the Windows SDK) list them.
 * This header needs nothing but a C compiler (C89 or later, or C++).
 *
 * A command's result: the printer's status byte (0 when the command was
 * carried out), or FISKAL32_CTS, FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA
 * (nothing sent) or FISKAL32_ERRO_SERIAL. Which status bytes mean "not
 * done": docs/status-bytes.md.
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

/** @name Library result codes
 * @{ */
#define FISKAL32_OK 0               /**< done; for a command, status byte 0 */
#define FISKAL32_CTS 2              /**< transmission held waiting for CTS */
#define FISKAL32_TIMEOUT 6          /**< no reply byte within the command's time-out */
#define FISKAL32_JA_ABERTA 8        /**< IniciaImpressora: port already open */
#define FISKAL32_NAO_ABERTA 9       /**< port not open */
#define FISKAL32_ERRO_ABERTURA 10   /**< the port cannot be opened or configured */
#define FISKAL32_SEM_BANCO 11       /**< cheque layout has no section for the bank */
#define FISKAL32_ERRO_SERIAL 12     /**< other serial failure; ImprimeCheque: bad "Valor" */
#define FISKAL32_ERRO_EXTENSO 13    /**< bad "Extenso" entry */
#define FISKAL32_ERRO_FAVORECIDO 14 /**< bad "Favorecido" entry */
#define FISKAL32_ERRO_CIDADE 15     /**< bad "Cidade" entry */
#define FISKAL32_ERRO_DATA 16       /**< bad "Data" entry */
#define FISKAL32_FALTA_CHAVE 17     /**< a key of the cheque layout is missing */
#define FISKAL32_ERRO_ARQUIVO 18    /**< a file cannot be opened */
/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lifecycle ------------------------------------------------------- */

/**
 * Opens the printer's port at 9600 bit/s 8N1 with CTS flow control,
 * exclusively.
 * @param com the port: "COM1" on Windows; "/dev/ttyS0", "/dev/ttyUSB0" or a
 *        pseudo-terminal on Linux, where "COMn" means /dev/ttyS(n-1).
 * @return FISKAL32_OK, FISKAL32_JA_ABERTA (a port is already open: it stays
 *         open) or FISKAL32_ERRO_ABERTURA.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL IniciaImpressora(const char* com);
/**
 * Closes the port.
 * @return FISKAL32_OK, FISKAL32_NAO_ABERTA, or when closing fails the serial
 *         layer's own error code.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL FinalizaImpressora(void);
/**
 * Asks for the printer's status (code "23").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL StatusImpressora(void);
/**
 * Copies the library's version text, "3.00 - 32 bits", and its NUL into
 * `versao`. Works with the port closed and takes no lock.
 * @param versao output: a buffer of at least 15 bytes.
 * @return FISKAL32_OK.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL VersaoBiblioteca(char* versao);

/* ---- Sale ------------------------------------------------------------ */

/**
 * Prints the receipt header and opens the receipt (code "00").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL ImprimeCabecalho(void);
/**
 * Sells an item. The description's length picks the frame: up to 17 bytes code
 * "01" with a field of 17; 18 to 24 code "36" with 34; 25 and more code "49"
 * with 90 (longer is cut to 90).
 * @param codigo [13] product code.
 * @param descr [90] description (the field is 17, 34 or 90 wide, as above).
 * @param qtd [7] quantity.
 * @param preco [9] unit price (an amount).
 * @param st [2] tax rate: its position loaded by CarregaTabAliq ("01").
 * @param un [2] unit ("UN", "KG").
 * @param form [1] one character ("0").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                         const char* preco, const char* st, const char* un,
                                         const char* form);
/**
 * Cancels an item of the receipt (code "02").
 * @param descr [22] its description.
 * @param trans [3] its number in the receipt ("001").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL CancelaItem(const char* descr, const char* trans);
/**
 * Discount on the last item (code "03").
 * @param c [1] type: "%" or "P" for a percentage, any other (e.g. "D") for an
 *        amount.
 * @param descr [26] description.
 * @param valor [11] amount or percentage.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL DescontoItem(const char* c, const char* descr, const char* valor);
/**
 * Surcharge on the subtotal (code "09").
 * @param c [1] type, as in DescontoItem.
 * @param descr [20] description.
 * @param valor [10] amount or percentage.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor);
/**
 * Discount on the subtotal (code "10").
 * @param c [1] type, as in DescontoItem.
 * @param descr [20] description.
 * @param valor [10] amount or percentage.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL DescSubTotal(const char* c, const char* descr, const char* valor);
/**
 * Registers a payment (code "04").
 * @param descr [25] means of payment ("DINHEIRO").
 * @param valor [16] amount paid.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL Pagamento(const char* descr, const char* valor);
/**
 * Closes the sale (code "05").
 * @param byte [1] one character ("0").
 * @param oper [8] operator.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL FinalizaVenda(const char* byte, const char* oper);
/**
 * Cancels the sale in progress (code "07").
 * @param oper [8] operator.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL CancelaVenda(const char* oper);
/**
 * Cancels the last receipt (code "08").
 * @param oper [8] operator.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL CancelaCupom(const char* oper);
/**
 * Prints the buyer's identification on the receipt (code "34").
 * @param nome [42] the buyer's name.
 * @param tipo [1] kind of buyer.
 * @param cpfcgc [18] tax number as printed.
 * @param linha1 [42] first address line.
 * @param linha2 [42] second address line.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                   const char* cpfcgc, const char* linha1,
                                                   const char* linha2);
/**
 * Promotional message at the foot of the receipt (code "17", time-out 60 s).
 * @param atrib [1] print attribute.
 * @param texto [192] the message.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL MensagemPromocional(const char* atrib, const char* texto);
/**
 * Prints a receipt stub (code "35").
 * @param oper [8] operator.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL CupomStub(const char* oper);
/**
 * Opens the cash drawer (code "19").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL AbreGaveta(void);
/**
 * Authenticates a document inserted in the printer (code "25").
 * @param linha [48] the text printed on it.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL AutenticaDocumento(const char* linha);

/* ---- Readings -------------------------------------------------------- */

/**
 * Starts an X or Z reading (code "11", time-out 60 s).
 * @param t [1] "X" or "Z".
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL IniciaXZ(const char* t);
/**
 * Ends the reading (code "12").
 * @param oper [8] operator.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL FinalizaXZ(const char* oper);
/**
 * Fiscal memory reading, printed by the printer (code "16", time-out 120 s).
 * The range not chosen is sent as given ("000000", "0000").
 * @param tipo [1] "0" by dates, "1" by reduction numbers.
 * @param datain [6] first date, DDMMYY.
 * @param dataf [6] last date, DDMMYY.
 * @param redin [4] first reduction ("0001").
 * @param redfin [4] last reduction.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL LeituraMemFiscal(const char* tipo, const char* datain,
                                                const char* dataf, const char* redin,
                                                const char* redfin);
/**
 * Reads a register (code "24", a 22-byte reply). On status 0 fills `valor` with
 * the register's 21 bytes (cut at a NUL, then NUL-filled) and a NUL; otherwise
 * `valor` is untouched.
 * @param regist [2] the register: "01" subtotal, "02" grand total, "03" receipt
 *        counter...
 * @param valor output: a buffer of at least 22 bytes, or null.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL LeRegistradores(const char* regist, char* valor);
/**
 * Reads a sensor (code "27").
 * @param sensor [1] one byte naming the sensor.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL LeituraSensor(char sensor);

/* ---- Configuration --------------------------------------------------- */

/**
 * Loads a tax rate (code "13").
 * @param aliq [2] its position ("01").
 * @param valor [4] the rate in hundredths of a percent ("1800" is 18%).
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL CarregaTabAliq(const char* aliq, const char* valor);
/**
 * Loads the receipt header (code "15"). Unlike every other command, fields are
 * padded with spaces (a zero vasil too).
 * @param vasil [1] one byte.
 * @param linha1 [48] first header line.
 * @param linha2 [48] second header line.
 * @param linha3 [48] third header line.
 * @param loja [4] shop number.
 * @param seq [4] sequence.
 * @param cgc [18] company tax number.
 * @param ie [15] state registration.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL CarregaCliche(char vasil, const char* linha1, const char* linha2,
                                             const char* linha3, const char* loja, const char* seq,
                                             const char* cgc, const char* ie);
/**
 * Sets the printer's clock (code "18").
 * @param tipo [1] one byte.
 * @param data [6] date, DDMMYY.
 * @param hora [6] time, hhmmss.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL ProgramaRelogio(char tipo, const char* data, const char* hora);
/**
 * Sets the currency symbol (code "37").
 * @param simbmoeda [4] the symbol ("R$").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL SimboloMoeda(const char* simbmoeda);
/**
 * Sets the currency's names for amounts in words (code "14").
 * @param singular [15] ("REAL").
 * @param plural [17] ("REAIS").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL NomeMoeda(const char* singular, const char* plural);
/**
 * Header and footer setting (code "38").
 * @param flag [1] one byte.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL ConfiguraCabRodape(char flag);
/**
 * Sets the line spacing (code "28").
 * @param tipoespac [1] 0-9, sent as one digit (the low byte plus '0'; other
 *        values give other bytes).
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL EspacamentoLinhas(int tipoespac);
/**
 * Sets the fiscal document type (code "47").
 * @param tipo [1] 0-9, sent as one digit as in EspacamentoLinhas.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL ConfiguraDocFiscal(int tipo);

/* ---- Documents ------------------------------------------------------- */

/**
 * Opens a non-fiscal receipt (code "21").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL IniciaCupomNFiscal(void);
/**
 * Prints non-fiscal text (code "06", time-out 60 s).
 * @param texto [480] the text.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL ImprimeLinhaNFiscal(const char* texto);
/**
 * Closes the non-fiscal receipt (code "22").
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL FimCupomNFiscal(void);
/**
 * Feeds lines (code "20").
 * @param estacao not used.
 * @param linhas [2] the number of lines, sent as "%02d" and cut to its first
 *        two characters, so 0-99 as written.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL AvancoLinha(int estacao, int linhas);
/**
 * Nature of the operation on a fiscal form (code "42").
 * @param descricao [15] the nature of the operation.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL NaturezaOperacao(const char* descricao);
/**
 * Buyer's identification on a fiscal form (code "43").
 * @param texto [200] the identification.
 * @return the printer's status byte (0: carried out), or FISKAL32_CTS,
 *         FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA (nothing sent) or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL IdentificaCompradorNF(const char* texto);
/**
 * Sends a fiscal form layout file (code "48", time-out 75 s): line ends become
 * CR and the text is padded with spaces to 2048 bytes. See docs/form-file.md.
 * @param nomearq the file's path. At most 3067 bytes of text (else
 *        FISKAL32_ERRO_SERIAL, nothing sent).
 * @return FISKAL32_ERRO_ARQUIVO when the file cannot be opened for reading and
 *         writing (nothing sent), else as every command: the status byte,
 *         FISKAL32_CTS, FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL ConfiguraCamposNF(const char* nomearq);
/**
 * Prints a bank cheque (code "29") at the positions of one bank's section of a
 * layout file (see docs/cheque-layout.md).
 * @param nomearq the layout file's path.
 * @param valor [14] amount, right-aligned with spaces.
 * @param favorecido [30] payee.
 * @param cidade [20] city.
 * @param datacheque [6] date, DDMMYY.
 * @param banco the bank: the section of the layout file.
 * @param espacamento [3] 0-999, sent as "%03d".
 * @return FISKAL32_SEM_BANCO to FISKAL32_ERRO_ARQUIVO (11-18) for a problem of
 *         the layout file (nothing sent), else as every command: the status
 *         byte, FISKAL32_CTS, FISKAL32_TIMEOUT, FISKAL32_NAO_ABERTA or
 *         FISKAL32_ERRO_SERIAL.
 * @since 1.0.0
 */
FISKAL32_API int FISKAL32_CALL ImprimeCheque(const char* nomearq, const char* valor,
                                             const char* favorecido, const char* cidade,
                                             const char* datacheque, const char* banco,
                                             int espacamento);

#ifdef __cplusplus
}
#endif

#endif /* FISKAL32_H */
