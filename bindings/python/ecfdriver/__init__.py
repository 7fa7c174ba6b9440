"""Python binding of the fiskal32 and ecfif32 fiscal printer drivers.

    from ecfdriver import Fiskal32
    with Fiskal32("/dev/ttyUSB0", check=True) as p:
        p.VendaItem("7891000100103", "CAFE TORRADO 500G", "1", "890", "T1", "UN", "0")
        p.Pagamento("DINHEIRO", "1000")
        p.FinalizaVenda("0", "CAIXA01")
        print(p.LeRegistradores("01"))

Every argument is checked against its field on the line before anything is
sent (ValueError naming the export, the argument, its width and the value);
`str` is encoded in `encoding` (Windows code page 1252 unless given).
"""

from ._core import DEFAULT_ENCODING, PrinterError, Ecfif32, Fiskal32
from ._exports import Ecfif32Code, Fiskal32Code

__all__ = ["Fiskal32", "Ecfif32", "Fiskal32Code", "Ecfif32Code", "PrinterError",
           "DEFAULT_ENCODING"]
__version__ = "1.0"
