/**
 * @file ecfif32.h
 * @brief ecfif32: driver for ECF-IF fiscal printers (second model).
 *
 * Every command builds one frame (ESC 'f', two code characters, space-padded
 * fixed-width fields, the trailer "00000"), sends it on the port opened by
 * IniciaImpressora with CTS flow control on or off as the command needs,
 * reads the reply under a time-out of the command's seconds (15 unless a
 * function says otherwise) plus 100 ms per reply byte, and returns the
 * printer's status byte or a result code. The printer's success status is
 * 33 ('!'). All functions block the calling thread. Calls from several
 * threads are taken one at a time (docs/threads.md).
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
 * of fixed width on the line (the "[n]" that starts each parameter's
 * comment), cut to its first n bytes when longer:
 *   [n]   text, left-aligned, padded with spaces on the right;
 *   [>n]  number or code, right-aligned, padded with spaces on the left;
 *   [1]   the first character only.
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
 * On Windows the functions are __stdcall and exported from ecfif32.dll
 * under their plain names with fixed ordinals: ecfif32.def in the sources, and
 * api/ecfif32.json (bindings/api/ in the Windows SDK) list them.
 * This header needs nothing but a C compiler (C89 or later, or C++).
 *
 * A command's result: the printer's status byte (ECFIF32_SUCESSO, 33, when
 * the command was carried out), ECFIF32_NAO_INICIALIZADA (nothing sent), or
 * the serial failure's code: ECFIF32_SERIAL_FECHADA to ECFIF32_ERRO_TXFULL
 * (5-19) or ECFIF32_ERRO_DESCONHECIDO. Which status bytes mean "not done":
 * docs/status-bytes.md.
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

/** @name Library result codes
 * @{ */
#define ECFIF32_OK 0                 /**< done (IniciaImpressora, FinalizaImpressora) */
#define ECFIF32_JA_INICIALIZADA 1    /**< already initialised; serial: port already open */
#define ECFIF32_NAO_INICIALIZADA 2   /**< library not initialised, nothing sent */
#define ECFIF32_ERRO_ABERTURA 3      /**< opening the port failed */
#define ECFIF32_ERRO_CONFIGURACAO 4  /**< configuring the port failed */
#define ECFIF32_SERIAL_FECHADA 5     /**< the serial link is not open */
#define ECFIF32_TX_PENDENTE 6        /**< a transmission is still pending */
#define ECFIF32_BUFFER_PEQUENO 7     /**< frame or reply larger than the link accepts */
#define ECFIF32_TIMEOUT_CTS 8        /**< CTS time-out */
#define ECFIF32_ERRO_TX 9            /**< transmission error */
#define ECFIF32_TIMEOUT 10           /**< the reply did not arrive whole in time */
#define ECFIF32_ERRO_RX 11           /**< reception error */
#define ECFIF32_ERRO_FLUSH 12        /**< purging the queues failed */
#define ECFIF32_ERRO_FRAMING 13      /**< framing error */
#define ECFIF32_ERRO_OVERRUN 14      /**< overrun */
#define ECFIF32_ERRO_BREAK 15        /**< break on the line */
#define ECFIF32_ERRO_DEVICE 16       /**< device error */
#define ECFIF32_ERRO_RXOVER 17       /**< receive queue overflow */
#define ECFIF32_ERRO_PARIDADE 18     /**< parity error */
#define ECFIF32_ERRO_TXFULL 19       /**< transmit queue full */
#define ECFIF32_ERRO_ARQUIVO 20      /**< capture file cannot be created */
#define ECFIF32_ERRO_DESCONHECIDO 29 /**< unknown serial error */
#define ECFIF32_SUCESSO 33           /**< the printer's success status ('!') */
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
 * @return ECFIF32_OK, ECFIF32_JA_INICIALIZADA (a port is already open: it stays
 *         open) or a serial failure's code: ECFIF32_ERRO_ABERTURA when the port
 *         cannot be opened (on Windows a message box "DLL CreateFile error"
 *         shows the reason first), ECFIF32_ERRO_CONFIGURACAO when it cannot be
 *         configured.
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL IniciaImpressora(const char* com);
/**
 * Closes the port.
 * @return ECFIF32_OK, ECFIF32_NAO_INICIALIZADA (not open) or a serial failure's
 *         code.
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL FinalizaImpressora(void);
/**
 * Asks for the printer's status (code "23", sent with CTS flow control off).
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL StatusImpressora(void);
/**
 * Copies the 44-character version text and its NUL into `versao`. Works with
 * the port closed and takes no lock.
 * @param versao output: a buffer of at least 45 bytes.
 * @return `versao`.
 * @since 1.0.0
 */
