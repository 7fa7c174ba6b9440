"""Loading the library, checking arguments against their fields, calling."""

import ctypes
import ctypes.util
import os
import re
import sys
import tempfile
from typing import Any, Dict, Optional, Sequence, Union

from . import _exports as _gen

Text = Union[str, bytes]

# Windows code page 1252 (Latin-1 with typographic signs): what a Windows
# point-of-sale application's ANSI strings are in.
DEFAULT_ENCODING = "cp1252"

# An amount, quantity or percentage as the printer reads it: digits, with at
# most one decimal comma (or point); without one, the printer reads amounts
# in cents, quantities in units and percentages in hundredths.
_NUMBER = re.compile(rb"[0-9]+([,.][0-9]+)?\Z")
_NUMBER_KINDS = ("amount", "quantity", "percentage")
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1


class PrinterError(Exception):
    """A call did not succeed: `code` is the result, `meaning` says what it is."""

    def __init__(self, export: str, code: int, meaning: str):
        super().__init__("{}: result {} ({})".format(export, code, meaning))
        self.export = export
        self.code = code
        self.meaning = meaning


def _bad(export: str, p: Dict[str, Any], value: Any, why: str,
         width: Optional[int] = None) -> ValueError:
    width = width or p.get("width", p.get("size"))
    what = "{}: argument {}".format(export, p["name"])
    if width:
        what += " (field width {})".format(width)
    return ValueError("{}: {}: {!r}".format(what, why, value))


class _Driver:
    _lib_name = ""
    _exports: Dict[str, Dict[str, Any]] = {}
    _codes: Any = None
    _success = 0

    def __init__(self, port: Optional[str] = None, *, library: Optional[str] = None,
                 encoding: str = DEFAULT_ENCODING, strict: bool = True, check: bool = False):
        "".encode(encoding)  # an unknown code page fails here, not at the first call
        self.port = port
        self.encoding = encoding
        self.strict = strict
        self.check = check
        self.last_result: Optional[int] = None
        self.lib = self._load(library)
        self._fns: Dict[str, Any] = {}

    # -- loading -------------------------------------------------------------

    @classmethod
    def _load(cls, library: Optional[str]):
        """The library named by `library`, else by $ECFDRIVER_<NAME>, else the
        installed one (lib<name>.so.1, lib<name>.so; <name>.dll on Windows)."""
        env = "ECFDRIVER_" + cls._lib_name.upper()
        path = library or os.environ.get(env)
        if sys.platform == "win32":
            loader = ctypes.WinDLL  # stdcall
            names = [path] if path else [cls._lib_name + ".dll"]
        else:
            loader = ctypes.CDLL
            names = [path] if path else ["lib{}.so.1".format(cls._lib_name),
                                         "lib{}.so".format(cls._lib_name)]
            found = None if path else ctypes.util.find_library(cls._lib_name)
            if found and found not in names:
                names.append(found)
        errors = []
        for n in names:
            try:
                return loader(n)
            except OSError as e:
                errors.append(str(e))
        raise OSError("{} not found (give library=PATH or set {}): {}".format(
            cls._lib_name, env, "; ".join(errors)))

    def _fn(self, name: str):
        fn = self._fns.get(name)
        if fn is None:
            e = self._exports[name]
            fn = getattr(self.lib, name)
            fn.argtypes = [{"int": ctypes.c_int, "char": ctypes.c_char}.get(p["type"], ctypes.c_char_p)
                           for p in e["params"]]
            # A returned pointer is a full pointer, not an int cut to 32 bits.
            fn.restype = ctypes.c_char_p if e["returns"] == "char*" else ctypes.c_int
            self._fns[name] = fn
        return fn

    # -- arguments -----------------------------------------------------------

    def _encode(self, export: str, p: Dict[str, Any], value: Any) -> bytes:
        if isinstance(value, bytes):
            return value
        if isinstance(value, str):
            try:
                return value.encode(self.encoding)
            except UnicodeEncodeError as e:
                raise _bad(export, p, value, "{!r} is not in code page {}".format(
                    value[e.start:e.end], self.encoding)) from None
        raise TypeError("{}: argument {} must be str or bytes, not {}".format(
            export, p["name"], type(value).__name__))

    def _width(self, p: Dict[str, Any], args: Dict[str, bytes]) -> Optional[int]:
        by = p.get("width_by_tipo")
        if by:
            return by.get(args.get("tipo", b"")[:1].decode("latin-1"), p["width"])
        return p.get("width", p.get("size"))

    def _check_text(self, export: str, p: Dict[str, Any], raw: Any, b: bytes,
                    args: Dict[str, bytes]) -> None:
        if b"\0" in b:
            raise _bad(export, p, raw, "a NUL byte would cut the text")
        kind = p["kind"]
        width = self._width(p, args)
        if kind == "char":
            if len(b) != 1:
                raise _bad(export, p, raw, "one character expected, {} given".format(len(b)))
            return
        if width is not None and len(b) > width:
            raise _bad(export, p, raw, "{} characters do not fit".format(len(b)), width)
        if kind in _NUMBER_KINDS and not _NUMBER.match(b):
            raise _bad(export, p, raw, "not a number as the printer reads it (digits, "
                                       "at most one decimal comma)")
        if kind == "count" and not b.isdigit():
            raise _bad(export, p, raw, "a line count of 0 to 99 expected")
        if kind == "code" and any(c < 0x20 or c > 0x7E for c in b):
            raise _bad(export, p, raw, "only printable ASCII characters belong in a code")

    def _check_int(self, export: str, p: Dict[str, Any], value: Any) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("{}: argument {} must be int, not {}".format(
                export, p["name"], type(value).__name__))
        if not _INT_MIN <= value <= _INT_MAX:
            raise _bad(export, p, value, "outside C int")
        if not self.strict:
            return
        top = {"digit": 9, "count": 99, "number": 10 ** p.get("width", 0) - 1}.get(p["kind"])
        if top is not None and not 0 <= value <= top:
            raise _bad(export, p, value, "0 to {} expected".format(top))

    def _prepare(self, export: str, values: Sequence[Any]) -> list:
        e = self._exports[export]
        ins = [p for p in e["params"] if p["dir"] == "in"]
        texts: Dict[str, bytes] = {}
        raw: Dict[str, Any] = {}
        for p, v in zip(ins, values):
            if p["type"] != "int":
                texts[p["name"]] = self._encode(export, p, v)
                raw[p["name"]] = v
            else:
                self._check_int(export, p, v)
        if self.strict:
            for p in ins:
                if p["type"] != "int":
                    self._check_text(export, p, raw[p["name"]], texts[p["name"]], texts)
        call = []
        out = []
        for p in e["params"]:
            if p["dir"] == "out":
                buf = ctypes.create_string_buffer(p["size"])
                out.append(buf)
                call.append(buf)
            elif p["type"] == "int":
                call.append(values[ins.index(p)])
            elif p["type"] == "char":
                b = texts[p["name"]]
                if len(b) != 1:  # even unchecked, a char argument is one byte
                    raise _bad(export, p, raw[p["name"]], "one character expected")
                call.append(b)
            else:
                call.append(texts[p["name"]])
        return call, out

    # -- calls ---------------------------------------------------------------

    def meaning(self, code: int) -> str:
        try:
            return self._codes(code).meaning
        except ValueError:
            return "the printer's status byte {}".format(code)

    def _call(self, export: str, values: Sequence[Any]):
        e = self._exports[export]
        call, out = self._prepare(export, values)
        fn = self._fn(export)
        r = fn(*call)
        if e["returns"] == "char*":
            self.last_result = None
            return None if r is None else r.decode(self.encoding, "replace")
        self.last_result = r
        ok = r == (self._success if e["command"] else 0)
        if not ok and self.check:
            raise PrinterError(export, r, self.meaning(r))
        if out:
            return out[0].value.decode(self.encoding, "replace") if ok else None
        return r

    # -- the port ------------------------------------------------------------

    def open(self, port: Optional[str] = None) -> int:
        port = port or self.port
        if port is None:
            raise ValueError("no port given")
        r = self.IniciaImpressora(port)
        self.port = port
        return r

    def close(self) -> int:
        return self.FinalizaImpressora()

    def __enter__(self):
        if self.port is not None:
            r = self.open()
            if r != 0:
                raise PrinterError("IniciaImpressora", r, self.meaning(r))
        return self

    def __exit__(self, *exc) -> None:
        self.FinalizaImpressora()


