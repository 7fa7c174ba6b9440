"""The checked layer's rules: amounts and quantities, one open instance per
library, conditions that are not refusals, and errors that say why."""
import os
from decimal import Decimal

import pytest

from ecfdriver import Ecfif32, Fiskal32, PortInUseError, PrinterError

LIBS = [Fiskal32, Ecfif32]

# (argument, value, what goes on the line): VendaItem's qtd and preco,
# CarregaTabAliq's percentage.
ACCEPTED = [
    ("preco", Decimal("8.9"), "890"),
    ("preco", Decimal("10"), "1000"),
    ("preco", Decimal("8.900"), "890"),     # trailing zeros are no extra places
    ("preco", 10, "1000"),                  # an int is whole units
    ("preco", "8,90", "890"),
    ("preco", "8,9", "890"),
    ("preco", "0,01", "1"),
    ("preco", "1234567,89", "123456789"),   # the whole field
    ("qtd", "1,000", "1"),
    ("qtd", Decimal("0.5"), "0,5"),
    ("qtd", Decimal("1.250"), "1,25"),
    ("qtd", 3, "3"),
    ("qtd", "2,5", "2,5"),
    ("aliq", Decimal("18"), "1800"),
    ("aliq", "7,5", "750"),
]

# (argument, value, exception, words of the message)
REFUSED = [
    ("preco", "10", ValueError, "no decimal comma"),       # 0,10 or 10,00?
    ("preco", "1990", ValueError, "no decimal comma"),
    ("qtd", "1", ValueError, "no decimal comma"),
    ("preco", "8.9", ValueError, "a point is ambiguous"),
    ("qtd", "1.000", ValueError, "a point is ambiguous"),  # one or a thousand?
    ("preco", "1.000,50", ValueError, "a point is ambiguous"),
    ("preco", "8,90\n", ValueError, "not a number"),
    ("preco", "1990\n", ValueError, "not a number"),
    ("preco", " 8,90", ValueError, "not a number"),
    ("preco", "8,", ValueError, "not a number"),
    ("preco", ",5", ValueError, "not a number"),
    ("preco", "-8,90", ValueError, "not a number"),
    ("preco", Decimal("-1"), ValueError, "0 or more"),
    ("preco", Decimal("NaN"), ValueError, "0 or more"),
    ("preco", Decimal("1E+999999999"), ValueError, "too large"),
    ("preco", Decimal("8.999"), ValueError, "more than 2 decimal places"),
    ("qtd", Decimal("0.0005"), ValueError, "more than 3 decimal places"),
    ("aliq", "18,005", ValueError, "more than 2 decimal places"),
    ("preco", Decimal("12345678.90"), ValueError, "do not fit"),
    ("aliq", Decimal("180"), ValueError, "do not fit"),
    ("preco", 8.9, TypeError, "a float is not exact"),
    ("preco", True, TypeError, "must be decimal.Decimal"),
]


def call(p, arg, value):
    if arg == "aliq":
        return p.CarregaTabAliq("01", value)
    args = {"codigo": "7891000100103", "descr": "CAFE", "qtd": "1,0", "preco": "8,90",
            "st": "01", "un": "UN", "form": "0"}
    args[arg] = value
    return p.VendaItem(*args.values())


def field(frame, arg):
    return frame["fields"]["valor" if arg == "aliq" else arg]


@pytest.mark.parametrize("cls", LIBS)
def test_amounts_accepted(emulator, cls):
    em = emulator(cls.__name__.lower(), lenient=True)
    with cls(em.port) as p:
        for arg, value, _ in ACCEPTED:
            call(p, arg, value)
    sent = [(arg, value, field(f, arg)) for (arg, value, _), f in zip(ACCEPTED, em.frames())]
    assert sent == ACCEPTED


@pytest.mark.parametrize("cls", LIBS)
def test_amounts_refused(cls):
    # Refused before the library is called (a closed port would answer).
    p = cls()
    for arg, value, exc, words in REFUSED:
        with pytest.raises(exc) as e:
            call(p, arg, value)
        assert words in str(e.value), (arg, value, str(e.value))


def test_raw_field_text_when_not_strict(emulator):
    em = emulator("fiskal32", lenient=True)
    with Fiskal32(em.port, strict=False) as p:
        call(p, "preco", "10")
        call(p, "qtd", "1.000")
        call(p, "preco", Decimal("0.10"))  # a Decimal is still formatted
    assert [field(f, a) for f, a in zip(em.frames(), ("preco", "qtd", "preco"))] == [
        "10", "1.000", "10"]


