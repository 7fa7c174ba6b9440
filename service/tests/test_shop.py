"""ecfd beside what a shop does to a printer and a journal: another program
selling on the same printer while ecfd is down, a printer replaced under
the same id, documents made outside the service, a journal deleted or
emptied. The emulator's paper is the truth of what printed."""

import json
import os
import sqlite3
import subprocess
import time

import pytest

from conftest import ECFD, sale

ECF = os.environ.get("ECF_BIN") or os.path.join(os.path.dirname(ECFD), "..", "tools", "ecf",
                                                "ecf")


def wait_for(fn, timeout=30, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out")


def other_program(e, calls):
    """Another program on the till: `ecf` with the same library, on the
    same printer, while ecfd does not hold it."""
    lines = "\n".join(calls) + "\n"
    r = subprocess.run([ECF, "--lib", e.model, "--port", e.path, "--batch", "-"], input=lines,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.stdout, r.stderr)
    return r.stdout


def other_item(mark, price_cents):
    return 'VendaItem "1" "%s" "1" "%d" "01" "UN" "0"' % (mark, price_cents)


def other_sale(price_cents, mark):
    """fiskal32 calls of a one-item sale of `price_cents`, paid in cash."""
    return [other_item(mark, price_cents), 'Pagamento "DINHEIRO" "2000"',
            'FinalizaVenda "0" ""']


TOKEN = "t0k3n-for-the-shop-tests"


def config(tmp, port, serial="15"):
    """ecfd's configuration: printer p1 on `port`, its serial number read
    from the emulator's register 15, a token for a person's actions."""
    c = {"tokenFile": os.path.join(tmp, "token"),
         "printers": [{"id": "p1", "model": "fiskal32", "port": port,
                       "registers": {"serialNumber": serial}}]}
    with open(c["tokenFile"], "w") as out:
        out.write(TOKEN + "\n")
    os.chmod(c["tokenFile"], 0o600)
    f = os.path.join(tmp, "ecfd.json")
    with open(f, "w") as out:
        json.dump(c, out)
    return ["--config", f]


def lose_the_closing(e, s, key, doc):
    """Sends `key` and loses its closing frame as a power cut would, then
    kills ecfd before it learns anything: the journal says `closing`, the
    printer has the receipt open. `e` runs with its register reads slowed
    (24:delay) so that the loss is armed between the reads and the closing."""
    seen = len(e.frames())
    r = s.receipt("p1", key, doc, headers={"Prefer": "respond-async"})
    assert r.status == 202

    def armed():
        names = [f.get("name") for f in e.frames()[seen:]]
        if "Pagamento" not in names:
            return False
        after = names[len(names) - 1 - names[::-1].index("Pagamento"):]
        return after.count("LeRegistradores") >= 5

    wait_for(armed, timeout=60, step=0.01)
    e.command("fault power-loss")
    wait_for(lambda: any("power lost" in (f.get("note") or "") for f in e.frames()), timeout=30)
    s.kill()
    e.command("clear 24")


def test_another_programs_receipt_of_the_same_total_is_never_taken_for_ours(emulator, service,
                                                                            tmp_path):
    doc = sale("fiskal32", "own-1", price="8.90")
    e = emulator("fiskal32", extra=["--fault", "24:delay:0.3"])
    s = service([], extra=config(str(tmp_path), e.path))
    lose_the_closing(e, s, "own-1", doc)
    # The other program cancels the open receipt and sells its own, of the
    # same total.
    other_program(e, ['CancelaVenda ""'] + other_sale(890, "OTHER-1"))
    s.start()
    final = s.until_final("p1", "own-1", doc)
    assert final.body["state"] == "attention", final.body
    # On the paper: the other program's receipt alone (it carries the
    # message the printer kept, not ecfd's item).
    assert e.printed("CAFE TORRADO") == 0 and e.printed("OTHER-1") == 1


def test_a_receipt_cancelled_by_another_program_is_not_printed_and_theirs_left_alone(
        emulator, service, tmp_path):
    # ecfd killed between two items; another program cancels that receipt
    # and starts a sale of its own, which ecfd must not cancel.
    e = emulator("fiskal32", extra=["--fault", "01:delay:3"])
    s = service([], extra=config(str(tmp_path), e.path))
    doc = sale("fiskal32", "mid-1")
    doc["items"].append(dict(doc["items"][0]))
    r = s.receipt("p1", "mid-1", doc, headers={"Prefer": "respond-async"})
    assert r.status == 202
    wait_for(lambda: sum(f.get("name") == "VendaItem" for f in e.frames()) >= 1, timeout=30)
    s.kill()
    time.sleep(3.5)  # the item in flight is carried out
    e.command("clear 01")
    other_program(e, ['CancelaVenda ""', other_item("OTHER-OPEN", 100)])
    s.start()
    final = s.until_final("p1", "mid-1", doc)
    assert final.body["state"] == "not-printed", final.body
    assert final.body.get("cancelled") is False
    # The other program's sale is still open on the printer, untouched: it
    # closes it itself.
    s.kill()
    other_program(e, ['Pagamento "DINHEIRO" "200"', 'FinalizaVenda "0" ""'])
    assert e.printed("OTHER-OPEN") == 1 and e.printed("CAFE TORRADO") == 0


def test_the_wrong_printer_on_the_line_prints_nothing_until_a_person_accepts_it(
        emulator, service, tmp_path):
    tmp = str(tmp_path)
    link = os.path.join(tmp, "ttyECF")
    doc = sale("fiskal32", "wp-1")
    a = emulator("fiskal32", name="a", extra=["--serial", "SN-A", "--link", link])
    s = service([], extra=config(tmp, link))
    assert s.receipt("p1", "wp-0", sale("fiskal32", "wp-0")).status == 200
    a.command("fault 24:delay:0.3")
    lose_the_closing(a, s, "wp-1", doc)
    a.stop()
    # Printer B, with its own sales, on the same link.
    b = emulator("fiskal32", name="b", extra=["--serial", "SN-B", "--link", link])
    s.start()
    final = s.until_final("p1", "wp-1", doc)
    assert final.body["state"] == "attention", final.body
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["state"] == "wrong-printer", p.body
    assert "SN-B" in p.body["reason"]
    refused = s.receipt("p1", "wp-2", sale("fiskal32", "wp-2"))
    assert refused.status == 503 and refused.body["type"].endswith(":wrong-printer")
    assert b.printed("K:wp-2") == 0
    # A person accepts printer B: it prints.
    body = {"by": "tecnico", "note": "printer replaced"}
    no_token = s.request("POST", "/printers/p1/accept", "/printers/{id}/accept", body=body)
    assert no_token.status in (401, 403)
    ok = s.request("POST", "/printers/p1/accept", "/printers/{id}/accept", body=body,
                   headers={"Authorization": "Bearer " + TOKEN})
    assert ok.status == 200, ok.body
    assert ok.body["identity"] == "SN-B"
    assert s.receipt("p1", "wp-3", sale("fiskal32", "wp-3")).status == 200
    assert b.printed("K:wp-3") == 1
    db = sqlite3.connect(s.journal)
    kinds = [k for (k,) in db.execute("SELECT kind FROM events WHERE printer='p1'")]
    assert "printer-accepted" in kinds


def test_documents_made_outside_the_service_are_recorded(emulator, service, tmp_path):
    e = emulator("fiskal32")
    s = service([], extra=config(str(tmp_path), e.path))
    assert s.receipt("p1", "out-0", sale("fiskal32", "out-0")).status == 200
    s.kill()
    other_program(e, other_sale(500, "KEYPAD-1") + ['IniciaXZ "X"', 'FinalizaXZ ""'])
    s.start()
    assert s.receipt("p1", "out-1", sale("fiskal32", "out-1")).status == 200
    db = sqlite3.connect(s.journal)
    rows = list(db.execute("SELECT detail FROM events WHERE kind='outside-document'"))
    assert len(rows) == 1, rows
    detail = json.loads(rows[0][0])
    assert detail["after"]["receiptCounter"] - detail["before"]["receiptCounter"] == 2
    assert detail["after"]["grandTotal"] - detail["before"]["grandTotal"] == 500
    metrics = s.request("GET", "/metrics", "/metrics", validate=False).body
    text = metrics.decode() if isinstance(metrics, bytes) else str(metrics)
    assert 'ecfd_events_total{printer="p1",kind="outside-document"} 1' in text
    # The service's own receipts are never counted as outside.
    assert s.receipt("p1", "out-2", sale("fiskal32", "out-2")).status == 200
    assert len(list(db.execute("SELECT 1 FROM events WHERE kind='outside-document'"))) == 1


@pytest.mark.parametrize("how", ["deleted", "emptied"])
def test_a_journal_lost_under_the_service_stops_receipts_and_needs_a_person(
        emulator, service, tmp_path, how):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    assert s.receipt("p1", "j-1", sale("fiskal32", "j-1")).status == 200
    if how == "deleted":
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(s.journal + suffix):
                os.unlink(s.journal + suffix)
    else:
        open(s.journal, "w").close()
    again = s.receipt("p1", "j-1", sale("fiskal32", "j-1"))
    assert again.status == 503 and again.body["type"].endswith(":journal-lost"), again.body
    assert s.receipt("p1", "j-2", sale("fiskal32", "j-2")).status == 503
    assert e.printed("K:j-1") == 1 and e.printed("K:j-2") == 0
    s.kill()
    # A restart on what is left is refused, with the reason.
    s.start(wait=False)
    assert s.proc.wait(20) != 0
    with open(os.path.join(str(tmp_path), "ecfd.log"), encoding="utf-8") as f:
        log = f.read()
    assert "ecfd journal adopt" in log
    # A person adopts the journal: the service starts on it.
    r = subprocess.run([ECFD, "journal", "adopt", "--journal", s.journal, "--by", "tecnico",
                        "--note", "disk replaced"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    s.start()
    assert s.receipt("p1", "j-3", sale("fiskal32", "j-3")).status == 200


def test_the_services_own_documents_are_never_taken_for_outside_ones(emulator, service,
                                                                      tmp_path):
    e = emulator("fiskal32")
    s = service([], extra=config(str(tmp_path), e.path))
    assert s.receipt("p1", "own-0", sale("fiskal32", "own-0")).status == 200
    # The service's own reading, text and a refused sale, then a restart.
    assert s.request("POST", "/printers/p1/x-reading", "/printers/{id}/x-reading",
                     body={}).status == 200
    assert s.request("POST", "/printers/p1/text", "/printers/{id}/text",
                     body={"lines": ["HELLO"]}).status == 200
    bad = sale("fiskal32", "own-1")
    bad["items"][0]["taxRate"] = "99"
    assert s.receipt("p1", "own-1", bad).status == 422
    s.kill()
    s.start()
    assert s.receipt("p1", "own-2", sale("fiskal32", "own-2")).status == 200
    db = sqlite3.connect(s.journal)
    assert list(db.execute("SELECT note FROM events WHERE kind='outside-document'")) == []