ECFIF32_API char* ECFIF32_CALL VersaoBiblioteca(char* versao);

/* ---- Sale ------------------------------------------------------------ */

/**
 * Prints the receipt header and opens the receipt (code "00").
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL ImprimeCabecalho(void);
/**
 * Sells an item (code "01").
 * @param codigo [13] product code.
 * @param descr [66] description.
 * @param qtd [>7] quantity.
 * @param preco [>9] unit price (an amount).
 * @param st [>2] tax rate: its position loaded by CarregaTabAliq ("01").
 * @param un [2] unit ("UN").
 * @param form [1] one character ("0").
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL VendaItem(const char* codigo, const char* descr, const char* qtd,
                                       const char* preco, const char* st, const char* un,
                                       const char* form);
/**
 * Cancels an item of the receipt (code "02").
 * @param descr [22] its description.
 * @param trans [>3] its number in the receipt.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL CancelaItem(const char* descr, const char* trans);
/**
 * Discount on the last item (code "03").
 * @param c [1] type: "%" or "P" for a percentage, any other (e.g. "D") for an
 *        amount.
 * @param descr [26] description.
 * @param valor [>11] amount or percentage.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL DescontoItem(const char* c, const char* descr, const char* valor);
/**
 * Surcharge on the subtotal (code "09").
 * @param c [1] type, as in DescontoItem.
 * @param descr [10] description.
 * @param valor [>10] amount or percentage.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL AcrescSubTotal(const char* c, const char* descr, const char* valor);
/**
 * Discount on the subtotal (code "10").
 * @param c [1] type, as in DescontoItem.
 * @param descr [10] description.
 * @param valor [>10] amount or percentage.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL DescSubTotal(const char* c, const char* descr, const char* valor);
/**
 * Registers a payment (code "04", time-out 20 s).
 * @param codigo [>2] means of payment ("01").
 * @param descr [17] its name ("DINHEIRO").
 * @param valor [>11] amount paid.
 * @param c [1] one character ("0").
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL Pagamento(const char* codigo, const char* descr, const char* valor,
                                       const char* c);
/**
 * Closes the receipt (code "05", time-out 20 s).
 * @param oper [8] operator.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL FechaCupom(const char* oper);
/**
 * Cancels the sale in progress (code "07", time-out 20 s).
 * @param oper [8] operator.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL CancelaVenda(const char* oper);
/**
 * Cancels the last receipt (code "08", time-out 60 s).
 * @param c [1] one character.
 * @param oper [8] operator.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL CancelaCupom(const char* c, const char* oper);
/**
 * Prints the buyer's identification on the receipt (code "34").
 * @param nome [42] the buyer's name.
 * @param tipo [1] kind of buyer.
 * @param cpfcgc [18] tax number as printed.
 * @param linha1 [42] first address line.
 * @param linha2 [42] second address line.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL IdentificaComprador(const char* nome, const char* tipo,
                                                 const char* cpfcgc, const char* linha1,
                                                 const char* linha2);
/**
 * Promotional message at the foot of the receipt (code "17").
 * @param atrib [1] print attribute.
 * @param texto [192] the message, padded with NUL bytes (not spaces).
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL MensagemPromocional(const char* atrib, const char* texto);
/**
 * Prints a receipt stub (code "35", time-out 20 s).
 * @param oper [8] operator.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL CupomStub(const char* oper);
/**
 * Opens the cash drawer (code "19", time-out 5 s).
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL AbreGaveta(void);
/**
 * Authenticates a document inserted in the printer (code "25").
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL AutenticaDocumento(void);

/* ---- Readings -------------------------------------------------------- */

