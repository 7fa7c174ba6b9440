"""Arguments are checked against their fields before anything is sent."""
import re

import pytest

from ecfdriver import Ecfif32, Fiskal32

SALE = ("7891000100103", "CAFE", "1,000", "8,90", "01", "UN", "0")


def sale(**change):
    names = ("codigo", "descr", "qtd", "preco", "st", "un", "form")
    return tuple(change.get(n, v) for n, v in zip(names, SALE))


# (library, export, arguments, the argument at fault, its width or None)
REFUSED = [
    (Fiskal32, "VendaItem", sale(preco="123456789012"), "preco", 9),
    (Fiskal32, "VendaItem", sale(codigo="78910001001031"), "codigo", 13),
    (Fiskal32, "VendaItem", sale(codigo=b"78910001001031"), "codigo", 13),  # bytes: still measured
    (Fiskal32, "VendaItem", sale(descr="X" * 91), "descr", 90),
    (Fiskal32, "VendaItem", sale(qtd="1,5,0"), "qtd", 7),          # not a number
    (Fiskal32, "VendaItem", sale(qtd="abc"), "qtd", 7),
    (Fiskal32, "VendaItem", sale(preco="-500"), "preco", 9),
    (Fiskal32, "VendaItem", sale(preco=""), "preco", 9),
    (Fiskal32, "VendaItem", sale(form=""), "form", 1),             # one character
    (Fiskal32, "VendaItem", sale(form="00"), "form", 1),
    (Fiskal32, "VendaItem", sale(st="T\n"), "st", 2),              # a code is printable
    (Fiskal32, "VendaItem", sale(descr="CAF\0E"), "descr", 90),    # NUL would cut it
    (Fiskal32, "VendaItem", sale(descr="CAFÉ ł"), "descr", 90),    # not in cp1252
    (Fiskal32, "Pagamento", ("DINHEIRO", "12345678901234567"), "valor", 16),
    (Fiskal32, "CarregaTabAliq", ("01", "180,00"), "valor", 4),
    (Fiskal32, "CarregaCliche", ("XY", "L1", "L2", "L3", "1", "1", "C", "I"), "vasil", 1),
    (Fiskal32, "LeRegistradores", ("001",), "regist", 2),
    (Fiskal32, "ConfiguraDocFiscal", (10,), "tipo", 1),
    (Fiskal32, "EspacamentoLinhas", (-1,), "tipoespac", 1),
    (Fiskal32, "AvancoLinha", (0, 100), "linhas", 2),
    (Fiskal32, "ImprimeCheque", ("a" * 90, "1,00", "F", "C", "010126", "001", 1), "nomearq", 89),
    (Fiskal32, "ImprimeCheque", ("c.ini", "1,00", "F", "C", "010126", "001", 1000), "espacamento", 3),
    (Ecfif32, "VendaItem", sale(descr="X" * 67), "descr", 66),
    (Ecfif32, "VendaItem", sale(preco="1234567890"), "preco", 9),
    (Ecfif32, "Pagamento", ("01", "DINHEIRO", "50,00", ""), "c", 1),
    (Ecfif32, "Pagamento", ("001", "DINHEIRO", "50,00", "0"), "codigo", 2),
    (Ecfif32, "CarregaCliche", (" ", "L1", "L2", "L3", "0001", "1", "C", "I", "N"), "loja", 3),
    (Ecfif32, "AvancoLinha", ("5a",), "linhas", 2),
    (Ecfif32, "AvancoLinha", ("150",), "linhas", 2),
    # The range fields are dates in modes 0 and 2, reduction numbers in 1 and 3.
    (Ecfif32, "LeituraMemFiscal", ("1", "010126", "0002", ""), "inicio", 4),
    (Ecfif32, "LeituraMemFiscal", ("0", "0101260", "311226", ""), "inicio", 6),
    (Ecfif32, "ImprimeLinhaNFiscal", ("Z" * 481,), "texto", 480),
    (Ecfif32, "MensagemPromocional", ("", "OBRIGADO"), "atrib", 1),
]


@pytest.mark.parametrize("cls,export,args,arg,width", REFUSED,
                         ids=["{}-{}-{}".format(c.__name__, e, a) for c, e, a, *_ in
                              [(r[0], r[1], r[3]) for r in REFUSED]])
def test_refused_before_sending(emulator, cls, export, args, arg, width):
    em = emulator(cls.__name__.lower(), lenient=True)
    with cls(em.port) as p:
        with pytest.raises(ValueError) as e:
            getattr(p, export)(*args)
        p.StatusImpressora()
    msg = str(e.value)
    assert msg.startswith("{}: argument {} (field width {})".format(export, arg, width)), msg
    value = args[[n for n in p._exports[export]["params"] if n["dir"] == "in"].index(
        next(q for q in p._exports[export]["params"] if q["name"] == arg))]
    assert repr(value) in msg
    # Nothing but the status request reached the printer.
    assert [f["name"] for f in em.events()] == ["StatusImpressora"]


@pytest.mark.parametrize("cls,export,args", [
    (Fiskal32, "VendaItem", sale(qtd=1.0)),  # a float is not exact
    (Fiskal32, "AvancoLinha", (0, "3")),
    (Fiskal32, "ConfiguraDocFiscal", (True,)),
    (Ecfif32, "AvancoLinha", (3,)),
])
def test_wrong_types(cls, export, args):
    with pytest.raises(TypeError, match=re.escape(export)):
        getattr(cls(), export)(*args)


def test_accepted_forms(emulator):
    """Amounts with a decimal comma, cp1252 letters, bytes, a port given later."""
    em = emulator("fiskal32")
    p = Fiskal32(encoding="cp1252", check=True)
    assert p.open(em.port) == 0
    p.ImprimeCabecalho()
    p.VendaItem("1", "PÃO FRANCÊS", "0,5", "12,90", "01", "KG", "0")
    p.VendaItem(b"2", b"A\xe7\xfacar", b"1,0", b"4,50", b"01", b"UN", b"0")
    p.Pagamento("DINHEIRO", "20,00")
    p.FinalizaVenda("0", "CAIXA01")
    p.close()
    items = [f for f in em.frames() if f["name"] == "VendaItem"]
    assert bytes.fromhex(items[0]["hex"])[17:28] == "PÃO FRANCÊS".encode("cp1252")
    assert bytes.fromhex(items[1]["hex"])[17:23] == b"A\xe7\xfacar"


def test_other_code_page(emulator):
    em = emulator("ecfif32", lenient=True)
    with Ecfif32(em.port, encoding="cp850") as p:
        p.ImprimeLinhaNFiscal("AÇÚCAR")
        with pytest.raises(ValueError, match="code page cp850"):
            p.ImprimeLinhaNFiscal("€")
    assert bytes.fromhex(em.frames()[0]["hex"])[4:10] == "AÇÚCAR".encode("cp850")


def test_unchecked_passthrough(emulator):
    """strict=False sends what the C API would: cut to the field, as it is."""
    em = emulator("fiskal32", lenient=True)
    with Fiskal32(em.port, strict=False) as p:
        p.ImprimeCabecalho()
        p.VendaItem("7891000100103", "CAFE", "1", "123456789012", "T1", "UN", "")
        p.AvancoLinha(0, 100)
    item = em.frames()[1]
    assert item["fields"]["preco"] == "123456789" and item["fields"]["form"] == ""
    assert em.frames()[2]["fields"]["linhas"] == "10"
