"""The API description against the emulator's reading of every frame.

Each export is called through the binding with every field filled to the
width the description gives it; the emulator's decoding (its --json log)
must find each argument whole, under the argument's name, in a frame of
that export with nothing left over. Then each text goes out one character
longer, unchecked, and must arrive cut to the width. A width that differs
between the description, the library and the emulator cuts a value, lets a
character too many through, or shifts the next field.
"""
from decimal import Decimal

import pytest

from ecfdriver import Ecfif32, Fiskal32

# Characters of one choice per kind, so that a shifted field never matches.
FILL = {
    "text": "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "code": "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "amount": "1234567890",
    "quantity": "9876543210",
    "percentage": "4321",
}
# Checked numbers go as Decimal and come out as the printer's digits:
# amounts and percentages in hundredths, quantities in units.
SCALE = {"amount": 2, "percentage": 2, "quantity": 0}
INT = {"digit": 7, "count": 42, "number": 123, "unused": 5}
# Single characters that select a layout, and the files some commands need.
CHAR = {("ProgramaRelogio", "tipo"): "0", ("LeituraMemFiscal", "tipo"): "0"}

LAYOUT = "[001]\nFavorecido=10,5\nExtenso=1,2,3,4\nValor=50,1\nData=5,9,14\nCidade=20,8\n"


def value(export, p, i, tmp_path, extra=0):
    kind = p["kind"]
    if p["type"] == "int":
        return INT[kind]
    if kind == "count":
        return str(INT[kind])
    if kind == "char":
        c = CHAR.get((export, p["name"]), chr(ord("K") + i))
        # A C char parameter is one byte whatever the checks.
        return c + "9" * (extra if p["type"] == "char*" else 0)
    if kind == "path":
        path = tmp_path / "layout.ini"
        path.write_text(LAYOUT if export == "ImprimeCheque" else "FORM\n")
        return str(path)
    if kind == "section":
        return "001"
    fill = FILL[kind]
    start = i % len(fill)
    text = (fill[start:] + fill[:start]) * (p["width"] // len(fill) + 2)
    text = text[:p["width"] + extra]
    if kind in SCALE and not extra:
        return Decimal(text).scaleb(-SCALE[kind])
    return text


def expected(p, v):
    if isinstance(v, Decimal):
        return str(int(v.scaleb(SCALE[p["kind"]])))
    return str(v)[:p["width"]]


def cases():
    for cls in (Fiskal32, Ecfif32):
        for name, e in cls._exports.items():
            if e["command"]:
                yield pytest.param(cls, name, id="{}-{}".format(cls.__name__, name))


@pytest.mark.parametrize("cls,export", list(cases()))
def test_every_field_at_its_width(emulator, tmp_path, cls, export):
    em = emulator(cls.__name__.lower(), lenient=True)
    e = cls._exports[export]
    ins = [p for p in e["params"] if p["dir"] == "in"]
    calls = [[value(export, p, i, tmp_path, extra) for i, p in enumerate(ins)]
             for extra in (0, 1)]
    with cls(em.port) as drv:
        getattr(drv, export)(*calls[0])
        drv.strict = False
        getattr(drv, export)(*calls[1])
    events = em.events()
    assert [(ev["event"], ev.get("name")) for ev in events] == [("frame", export)] * 2, events
    for frame, args in zip(events, calls):
        assert frame["errors"] == [] and frame["warnings"] == [], frame
        for p, v in zip(ins, args):
            if "width" in p:
                assert frame["fields"].get(p["name"]) == expected(p, v), (p["name"], frame)
