{ Free Pascal / Delphi declarations of fiskal32 (fiskal32.dll on Windows,
  libfiskal32.so on Linux). Mirrors include/fiskal32.h; C int is LongInt,
  char* is PAnsiChar, char is AnsiChar. }
unit fiskal32;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  fiskal32lib = 'fiskal32.dll';
{$ELSE}
  fiskal32lib = 'libfiskal32.so';
{$ENDIF}

  { Library result codes. Any other result is the printer's status byte
    as a signed char (0x80-0xFF come back as -128..-1). }
  FISKAL32_OK = 0;                // done; for a command, status byte 0
  FISKAL32_CTS = 2;               // transmission held waiting for CTS
  FISKAL32_TIMEOUT = 6;           // no reply byte within the command's time-out
  FISKAL32_JA_ABERTA = 8;         // IniciaImpressora: port already open
  FISKAL32_NAO_ABERTA = 9;        // port not open
  FISKAL32_ERRO_ABERTURA = 10;    // the port cannot be opened or configured
  FISKAL32_SEM_BANCO = 11;        // cheque layout has no section for the bank
  FISKAL32_ERRO_SERIAL = 12;      // other serial failure; ImprimeCheque: bad 'Valor'
  FISKAL32_ERRO_EXTENSO = 13;     // bad 'Extenso' entry
  FISKAL32_ERRO_FAVORECIDO = 14;  // bad 'Favorecido' entry
  FISKAL32_ERRO_CIDADE = 15;      // bad 'Cidade' entry
  FISKAL32_ERRO_DATA = 16;        // bad 'Data' entry
  FISKAL32_FALTA_CHAVE = 17;      // a key of the cheque layout is missing
  FISKAL32_ERRO_ARQUIVO = 18;     // a file cannot be opened

{ stdcall against the DLL, the plain C convention against the .so. Strings are
  read during the call and not kept. LongInt is C's 32-bit int under Free
  Pascal and Delphi for Windows (Delphi's own Linux compiler makes it 64 bits:
  use Free Pascal there). }

{ Opens the port (a device name: 'COM1' on Windows, '/dev/ttyS0' or a
  pseudo-terminal on Linux) at 9600 8N1 with CTS flow control. 0, 8 or 10. }
function IniciaImpressora(com: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

{ Closes the port. 0 or 9. }
function FinalizaImpressora: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function ImprimeCabecalho: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function VendaItem(codigo, descr, qtd, preco, st, un, form: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function CancelaItem(descr, trans: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function DescontoItem(c, descr, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function Pagamento(descr, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function FinalizaVenda(byte, oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function ImprimeLinhaNFiscal(texto: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function CancelaVenda(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function CancelaCupom(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function AcrescSubTotal(c, descr, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function DescSubTotal(c, descr, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function IniciaXZ(t: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function FinalizaXZ(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function CarregaTabAliq(aliq, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function CarregaCliche(vasil: AnsiChar; linha1, linha2, linha3, loja, seq, cgc,
  ie: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function LeituraMemFiscal(tipo, datain, dataf, redin, redfin: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function MensagemPromocional(atrib, texto: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function ProgramaRelogio(tipo: AnsiChar; data, hora: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function AbreGaveta: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

{ Feeds linhas lines; estacao is not used. }
function AvancoLinha(estacao, linhas: LongInt): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function IniciaCupomNFiscal: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function FimCupomNFiscal: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

{ The printer's status byte, or 2, 6, 9, 12. }
function StatusImpressora: LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

{ On status 0 fills valor (at least 22 bytes) with 21 bytes and a NUL;
  otherwise valor is untouched. }
function LeRegistradores(regist, valor: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function AutenticaDocumento(linha: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function LeituraSensor(sensor: AnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function IdentificaComprador(nome, tipo, cpfcgc, linha1, linha2: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function CupomStub(oper: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function SimboloMoeda(simbmoeda: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function ConfiguraCabRodape(flag: AnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

{ Copies '3.00 - 32 bits' and its NUL (15 bytes) into versao. Returns 0. }
function VersaoBiblioteca(versao: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function NomeMoeda(singular, plural: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function NaturezaOperacao(descricao: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function IdentificaCompradorNF(texto: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function ConfiguraDocFiscal(tipo: LongInt): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

{ Sends the form file nomearq. 18 when it cannot be opened. }
function ConfiguraCamposNF(nomearq: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

function EspacamentoLinhas(tipoespac: LongInt): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

{ Prints a cheque at the positions of section banco of layout file
  nomearq. 11-18 for layout problems, else as every command. }
function ImprimeCheque(nomearq, valor, favorecido, cidade, datacheque,
  banco: PAnsiChar; espacamento: LongInt): LongInt;
  {$IFDEF MSWINDOWS} stdcall; {$ELSE} cdecl; {$ENDIF} external fiskal32lib;

implementation

end.
