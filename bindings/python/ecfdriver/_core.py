"""Loading the library, checking arguments against their fields, calling."""

import ctypes
import ctypes.util
import decimal
import errno
import os
import re
import sys
import tempfile
import threading
import weakref
from typing import Any, Dict, Optional, Sequence, Union

from . import _exports as _gen

Text = Union[str, bytes]

# Windows code page 1252 (Latin-1 with typographic signs): what a Windows
# point-of-sale application's ANSI strings are in.
DEFAULT_ENCODING = "cp1252"

# Amounts, quantities and percentages: a decimal.Decimal or an int, or a
# string with a decimal comma ("8,90", "0,5"). A string without one ("890":
# cents or units?) or with a point ("1.000": one or a thousand?) is refused.
# On the line they take the printer's own form: amounts and percentages in
# hundredths without a separator ("890"), quantities in units with a decimal
# comma for a fraction ("0,5").
_COMMA_NUMBER = re.compile(r"[0-9]+,[0-9]+")
_NUMBER_KINDS = ("amount", "quantity", "percentage")
_PLACES = {"amount": 2, "percentage": 2, "quantity": 3}
_NUMBER_RULE = ("give decimal.Decimal, int or a string with a decimal comma "
                "(\"8,90\"); strict=False sends a string as raw field text")
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1


# Status bytes other than success that the printer answers when it carried
# the command out while flagging a condition (paper or fiscal memory low):
# information, not a refusal. Taken from both models' tables (api/*.json);
# each class checks against its own (_status).
CARRIED_OUT = {v: s.meaning
               for table, success in ((_gen.FISKAL32_STATUS, _gen.FISKAL32_SUCCESS),
                                      (_gen.ECFIF32_STATUS, _gen.ECFIF32_SUCCESS))
               for v, s in table.items() if s.carried_out and v != success}
# The status byte of a frame the printer does not understand.
_REFUSED_FRAME = 63


class PrinterError(Exception):
    """A call did not succeed: `code` is the result, `meaning` says what it is."""

    def __init__(self, export: str, code: int, meaning: str):
        super().__init__("{}: result {} ({})".format(export, code, meaning))
        self.export = export
        self.code = code
        self.meaning = meaning


class PortInUseError(RuntimeError):
    """The library already has a port open through another instance: it keeps
    one port per process, so a second instance would drive the first printer."""


def _open_failure(port: str) -> str:
    """Why `port` does not open, in the system's words (the same open and
    first serial call the library makes); empty when it opens now."""
    if sys.platform == "win32":
        k32 = ctypes.WinDLL("kernel32", use_last_error=True)
        k32.CreateFileW.restype = ctypes.c_void_p
        h = k32.CreateFileW(port, 0xC0000000, 0, None, 3, 0, None)
        if h in (None, ctypes.c_void_p(-1).value):
            return ctypes.FormatError(ctypes.get_last_error()).strip()
        k32.CloseHandle(ctypes.c_void_p(h))
        return ""
    try:
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        return e.strerror or str(e)
    try:
        if not os.isatty(fd):
            return os.strerror(errno.ENOTTY)
        return ""
    finally:
        os.close(fd)


def trace_status(lib_name: str) -> str:
    """Whether the trace named in the environment (<LIB>_TRACE) can be
    written: "off: ...", "on: PATH" or "not written: PATH: why"."""
    env = lib_name.upper() + "_TRACE"
    path = os.environ.get(env, "")
    if not path:
        what = "off: {} is not set".format(env)
        if sys.platform == "win32":
            what += " (the [Trace] section of {}.ini beside the DLL may name a file)".format(lib_name)
        return what
    why = ""
    if os.path.lexists(path):
        if os.path.islink(path):
            why = "a symbolic link is not followed"
        elif not os.path.isfile(path):
            why = "not a regular file"
        elif not os.access(path, os.W_OK):
            why = "no write permission"
    else:
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            why = "the directory {} does not exist".format(folder)
        elif not os.access(folder, os.W_OK | os.X_OK):
            why = "no permission to create a file in {}".format(folder)
    if why:
        return "not written: {}={}: {}".format(env, path, why)
    return "on: {}={}".format(env, path)


