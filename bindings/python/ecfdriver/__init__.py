"""Python binding of the fiskal32 and ecfif32 fiscal printer drivers.

    from decimal import Decimal
    from ecfdriver import Fiskal32
    with Fiskal32("/dev/ttyUSB0", check=True) as p:
        p.VendaItem("7891000100103", "CAFE TORRADO 500G", 1, Decimal("8.90"), "01", "UN", "0")
        p.Pagamento("DINHEIRO", "10,00")
        p.FinalizaVenda("0", "CAIXA01")
        print(p.LeRegistradores("01"))

Every argument is checked against its field on the line before anything is
sent (ValueError naming the export, the argument, its width and the value);
`str` is encoded in `encoding` (Windows code page 1252 unless given).
Amounts, quantities and percentages are decimal.Decimal, int, or strings
with a decimal comma ("8,90"); a string without one is refused unless
strict=False, which sends strings as raw field text.
"""

from ._core import (CARRIED_OUT, DEFAULT_ENCODING, Ecfif32, Fiskal32, PortInUseError,
                    PrinterError)
from ._exports import Ecfif32Code, Fiskal32Code, StatusByte

__all__ = ["Fiskal32", "Ecfif32", "Fiskal32Code", "Ecfif32Code", "PrinterError",
           "PortInUseError", "CARRIED_OUT", "DEFAULT_ENCODING", "StatusByte"]
__version__ = "1.0"
