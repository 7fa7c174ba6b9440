"""A sale through an installed ecfdriver module, as a user runs one.

    python_sale.py MODEL PORT VERSION WHERE LIBDIR

MODEL is fiskal32 or ecfif32 and PORT the emulator's device. Fails unless
the module and its metadata come from under WHERE (the install being checked,
not the source tree), the metadata says VERSION, the module found the
library by itself in LIBDIR, and every call of the sale succeeds. Prints
where the module and the library were loaded from.
"""
import importlib.metadata
import os
import sys

model, port, version, where, libdir = sys.argv[1:6]
where = os.path.realpath(where)
libdir = os.path.realpath(libdir)

import ecfdriver  # noqa: E402  (after the arguments: a usage error needs no module)

module = os.path.realpath(ecfdriver.__file__)
if not module.startswith(where + os.sep):
    sys.exit("ecfdriver loaded from {}, not from under {}".format(module, where))
dist = importlib.metadata.distribution("ecfdriver")
if dist.version != version:
    sys.exit("ecfdriver metadata says {}, the release is {}".format(dist.version, version))
if not os.path.realpath(str(dist.locate_file("ecfdriver/__init__.py"))) == module:
    sys.exit("ecfdriver's metadata belongs to another copy: {}".format(dist.locate_file("")))

# Raw field text (strict=False): the fields as they go on the line, so the
# sale does not depend on how the checked layer spells amounts.
if model == "fiskal32":
    with ecfdriver.Fiskal32(port, check=True, strict=False) as p:
        p.ImprimeCabecalho()
        p.VendaItem("7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0")
        p.Pagamento("DINHEIRO", "1000")
        p.FinalizaVenda("0", "CAIXA01")
        total = p.LeRegistradores("01")
else:
    with ecfdriver.Ecfif32(port, check=True, strict=False) as p:
        p.ImprimeCabecalho()
        p.VendaItem("7891000100103", "CAFE TORRADO 500G", "1", "890", "01", "UN", "0")
        p.Pagamento("01", "DINHEIRO", "1000", "0")
        p.FechaCupom("CAIXA01")
        total = p.LeRegistradores("01")
if not total or not total.strip("0 "):
    sys.exit("register 01 after the sale: {!r}".format(total))

with open("/proc/self/maps") as f:
    libs = sorted({line.split()[-1] for line in f if "lib{}.so".format(model) in line})
if not libs or any(os.path.dirname(os.path.realpath(lib)) != libdir for lib in libs):
    sys.exit("lib{}.so loaded from {}, not from {}".format(model, libs, libdir))
print("ecfdriver {} from {}; {} from {}; register 01 = {}".format(
    dist.version, os.path.dirname(module), model, ", ".join(libs), total))