class Fiskal32(_gen._Fiskal32Exports, _Driver):
    """fiskal32: the first printer model. Commands succeed with 0."""

    _lib_name = "fiskal32"
    _exports = _gen.FISKAL32_EXPORTS
    _codes = _gen.Fiskal32Code
    _success = 0


class Ecfif32(_gen._Ecfif32Exports, _Driver):
    """ecfif32: the second printer model. Commands succeed with 33."""

    _lib_name = "ecfif32"
    _exports = _gen.ECFIF32_EXPORTS
    _codes = _gen.Ecfif32Code
    _success = 33

    def LeituraMemFiscal(self, tipo: Text, inicio: Text, fim: Text,
                         nomearq: Optional[Text] = None) -> Union[int, str]:
        """LeituraMemFiscal (ordinal 19, command 16). In modes 2 and 3 the
        printer's report is captured into `nomearq` (a scratch file when None)
        and returned as text (status byte dropped); other modes return the
        result."""
        mode = tipo[:1] if isinstance(tipo, str) else tipo[:1].decode("latin-1")
        if mode not in ("2", "3"):
            return self._call("LeituraMemFiscal", (tipo, inicio, fim, nomearq or ""))
        scratch = None
        if nomearq is None:
            fd, scratch = tempfile.mkstemp(prefix="ecfif32-", suffix=".txt")
            os.close(fd)
            nomearq = scratch
        try:
            r = self._call("LeituraMemFiscal", (tipo, inicio, fim, nomearq))
            if r != self._success:
                return r
            path = nomearq if isinstance(nomearq, str) else os.fsdecode(nomearq)
            with open(path, "rb") as f:
                data = f.read()
            return data[1:].decode(self.encoding, "replace")
        finally:
            if scratch:
                os.unlink(scratch)
