{ A sale through fiskal32 from Free Pascal or Delphi: opens the printer's
  port, sells one item, pays, reads a register and the library version, and
  closes. Every result is checked; the first unexpected one ends the program
  with exit code 1.

    demo_fiskal32 PORT      (COM1 on Windows, /dev/ttyS0 or a pseudo-terminal) }
program demo_fiskal32;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}
{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  {$IFDEF FPC}{$IFDEF UNIX} cthreads, {$ENDIF}{$ENDIF}
  fiskal32;

const
  STATUS_OK = 0; // this printer's status byte for a command carried out

{ The address of every export: the program does not link when the unit
  declares a name that the library does not export. }
const
  AllExports: array[1..40] of Pointer = (
    @IniciaImpressora, @FinalizaImpressora, @ImprimeCabecalho, @VendaItem, @CancelaItem,
    @DescontoItem, @Pagamento, @FinalizaVenda, @ImprimeLinhaNFiscal, @CancelaVenda,
    @CancelaCupom, @AcrescSubTotal, @DescSubTotal, @IniciaXZ, @FinalizaXZ, @CarregaTabAliq,
    @CarregaCliche, @LeituraMemFiscal, @MensagemPromocional, @ProgramaRelogio, @AbreGaveta,
    @AvancoLinha, @IniciaCupomNFiscal, @FimCupomNFiscal, @StatusImpressora, @LeRegistradores,
    @AutenticaDocumento, @LeituraSensor, @IdentificaComprador, @CupomStub, @SimboloMoeda,
    @ConfiguraCabRodape, @VersaoBiblioteca, @NomeMoeda, @NaturezaOperacao,
    @IdentificaCompradorNF, @ConfiguraDocFiscal, @ConfiguraCamposNF, @EspacamentoLinhas,
    @ImprimeCheque);

var
  Port: AnsiString;
  { Canary bytes behind each buffer show a library writing past what it
    promises (22 bytes for a register, 15 for the version). }
  Reg: packed record
    Valor: array[0..21] of AnsiChar;
    Guard: array[0..7] of AnsiChar;
  end;
  Ver: packed record
    Texto: array[0..14] of AnsiChar;
    Guard: array[0..7] of AnsiChar;
  end;
  I: Integer;

procedure Expect(const What: AnsiString; Got, Want: LongInt);
begin
  WriteLn(What, ' = ', Got);
  if Got <> Want then
  begin
    WriteLn('FAILED: ', What, ' returned ', Got, ', expected ', Want);
    Halt(1);
  end;
end;

procedure ExpectGuard(const What: AnsiString; const Guard: array of AnsiChar);
var
  K: Integer;
begin
  for K := Low(Guard) to High(Guard) do
    if Guard[K] <> '#' then
    begin
      WriteLn('FAILED: ', What, ' wrote past the end of the buffer');
      Halt(1);
    end;
end;

begin
  if ParamCount <> 1 then
  begin
    WriteLn('usage: demo_fiskal32 PORT');
    Halt(2);
  end;
  Port := AnsiString(ParamStr(1));
  for I := Low(AllExports) to High(AllExports) do
    if AllExports[I] = nil then
    begin
      WriteLn('FAILED: export ', I, ' not bound');
      Halt(1);
    end;

  Expect('IniciaImpressora', IniciaImpressora(PAnsiChar(Port)), FISKAL32_OK);
  Expect('IniciaImpressora again', IniciaImpressora(PAnsiChar(Port)), FISKAL32_JA_ABERTA);
  Expect('StatusImpressora', StatusImpressora, STATUS_OK);

  { Amounts in cents: one item at 8,90 paid with 10,00. }
  Expect('VendaItem', VendaItem('7891000100103', 'CAFE TORRADO 500G', '1', '890', '01', 'UN',
    '0'), STATUS_OK);
  Expect('Pagamento', Pagamento('DINHEIRO', '1000'), STATUS_OK);
  Expect('FinalizaVenda', FinalizaVenda('0', 'OPER0001'), STATUS_OK);
  Expect('AvancoLinha', AvancoLinha(1, 3), STATUS_OK);

  FillChar(Reg, SizeOf(Reg), '#');
  Expect('LeRegistradores', LeRegistradores('01', @Reg.Valor[0]), STATUS_OK);
  ExpectGuard('LeRegistradores', Reg.Guard);
  if Reg.Valor[21] <> #0 then
  begin
    WriteLn('FAILED: LeRegistradores left valor unterminated');
    Halt(1);
  end;
  WriteLn('register 01: "', PAnsiChar(@Reg.Valor[0]), '"');
  { Register 01 holds the last receipt's total: 1 x 8,90 arrived as sent. }
  if AnsiString(PAnsiChar(@Reg.Valor[0])) <> '000000000000000000890' then
  begin
    WriteLn('FAILED: register 01 is not the total of the sale');
    Halt(1);
  end;

  FillChar(Ver, SizeOf(Ver), '#');
  Expect('VersaoBiblioteca', VersaoBiblioteca(@Ver.Texto[0]), FISKAL32_OK);
  ExpectGuard('VersaoBiblioteca', Ver.Guard);
  WriteLn('version: "', PAnsiChar(@Ver.Texto[0]), '"');
  if AnsiString(PAnsiChar(@Ver.Texto[0])) <> '3.00 - 32 bits' then
  begin
    WriteLn('FAILED: unexpected version text');
    Halt(1);
  end;

  Expect('FinalizaImpressora', FinalizaImpressora, FISKAL32_OK);
  { Closed: commands are refused without touching the line. }
  Expect('StatusImpressora closed', StatusImpressora, FISKAL32_NAO_ABERTA);
  Expect('FinalizaImpressora again', FinalizaImpressora, FISKAL32_NAO_ABERTA);
  WriteLn('demo_fiskal32: all results as expected');
end.
