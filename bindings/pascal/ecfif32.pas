{ Free Pascal / Delphi declarations of ecfif32 (ecfif32.dll on Windows,
  libecfif32.so on Linux). Mirrors include/ecfif32.h; C int is LongInt,
  char* is PAnsiChar, char is AnsiChar. }
unit ecfif32;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  ecfif32lib = 'ecfif32.dll';
{$ELSE}
  ecfif32lib = 'libecfif32.so';
{$ENDIF}

  { Library result codes. Any other result is the printer's status byte
    as a signed char (0x80-0xFF come back as -128..-1). }
  ECFIF32_OK = 0;
  ECFIF32_JA_INICIALIZADA = 1;     // already initialised; serial: port already open
  ECFIF32_NAO_INICIALIZADA = 2;    // library not initialised, nothing sent
  ECFIF32_ERRO_ABERTURA = 3;       // opening the port failed
  ECFIF32_ERRO_CONFIGURACAO = 4;   // configuring the port failed
  ECFIF32_SERIAL_FECHADA = 5;      // the serial link is not open
  ECFIF32_TX_PENDENTE = 6;         // a transmission is still pending
  ECFIF32_BUFFER_PEQUENO = 7;      // frame or reply larger than the link accepts
  ECFIF32_TIMEOUT_CTS = 8;         // CTS time-out
  ECFIF32_ERRO_TX = 9;             // transmission error
  ECFIF32_TIMEOUT = 10;            // the reply did not arrive whole in time
  ECFIF32_ERRO_RX = 11;            // reception error
  ECFIF32_ERRO_FLUSH = 12;         // purging the queues failed
  ECFIF32_ERRO_FRAMING = 13;
  ECFIF32_ERRO_OVERRUN = 14;
  ECFIF32_ERRO_BREAK = 15;
  ECFIF32_ERRO_DEVICE = 16;
  ECFIF32_ERRO_RXOVER = 17;
  ECFIF32_ERRO_PARIDADE = 18;
  ECFIF32_ERRO_TXFULL = 19;
  ECFIF32_ERRO_ARQUIVO = 20;       // capture file cannot be created
  ECFIF32_ERRO_DESCONHECIDO = 29;
  ECFIF32_SUCESSO = 33;            // the printer's success status ('!')

{ stdcall against the DLL, the plain C convention against the .so. Strings are
  read during the call and not kept. LongInt is C's 32-bit int under Free
  Pascal and Delphi for Windows (Delphi's own Linux compiler makes it 64 bits:
  use Free Pascal there). }

{ Opens the port at 9600 8N1 with CTS flow control. 0, 1 or a mapped code. }
function IniciaImpressora(com: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

{ Closes the port. 0, 2 or a mapped code. }
function FinalizaImpressora: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

{ Copies the 44-character version text and its NUL into versao (45 bytes)
  and returns versao. }
function VersaoBiblioteca(versao: PAnsiChar): PAnsiChar;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function ImprimeCabecalho: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function VendaItem(codigo, descr, qtd, preco, st, un, form: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function CancelaItem(descr, trans: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function DescontoItem(c, descr, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function Pagamento(codigo, descr, valor, c: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function FechaCupom(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function ImprimeLinhaNFiscal(texto: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function CancelaVenda(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function CancelaCupom(c, oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function AcrescSubTotal(c, descr, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function DescSubTotal(c, descr, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function IniciaXZ(t: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function FinalizaXZ(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function CarregaTabAliq(aliq, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function CarregaCliche(vasil, linha1, linha2, linha3, loja, seq, cgc, ie,
  c: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

{ tipo '0'/'2': dates, '1'/'3': reduction numbers. In modes 2 and 3 the
  report is captured into file nomearq; returns 33, or 20 when the file
  cannot be created. }
function LeituraMemFiscal(tipo, inicio, fim, nomearq: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function MensagemPromocional(atrib, texto: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function ProgramaRelogio(tipo, data, hora: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function AbreGaveta: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function AvancoLinha(linhas: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

{ Sent with CTS flow control off. }
function StatusImpressora: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

{ On status 33 fills valor (22 bytes, may be nil) with the 21 register
  bytes and a NUL. }
function LeRegistradores(regist, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function AutenticaDocumento: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function LeituraSensor(sensor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function IdentificaComprador(nome, tipo, cpfcgc, linha1, linha2: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function CupomStub(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function SimboloMoeda(simbmoeda: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function Comando39(campo1, campo2: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function Comando40(campo1, campo2: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function Comando41(campo1, campo2, campo3: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function Comando44(campo1, campo2: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function Comando46(campo1, campo2, campo3: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

function Comando48(campo1: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external ecfif32lib;

implementation

end.