/**
 * Starts an X or Z reading (code "11", time-out 120 s).
 * @param t [1] "X" or "Z".
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL IniciaXZ(const char* t);
/**
 * Ends the reading (code "12").
 * @param oper [8] operator.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL FinalizaXZ(const char* oper);
/**
 * Fiscal memory reading (code "16", time-out 240 s), printed, or in modes "2"
 * and "3" captured into a file: the status byte, then the printer's bytes as
 * they come, up to its end-of-text byte or a silence.
 * @param tipo [1] "0" printed, by dates; "1" printed, by reduction numbers; "2"
 *        and "3" the same ranges, captured.
 * @param inicio [>6] first date, DDMMYY (modes "0" and "2"), or first
 *        reduction, [>4] (modes "1" and "3").
 * @param fim [>6] last date, or last reduction, [>4], as inicio.
 * @param nomearq the capture file's path (created or emptied); read in modes
 *        "2" and "3" only.
 * @return as every command in modes "0" and "1"; in modes "2" and "3"
 *         ECFIF32_SUCESSO once the capture has ended, ECFIF32_ERRO_ARQUIVO when
 *         the file cannot be created, or as every command. The capture is
 *         bounded: a printer still sending without its end-of-text byte after
 *         8 MiB or 3 hours (plus the last read, at most a minute) ends it, the
 *         file keeps what came, and the call returns ECFIF32_TIMEOUT (10).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL LeituraMemFiscal(const char* tipo, const char* inicio, const char* fim,
                                              const char* nomearq);
/**
 * Reads a register (code "24", a 22-byte reply). On ECFIF32_SUCESSO fills
 * `valor` with the 21 register bytes as they came and a NUL; otherwise `valor`
 * is untouched.
 * @param regist [>2] the register: "01" subtotal, "02" grand total, "03"
 *        receipt counter...
 * @param valor output: a buffer of at least 22 bytes, or null.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL LeRegistradores(const char* regist, char* valor);
/**
 * Reads a sensor (code "27", sent with CTS flow control off).
 * @param sensor [1] the sensor.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL LeituraSensor(const char* sensor);

/* ---- Configuration --------------------------------------------------- */

/**
 * Loads a tax rate (code "13", time-out 5 s).
 * @param aliq [>2] its position ("01").
 * @param valor [>4] the rate in hundredths of a percent ("1800" is 18%).
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL CarregaTabAliq(const char* aliq, const char* valor);
/**
 * Loads the receipt header (code "15").
 * @param vasil [1] one character.
 * @param linha1 [48] first header line.
 * @param linha2 [48] second header line.
 * @param linha3 [48] third header line.
 * @param loja [>3] shop number.
 * @param seq [>3] sequence.
 * @param cgc [18] company tax number.
 * @param ie [15] state registration.
 * @param c [1] one character.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL CarregaCliche(const char* vasil, const char* linha1,
                                           const char* linha2, const char* linha3, const char* loja,
                                           const char* seq, const char* cgc, const char* ie,
                                           const char* c);
/**
 * Sets the printer's clock (code "18").
 * @param tipo [1] "0" sends data and hora; "1" or "2" send zeros instead.
 * @param data [>6] date, DDMMYY.
 * @param hora [>6] time, hhmmss.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL ProgramaRelogio(const char* tipo, const char* data, const char* hora);
/**
 * Sets the currency symbol (code "37").
 * @param simbmoeda [4] the symbol ("R$").
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL SimboloMoeda(const char* simbmoeda);
/**
 * Printer command 39, its fields passed through as they are laid out (time-out
 * 5 s).
 * @param campo1 [>2] first field.
 * @param campo2 [10] second field.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL Comando39(const char* campo1, const char* campo2);
/**
 * Printer command 40, its fields passed through as they are laid out (time-out
 * 5 s).
 * @param campo1 [>2] first field.
 * @param campo2 [30] second field.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL Comando40(const char* campo1, const char* campo2);
/**
 * Printer command 41, its fields passed through as they are laid out (time-out
 * 20 s).
 * @param campo1 [>2] first field.
 * @param campo2 [20] second field.
 * @param campo3 [>9] third field.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL Comando41(const char* campo1, const char* campo2, const char* campo3);
/**
 * Printer command 44, its fields passed through as they are laid out (time-out
 * 20 s).
 * @param campo1 [>6] first field.
 * @param campo2 [>2] second field.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL Comando44(const char* campo1, const char* campo2);
/**
 * Printer command 46, its fields passed through as they are laid out (time-out
 * 30 s).
 * @param campo1 [>9] first field.
 * @param campo2 [>2] second field.
 * @param campo3 [>2] third field.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL Comando46(const char* campo1, const char* campo2, const char* campo3);
/**
 * Printer command 48, its field passed through (time-out 5 s).
 * @param campo1 [1] the field.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL Comando48(const char* campo1);

/* ---- Documents ------------------------------------------------------- */

/**
 * Prints non-fiscal text (code "06", time-out 120 s).
 * @param texto [480] the text.
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL ImprimeLinhaNFiscal(const char* texto);
/**
 * Feeds lines (code "20").
 * @param linhas [>2] the number of lines, read as a whole number and sent as
 *        two digits ("5" gives 05; 0-99 as written).
 * @return the printer's status byte (ECFIF32_SUCESSO: carried out),
 *         ECFIF32_NAO_INICIALIZADA (nothing sent), or a serial failure's code
 *         (5-19, 29).
 * @since 1.0.0
 */
ECFIF32_API int ECFIF32_CALL AvancoLinha(const char* linhas);

#ifdef __cplusplus
}
#endif

#endif /* ECFIF32_H */
