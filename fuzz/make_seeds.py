#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input in the target's own format (see the comment at the
top of each target), chosen to reach one path: a whole sale, each reply size,
a silent printer, the port closed, each cheque result, a form over the link's
limit, a capture ended by ETX or by a pause. Run it after changing a format;
the seeds are committed.
"""
import json
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def s(*args):
    """Argument strings, each ended by NUL."""
    return b"".join((a.encode("latin-1") if isinstance(a, str) else a) + b"\0" for a in args)


def reply(data):
    """A reply of 1 to 32 bytes (the length byte holds len - 1), or None for silence."""
    if data is None:
        return b"\xff"
    return bytes([len(data) - 1]) + data


# ---- fiskal32_frames / ecfif32_frames: command index, reply, arguments ----
F = {n: i for i, n in enumerate(
    "ImprimeCabecalho VendaItem CancelaItem DescontoItem Pagamento FinalizaVenda "
    "ImprimeLinhaNFiscal CancelaVenda CancelaCupom AcrescSubTotal DescSubTotal IniciaXZ "
    "FinalizaXZ CarregaTabAliq CarregaCliche LeituraMemFiscal MensagemPromocional "
    "ProgramaRelogio AbreGaveta AvancoLinha IniciaCupomNFiscal FimCupomNFiscal StatusImpressora "
    "LeRegistradores AutenticaDocumento LeituraSensor IdentificaComprador CupomStub SimboloMoeda "
    "ConfiguraCabRodape NomeMoeda NaturezaOperacao IdentificaCompradorNF ConfiguraDocFiscal "
    "EspacamentoLinhas ImprimeCheque".split())}
E = {n: i for i, n in enumerate(
    "ImprimeCabecalho VendaItem CancelaItem DescontoItem Pagamento FechaCupom "
    "ImprimeLinhaNFiscal CancelaVenda CancelaCupom AcrescSubTotal DescSubTotal IniciaXZ "
    "FinalizaXZ CarregaTabAliq CarregaCliche LeituraMemFiscal MensagemPromocional "
    "ProgramaRelogio AbreGaveta AvancoLinha StatusImpressora LeRegistradores "
    "AutenticaDocumento LeituraSensor IdentificaComprador CupomStub SimboloMoeda Comando39 "
    "Comando40 Comando41 Comando44 Comando46 Comando48".split())}
TOGGLE = b"\x7f"  # an index past the table: closes or reopens the port


def cmd(table, name, rep, *args, nulls=None):
    b = table[name]
    if nulls is None:
        return bytes([b]) + reply(rep) + s(*args)
    return bytes([b | 0x80, nulls]) + reply(rep) + s(*args)


OK = b"\0"
HIGH = bytes(range(0x80, 0x100)).decode("latin-1")


def fiskal32_frames():
    t = "fiskal32_frames"
    write(t, "sale", cmd(F, "ImprimeCabecalho", OK)
          + cmd(F, "VendaItem", OK, "7891234567890", "ARROZ 5KG", "1", "2590", "T1", "UN", "1")
          + cmd(F, "VendaItem", OK, "123", "D" * 18, "2,000", "100", "F1", "KG", "2")
          + cmd(F, "VendaItem", OK, "123", "D" * 100, "10", "9", "I1", "LT", "")
          + cmd(F, "DescontoItem", OK, "%", "PROMO", "10")
          + cmd(F, "Pagamento", OK, "DINHEIRO", "5000")
          + cmd(F, "FinalizaVenda", OK, "1", "OPER01"))
    write(t, "registers", cmd(F, "LeRegistradores", b"\0" + b"000000000001234567890"[:21], "01")
          + cmd(F, "LeRegistradores", b"\x3f" + b"x" * 21, "99")
          + cmd(F, "LeRegistradores", b"\0" + b"12\0" + b"9" * 18, "03")
          + cmd(F, "LeRegistradores", b"\0" * 5, "02"))
    write(t, "silent", cmd(F, "StatusImpressora", None) + cmd(F, "AbreGaveta", b"\x06"))
    write(t, "closed", TOGGLE + cmd(F, "VendaItem", OK, "1", "X", "1", "1", "T1", "UN", "1")
          + TOGGLE + cmd(F, "StatusImpressora", b"\x80"))
    write(t, "cliche", cmd(F, "CarregaCliche", OK, "", "LOJA EXEMPLO", "RUA A, 1", "", "0001",
                           "12", "12.345.678/0001-90", "123456789"))
    write(t, "cheque", cmd(F, "ImprimeCheque", OK, "1234,56", "FULANO DE TAL", "SAO PAULO",
                           "010203", "001", "7")
          + cmd(F, "ImprimeCheque", OK, "1" * 20, "F" * 40, "C" * 30, "0102030", "ABC", "-5")
          + cmd(F, "ImprimeCheque", OK, "1", "F", "C", "D", "999", "1000"))
    write(t, "numbers", cmd(F, "AvancoLinha", OK, "0", "5") + cmd(F, "AvancoLinha", OK, "9", "123")
          + cmd(F, "AvancoLinha", OK, "0", "-2147483648")
          + cmd(F, "EspacamentoLinhas", OK, "266") + cmd(F, "ConfiguraDocFiscal", OK, "-1"))
    write(t, "high_bytes", cmd(F, "ImprimeLinhaNFiscal", b"\xff", HIGH * 3)
          + cmd(F, "IdentificaComprador", OK, HIGH, HIGH[:1], HIGH, HIGH, HIGH)
          + cmd(F, "ProgramaRelogio", OK, "\xff", HIGH, HIGH)
          + cmd(F, "LeituraSensor", OK, "\x80"))
    write(t, "nulls", cmd(F, "VendaItem", OK, "1", "2", "3", "4", "5", "6", "7", nulls=0xFF)
          + cmd(F, "LeituraMemFiscal", OK, "0", "010126", "311226", "0001", "0009", nulls=0x0A)
          + cmd(F, "ImprimeCheque", OK, "1", "2", "3", "4", "001", "5", nulls=0x0F))
    write(t, "long_reply", cmd(F, "StatusImpressora", b"\x41" + b"#" * 31)
          + cmd(F, "StatusImpressora", b"\x42"))


def ecfif32_frames():
    t = "ecfif32_frames"
    ok = b"!"
    write(t, "sale", cmd(E, "ImprimeCabecalho", ok)
          + cmd(E, "VendaItem", ok, "7891234567890", "ARROZ 5KG", "1", "2590", "T1", "UN", "1")
          + cmd(E, "VendaItem", ok, "1" * 20, "D" * 100, "1" * 10, "9" * 12, "123", "123", "")
          + cmd(E, "Pagamento", ok, "01", "DINHEIRO", "5000", "0")
          + cmd(E, "FechaCupom", ok, "OPER01"))
    write(t, "registers", cmd(E, "LeRegistradores", b"!" + b"0" * 21, "01")
          + cmd(E, "LeRegistradores", b"?" + b"x" * 21, "99")
          + cmd(E, "LeRegistradores", b"!" + b"\0" * 21, "1")
          + cmd(E, "LeRegistradores", b"!" * 10, "02"))
    write(t, "memory_modes", cmd(E, "LeituraMemFiscal", ok, "0", "010126", "311226")
          + cmd(E, "LeituraMemFiscal", ok, "1", "0001", "0009")
          + cmd(E, "LeituraMemFiscal", ok, "7", "X", "Y")
          + cmd(E, "LeituraMemFiscal", ok + b"REPORT\x03", "2", "010126", "311226"))
    write(t, "clock", cmd(E, "ProgramaRelogio", ok, "0", "311299", "235959")
          + cmd(E, "ProgramaRelogio", ok, "2", "X", "Y")
          + cmd(E, "ProgramaRelogio", ok, "9", "X", "Y"))
    write(t, "silent", cmd(E, "AbreGaveta", None) + cmd(E, "StatusImpressora", b"\xc1"))
    write(t, "closed", TOGGLE + cmd(E, "CancelaCupom", ok, "C", "OPER") + TOGGLE
          + cmd(E, "LeituraMemFiscal", ok, "3", "1", "2") + cmd(E, "AutenticaDocumento", ok))
    write(t, "promo_numbers", cmd(E, "MensagemPromocional", ok, "1", "abc")
          + cmd(E, "AvancoLinha", ok, " -3") + cmd(E, "AvancoLinha", ok, "99999999999")
          + cmd(E, "Comando46", ok, "123456789", "12", "34"))
    write(t, "high_bytes", cmd(E, "ImprimeLinhaNFiscal", b"\xff", HIGH * 3)
          + cmd(E, "CarregaCliche", ok, HIGH, HIGH, HIGH, HIGH, HIGH, HIGH, HIGH, HIGH, HIGH))
    write(t, "nulls", cmd(E, "VendaItem", ok, "1", "2", "3", "4", "5", "6", "7", nulls=0x7F)
          + cmd(E, "LeRegistradores", b"!" + b"1" * 21, "01", nulls=0x80)
          + cmd(E, "Pagamento", ok, "1", "2", "3", "4", nulls=0x09))


def numbers():
    recs = b""
    for linhas, outro in [(0, 0), (5, 1), (99, 9), (123, -1), (-3, 256), (10000, 10),
                          (-2147483648, 2147483647), (-1000, 58)]:
        recs += struct.pack("<ii", linhas, outro) + b"\0"
    write("fiskal32_numbers", "values", recs)
    texts = ["5", "150", "a", " 7", "-3", "+42", "", "2147483648", "-99999999999",
             "\t\n\v\f\r 12x", "00000000000000000000000001", "--1", "0x10"]
    write("ecfif32_numbers", "texts", b"".join(t.encode() + b"\0!" for t in texts))


LAYOUT = (b"[001]\n"
          b"Favorecido=10,5\n"
          b"Extenso = 3 , 7 , 3 , 8\n"
          b"Valor=60,2\n"
          b"Data=5,9,14\n"
          b"Cidade=30,11\n")


def cheque():
    t = "fiskal32_cheque"

    def seed(name, parser, piece, section, key, size, bank, layout):
        write(t, name, s(parser, piece, section, key) + bytes([size]) + s(bank) + layout)

    seed("good", "10,5", "  [001]\n", "001", "Valor", 80, "001", LAYOUT)
    seed("no_section", "1 2,3", "a]b[c", "x", "y", 1, "002", LAYOUT)
    seed("missing_key", "-4,7", "[x] ; note", "001", "Cidade", 3, "001",
         LAYOUT.replace(b"Cidade=30,11\n", b""))
    seed("malformed", "10,,5", "]x[", "001", "Extenso", 0, "001",
         LAYOUT.replace(b"Extenso = 3 , 7 , 3 , 8", b"Extenso=1,2,3"))
    seed("remark", "1,2,3,4", "key=1 [remark]", "001", "", 2, "001",
         LAYOUT.replace(b"Valor=60,2", b"Valor=60,2 [remark]"))
    seed("big_numbers", "99999999999999999999,1", "x", "001", "Data", 5, "001",
         LAYOUT.replace(b"Data=5,9,14", b"Data=5,9,100"))
    seed("xx_value", "", "", "001", "Favorecido", 9, "001",
         LAYOUT.replace(b"Favorecido=10,5", b"Favorecido=XX"))
    seed("long_lines", "1,2", "[" * 130, "001", "Valor", 60, "001",
         b"; " + b"z" * 300 + b"\n" + LAYOUT + b"Valor2=" + b"9" * 200 + b"\n")
    seed("crlf_quotes", "7,8,9", "[a][b]", "001", "data", 79, "001",
         LAYOUT.replace(b"\n", b"\r\n").replace(b"Data=5,9,14", b"Data=\"5,9,14\""))


def form():
    t = "fiskal32_form"
    write(t, "empty", b"\0")
    write(t, "two_lines", b"\x41" + b"0123456789\n0123456789\n")
    write(t, "no_last_lf", b"\0" + b"LINHA 1\r\nLINHA 2")
    write(t, "cr_only", b"\0" + b"A\rB\rC\r")
    write(t, "eof_byte", b"\0" + b"ANTES\n\x1aDEPOIS\n")
    write(t, "nul_cut", b"\0" + b"AB\0CD\nEF\n")
    write(t, "long_line", b"\0" + b"x" * 450 + b"\n")
    write(t, "exact_2048", b"\0" + b"y" * 2048)
    write(t, "link_limit", b"\0" + b"z" * 3067)
    write(t, "over_link", b"\0" + b"z" * 3068)


def capture():
    t = "ecfif32_capture"

    def chunk(gap, pace, data):
        return bytes([gap, pace, len(data)]) + data

    write(t, "etx", b"!" + chunk(10, 0, b"LINHA 1\nLINHA 2\n") + chunk(20, 0, b"FIM\x03ZZ")
          + chunk(5, 0, b"DEPOIS"))
    write(t, "pause", b"!" + chunk(0, 0, b"A" * 40) + chunk(128 + 70, 0, b"B" * 40)
          + chunk(128 + 100, 0, b"C" * 40))
    write(t, "no_status", b"\0" + chunk(30, 0, b"SEM STATUS\r\n") + chunk(0, 0, b"\x03"))
    write(t, "nul_then_etx", b"!" + chunk(1, 0, b"AB\0CD\x03") + chunk(1, 0, b"EF\x03"))
    write(t, "trickled", b"!" + chunk(1, 0x80 | 60, bytes(range(65, 65 + 26)) * 5)
          + chunk(2, 0, b"G" * 200) + chunk(2, 0x80 | 40, b"H" * 200))
    write(t, "silence", b"")


def decoder():
    t = "ecfemu_decoder"

    def feed(pause, data):
        out = b""
        while data:
            out += bytes([pause, min(len(data), 255)]) + data[:255]
            data = data[255:]
            pause = 0
        return out

    status = b"\x1bf23\0\0\0\0\0"
    venda = b"\x1bf01" + b"1".ljust(13, b"\0") + b"ARROZ".ljust(17, b"\0") + b"1".ljust(7, b"\0") \
        + b"100".ljust(9, b"\0") + b"T1UN1" + b"\0\0"
    write(t, "fiskal32_frames", b"\0" + feed(0, status + venda) + feed(200, b"garbage\x1bf23"))
    write(t, "fiskal32_form", b"\0" + feed(0, b"\x1bf48" + b"TEXTO\r" + b" " * 2042 + b"\r")
          + feed(50, b"\x1bf23" + b"\0" * 5))
    e_status = b"\x1bf2300000"
    e_venda = b"\x1bf01" + b"1".ljust(13) + b"ARROZ".ljust(66) + b"1".rjust(7) + b"100".rjust(9) \
        + b"T1UN1" + b"00000"
    write(t, "ecfif32_frames", b"\x01" + feed(0, e_status + e_venda + b"\x1bf99xx" + e_status))
    write(t, "ecfif32_cut", b"\x01" + feed(0, e_venda[:50]) + feed(200, e_status))
    write(t, "ecfif32_bad_trailer", b"\x01" + feed(0, b"\x1bf2312345"))


def ecfd_receipt():
    """Receipt documents as ecfd takes them: good ones for each model, and
    one near each refusal."""
    item = {"code": "7891000100103", "description": "CAFE TORRADO 500G", "quantity": "1",
            "unitPrice": "8.90", "taxRate": "01", "unit": "UN"}
    docs = {
        "plain_fiskal32": {"operator": "CAIXA01", "items": [item],
                           "payments": [{"description": "DINHEIRO", "amount": "20.00"}]},
        "plain_ecfif32": {"operator": "CAIXA01", "items": [item],
                          "payments": [{"code": "01", "description": "DINHEIRO", "amount": 20}]},
        "whole": {"operator": "CAIXA01",
                  "items": [dict(item, discount="0.50"),
                            {"code": "2", "description": "QUEIJO S\u00c3O JO\u00c3O",
                             "quantity": 0.255, "unitPrice": 39.9, "taxRate": "T1", "unit": "KG"}],
                  "subtotalDiscount": "1.00", "subtotalSurcharge": 0.5,
                  "payments": [{"code": "01", "description": "CARTAO", "amount": "5"},
                               {"code": "02", "description": "DINHEIRO", "amount": "20.00"}],
                  "buyer": {"id": "12.345.678/0001-90", "name": "MERCADO",
                            "address": ["RUA DAS FLORES, 100", "SAO PAULO"]},
                  "message": "OBRIGADO PELA PREFERENCIA"},
        "bad_many": {"items": [{"code": "", "quantity": "1,5", "unitPrice": -1,
                                "taxRate": "T12", "surcharge": "1"}],
                     "payments": [{"description": "X", "amount": "0.001"}], "tip": 1},
    }
    for name, doc in docs.items():
        write("ecfd_receipt", name, json.dumps(doc, ensure_ascii=False).encode("utf-8"))


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    fiskal32_frames()
    ecfif32_frames()
    numbers()
    cheque()
    form()
    capture()
    decoder()
    ecfd_receipt()


if __name__ == "__main__":
    main()