@pytest.mark.parametrize("cls", LIBS)
def test_second_instance_refused(emulator, cls):
    model = cls.__name__.lower()
    em_a, em_b = emulator(model, lenient=True), emulator(model, lenient=True)
    a, b = cls(em_a.port), cls(em_b.port, check=False)
    assert a.open() == 0
    try:
        with pytest.raises(PortInUseError, match="one port per process") as e:
            b.open()
        assert em_a.port in str(e.value)
        # Unchecked, a call through b would have gone to printer A.
        with pytest.raises(PortInUseError):
            b.ImprimeCabecalho()
        with pytest.raises(PortInUseError):
            b.close()
        assert b.VersaoBiblioteca() is not None  # touches no port
        assert a.StatusImpressora() is not None
    finally:
        a.close()
    assert b.open() == 0 and b.ImprimeCabecalho() is not None
    b.close()
    assert [f["name"] for f in em_a.frames()] == ["StatusImpressora"]
    assert [f["name"] for f in em_b.frames()] == ["ImprimeCabecalho"]


def test_each_library_has_its_own_port(emulator):
    em_f, em_e = emulator("fiskal32", lenient=True), emulator("ecfif32", lenient=True)
    with Fiskal32(em_f.port, check=True) as f, Ecfif32(em_e.port, check=True) as e:
        f.ImprimeCabecalho()
        e.ImprimeCabecalho()
    assert len(em_f.frames()) == len(em_e.frames()) == 1


# (status byte the printer answers, raised?, words of the message or warning)
STATUS = [
    (112, False, "status byte 112 (POUCO_PAPEL; condition paper-low): done; the paper is low"),
    (109, False, "(MEMORIA_QUASE_CHEIA; condition memory-nearly-full): done; the fiscal memory"),
    (80, True, "status byte 80 (SEM_PAPEL; condition paper-out): out of paper"),  # refused
    (63, True, "is this printer the other model?"),
]


@pytest.mark.parametrize("cls", LIBS)
def test_status_bytes(emulator, cls, tmp_path):
    for byte, raised, words in STATUS:
        em = emulator(cls.__name__.lower(), "--lenient", "--fault", "01:status:{}".format(byte))
        with cls(em.port, check=True) as p:
            if raised:
                with pytest.raises(PrinterError) as e:
                    call(p, "preco", "8,90")
                assert e.value.code == byte and words in str(e.value), str(e.value)
                assert p.last_warning is None
            else:
                assert call(p, "preco", "8,90") == byte
                assert p.last_result == byte and words in p.last_warning
                p.ImprimeCabecalho()  # the next call clears it
                assert p.last_warning is None
        em.stop()


@pytest.mark.parametrize("cls", LIBS)
def test_open_failure_says_why(cls, tmp_path):
    plain = tmp_path / "plain-file"
    plain.write_text("")
    for port, why in [(str(tmp_path / "no-such-port"), os.strerror(2)),
                      (str(plain), os.strerror(25))]:
        with pytest.raises(PrinterError) as e:
            cls(check=True).open(port)
        assert e.value.export == "IniciaImpressora" and why in str(e.value), str(e.value)
        with pytest.raises(PrinterError) as e:
            with cls(port):
                pass
        assert why in str(e.value), str(e.value)


@pytest.mark.parametrize("cls", LIBS)
def test_trace_status(cls, tmp_path, monkeypatch):
    env = cls.__name__.upper() + "_TRACE"
    (tmp_path / "ro").mkdir(mode=0o500)
    cases = [
        (None, "off: {} is not set".format(env)),
        (str(tmp_path / "trace.log"), "on: "),
        (str(tmp_path / "missing" / "trace.log"), "does not exist"),
        (str(tmp_path), "not a regular file"),
    ]
    if os.geteuid() != 0:
        cases.append((str(tmp_path / "ro" / "trace.log"), "no permission"))
    for path, words in cases:
        if path is None:
            monkeypatch.delenv(env, raising=False)
        else:
            monkeypatch.setenv(env, path)
        status = cls().trace_status()
        assert words in status, (path, status)
        assert status.startswith("not written: ") == (words not in ("on: ",) and path is not None)
