"""A whole sale through each library against the emulator, as the README shows it."""
import binascii
import time
from decimal import Decimal

import pytest

from ecfdriver import Ecfif32, Ecfif32Code, Fiskal32, Fiskal32Code, PrinterError


def register_reply(em, regist):
    """The 21 register bytes the emulator sent for the last reading of `regist`."""
    f = [e for e in em.frames() if e["name"] == "LeRegistradores" and e["fields"]["regist"] == regist]
    return binascii.unhexlify(f[-1]["reply"])[1:].decode("cp1252")


def test_fiskal32_sale(emulator):
    em = emulator("fiskal32")
    with Fiskal32(em.port, check=True) as p:
        assert p.VersaoBiblioteca() == "3.00 - 32 bits"
        assert p.ImprimeCabecalho() == 0
        p.VendaItem("7891234567890", "ARROZ 5KG", 1, Decimal("19.90"), "01", "UN", "0")
        p.VendaItem("7891234567891", "FEIJAO CARIOCA 1KG", "2,000", "8,99", "02", "UN", "0")
        p.DescontoItem("D", "DESCONTO", Decimal(1))
        subtotal = p.LeRegistradores("01")
        p.Pagamento("DINHEIRO", "50,00")
        p.FinalizaVenda("0", "CAIXA01")
        counter = p.LeRegistradores("03")
    names = [f["name"] for f in em.frames()]
    assert names == ["ImprimeCabecalho", "VendaItem", "VendaItem", "DescontoItem",
                     "LeRegistradores", "Pagamento", "FinalizaVenda", "LeRegistradores"]
    # 19,90 + 2 x 8,99 - 1,00, in cents; the register text is returned whole.
    assert subtotal == register_reply(em, "01")
    assert len(subtotal) == 21 and subtotal.lstrip("0") == "3688"
    assert counter == register_reply(em, "03")


def test_ecfif32_sale_and_capture(emulator):
    em = emulator("ecfif32")
    with Ecfif32(em.port, check=True) as p:
        assert p.VersaoBiblioteca() == "Versao 1.01 - DLL 32 bits para o ECF-IF K7RW"
        assert p.ImprimeCabecalho() == Ecfif32Code.SUCESSO
        p.VendaItem("7891234567890", "ARROZ 5KG", 1, Decimal("19.90"), "01", "UN", "0")
        p.VendaItem("7891234567891", "FEIJAO CARIOCA 1KG", "2,000", "8,99", "02", "UN", "0")
        p.DescontoItem("D", "DESCONTO", Decimal(1))
        p.Pagamento("01", "DINHEIRO", "50,00", "0")
        p.FechaCupom("CAIXA01")
        total = p.LeRegistradores("01")
        report = p.LeituraMemFiscal("2", "010126", "311226")
        assert p.LeituraMemFiscal("0", "010126", "311226") == 33
    assert total == register_reply(em, "01") and total.lstrip("0") == "3688"
    memory = [f for f in em.frames() if f["name"] == "LeituraMemFiscal"][0]
    # The capture file is written in text mode: each LF of the report as CR LF.
    assert report.endswith("\x03") and len(report.replace("\r\n", "\n")) == memory["report_len"]


@pytest.mark.parametrize("cls,closed", [(Fiskal32, Fiskal32Code.NAO_ABERTA),
                                        (Ecfif32, Ecfif32Code.NAO_INICIALIZADA)])
def test_closed_port(cls, closed):
    p = cls()
    assert p.StatusImpressora() == closed
    assert p.LeRegistradores("01") is None and p.last_result == closed
    with pytest.raises(PrinterError) as e:
        cls(check=True).VendaItem("1", "ITEM", "1,0", "1,00", "01", "UN", "0")
    assert e.value.code == closed and e.value.meaning == closed.meaning
    assert str(int(closed)) in str(e.value) and "VendaItem" in str(e.value)


@pytest.mark.parametrize("cls,failed", [(Fiskal32, Fiskal32Code.ERRO_ABERTURA),
                                        (Ecfif32, Ecfif32Code.ERRO_ABERTURA)])
def test_port_that_does_not_open(cls, failed, tmp_path):
    with pytest.raises(PrinterError) as e:
        with cls(str(tmp_path / "no-such-port")):
            pass
    assert e.value.code == failed and e.value.export == "IniciaImpressora"


@pytest.mark.parametrize("model,cls,export,args,shortest,timeout,code", [
    # StatusImpressora waits 15 s on a whole-second clock, so it gives up
    # between 14 and 15 s after the call; ecfif32's AbreGaveta waits 5 s.
    ("fiskal32", Fiskal32, "StatusImpressora", (), 14, 15, Fiskal32Code.TIMEOUT),
    ("ecfif32", Ecfif32, "AbreGaveta", (), 5, 5, Ecfif32Code.TIMEOUT),
])
def test_timeout(emulator, model, cls, export, args, shortest, timeout, code):
    frame = {"StatusImpressora": "23", "AbreGaveta": "19"}[export]
    em = emulator(model, "--fault", frame + ":noreply")
    with cls(em.port, check=True) as p:
        start = time.monotonic()
        with pytest.raises(PrinterError) as e:
            getattr(p, export)(*args)
        took = time.monotonic() - start
    assert e.value.code == code and e.value.meaning == code.meaning
    assert shortest - 0.5 <= took < timeout + 3