def _bad(export: str, p: Dict[str, Any], value: Any, why: str,
         width: Optional[int] = None) -> ValueError:
    width = width or p.get("width", p.get("size"))
    what = "{}: argument {}".format(export, p["name"])
    if width:
        what += " (field width {})".format(width)
    return ValueError("{}: {}: {!r}".format(what, why, value))


class _Driver:
    _lib_name = ""
    # The instance that has each loaded library's port open, by the library's
    # handle: one port per process and library.
    _owners: Dict[int, Any] = {}
    _owners_lock = threading.Lock()
    _exports: Dict[str, Dict[str, Any]] = {}
    _codes: Any = None
    _success = 0
    _status: Dict[int, _gen.StatusByte] = {}

    def __init__(self, port: Optional[str] = None, *, library: Optional[str] = None,
                 encoding: str = DEFAULT_ENCODING, strict: bool = True, check: bool = False):
        "".encode(encoding)  # an unknown code page fails here, not at the first call
        self.port = port
        self.encoding = encoding
        self.strict = strict
        self.check = check
        self.last_result: Optional[int] = None
        # What a command carried out with a condition flagged (paper or memory
        # low) said, else None.
        self.last_warning: Optional[str] = None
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

    def _number(self, export: str, p: Dict[str, Any], value: Any) -> Any:
        """An amount, quantity or percentage as field text (str), or a raw
        string or bytes as given when not strict."""
        kind = p["kind"]
        if isinstance(value, (str, bytes)):
            text = value.decode("latin-1") if isinstance(value, bytes) else value
            if not self.strict:
                return value
            if _COMMA_NUMBER.fullmatch(text) is None:
                if "." in text:
                    why = "a point is ambiguous (decimal point or thousands separator)"
                elif text.isdigit() and text.isascii():
                    why = "no decimal comma: cents or units?"
                else:
                    why = "not a number"
                raise _bad(export, p, value, "{}: {}".format(why, _NUMBER_RULE))
            d = decimal.Decimal(text.replace(",", "."))
        elif isinstance(value, decimal.Decimal):
            d = value
        elif isinstance(value, int) and not isinstance(value, bool):
            d = decimal.Decimal(value)
        elif isinstance(value, float):
            raise TypeError("{}: argument {}: a float is not exact ({!r}): {}".format(
                export, p["name"], value, _NUMBER_RULE))
        else:
            raise TypeError("{}: argument {} must be decimal.Decimal, int, str or bytes, "
                            "not {}".format(export, p["name"], type(value).__name__))
        if not d.is_finite() or d < 0:
            raise _bad(export, p, value, "a number of 0 or more expected")
        if d.adjusted() > 30:  # no field is that wide; spares building the digits
            raise _bad(export, p, value, "too large")
        places = _PLACES[kind]
        scaled = d.scaleb(places)
        if scaled != scaled.to_integral_value():
            raise _bad(export, p, value, "more than {} decimal places (nothing is rounded)".format(places))
        if kind == "quantity":
            if d == d.to_integral_value():
                return str(int(d))
            return format(d.normalize(), "f").replace(".", ",")
        return str(int(scaled))

    def _encode(self, export: str, p: Dict[str, Any], value: Any) -> bytes:
        if p.get("kind") in _NUMBER_KINDS:
            value = self._number(export, p, value)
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

    def status_byte(self, code: int) -> Optional[_gen.StatusByte]:
        """The printer's status byte `code` as the model's table has it, else None."""
        return self._status.get(code)

    def _carried_out(self, code: int) -> Optional[_gen.StatusByte]:
        """The status byte of a command done with a condition flagged (not
        the plain success), else None."""
        s = self._status.get(code)
        return s if s is not None and s.carried_out and code != self._success else None

    def meaning(self, code: int) -> str:
        try:
            return self._codes(code).meaning
        except ValueError:
            pass
        s = self._status.get(code)
        what = s.describe() if s else "the printer's status byte {}".format(code)
        if code == _REFUSED_FRAME:
            what += ": is this printer the other model?"
        return what

    def _owner_check(self, export: str) -> None:
        """Refuses a call through an instance other than the one that has
        this library's port open: the call would go to that printer."""
        key = self.lib._handle
        with self._owners_lock:
            ref = self._owners.get(key)
            owner = ref() if ref else None
            if owner is None or owner is self:
                return
        raise PortInUseError(
            "{}: {} keeps one port per process and {} is open through another {} "
            "instance: close that one first".format(export, self._lib_name, owner.port,
                                                    type(owner).__name__))

    def _call(self, export: str, values: Sequence[Any]):
        e = self._exports[export]
        call, out = self._prepare(export, values)
        fn = self._fn(export)
        port_bound = export != "VersaoBiblioteca"
        if port_bound:
            self._owner_check(export)
        r = fn(*call)
        if e["returns"] == "char*":
            self.last_result = None
            return None if r is None else r.decode(self.encoding, "replace")
        self.last_result = r
        key = self.lib._handle
        if export == "IniciaImpressora" and r == 0:
            with self._owners_lock:
                self._owners[key] = weakref.ref(self)
        elif export == "FinalizaImpressora":
            with self._owners_lock:
                ref = self._owners.get(key)
                if ref is not None and ref() in (self, None):
                    del self._owners[key]
        success = self._success if e["command"] else 0
        ok = r == success
        # A command carried out with a condition flagged is done: retrying it
        # would print it twice. A reading whose value did not come is not.
        warning = self._carried_out(r) if e["command"] else None
        done = ok or (warning is not None and not out)
        self.last_warning = warning.describe() if warning else None
        if not done and self.check:
            meaning = self.meaning(r)
            if export == "IniciaImpressora":
                why = _open_failure(values[0] if isinstance(values[0], str)
                                    else os.fsdecode(values[0]))
                if why:
                    meaning += ": " + why
            raise PrinterError(export, r, meaning)
        if out:
            return out[0].value.decode(self.encoding, "replace") if ok else None
        return r

    def trace_status(self) -> str:
        """Whether the trace named in the environment can be written."""
        return trace_status(self._lib_name)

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

    def _owns_or_free(self) -> bool:
        with self._owners_lock:
            ref = self._owners.get(self.lib._handle)
            return ref is None or ref() in (self, None)

    def __enter__(self):
        if self.port is not None:
            r = self.open()
            if r != 0:
                why = _open_failure(self.port)
                raise PrinterError("IniciaImpressora", r,
                                   self.meaning(r) + (": " + why if why else ""))
        return self

    def __exit__(self, *exc) -> None:
        # Never the port another instance has open.
        if self._owns_or_free():
            self.FinalizaImpressora()


class Fiskal32(_gen._Fiskal32Exports, _Driver):
    """fiskal32: the first printer model. Commands succeed with 0."""

    _lib_name = "fiskal32"
    _exports = _gen.FISKAL32_EXPORTS
    _codes = _gen.Fiskal32Code
    _success = _gen.FISKAL32_SUCCESS
    _status = _gen.FISKAL32_STATUS


class Ecfif32(_gen._Ecfif32Exports, _Driver):
    """ecfif32: the second printer model. Commands succeed with 33."""

    _lib_name = "ecfif32"
    _exports = _gen.ECFIF32_EXPORTS
    _codes = _gen.Ecfif32Code
    _success = _gen.ECFIF32_SUCCESS
    _status = _gen.ECFIF32_STATUS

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
