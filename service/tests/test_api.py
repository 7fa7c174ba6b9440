"""ecfd's endpoints against emulated printers: each one's main path and its
errors. Every answer is checked against openapi.yaml (conftest)."""

import json
import os
import stat
import subprocess
import threading
import time

import pytest

from conftest import ECFD, sale


def test_printers_list_and_one(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    r = s.request("GET", "/printers", "/printers")
    assert r.status == 200
    assert [p["id"] for p in r.body["printers"]] == ["p1"]
    r = s.request("GET", "/printers/p1", "/printers/{id}")
    assert r.status == 200
    assert r.body["state"] == "ready"
    assert r.body["documentOpen"] is False
    assert r.body["lastStatus"]["ok"] is True
    for path, status in [("/printers/nope", 404), ("/printers/a%2Fb", 404)]:
        r = s.request("GET", path, "/printers/{id}")
        assert r.status == status


def test_receipt_printed_once_replayed_and_conflicting(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "first")
    r = s.receipt("p1", "first", doc)
    assert r.status == 200, r.body
    assert r.body["state"] == "printed"
    assert r.body["total"] == "8.90" and r.body["change"] == "11.10"
    again = s.receipt("p1", "first", doc)
    assert (again.status, again.body) == (r.status, r.body)
    other = s.receipt("p1", "first", sale("fiskal32", "first", price="9.00"))
    assert other.status == 422
    assert other.body["type"] == "urn:ecfd:problem:conflict"
    assert other.body["state"] == "printed"
    assert other.body["receiptNumber"] == r.body["receiptNumber"]
    assert e.printed("K:first") == 1


BAD_REQUESTS = [
    # name, headers, raw body, status, problem type
    ("no key", {"Content-Type": "application/json"}, None, 400, "missing-key"),
    ("bad key", {"Idempotency-Key": "a b", "Content-Type": "application/json"}, None, 400,
     "invalid-request"),
    ("not json", {"Idempotency-Key": "k", "Content-Type": "application/json"}, b"{", 400,
     "invalid-request"),
    ("wrong type", {"Idempotency-Key": "k", "Content-Type": "text/plain"}, None, 415,
     "unsupported-media-type"),
    ("too deep", {"Idempotency-Key": "k", "Content-Type": "application/json"},
     b"[" * 40 + b"]" * 40, 400, "invalid-request"),
    ("too large", {"Idempotency-Key": "k", "Content-Type": "application/json"},
     b'{"message": "' + b"x" * 300000 + b'"}', 413, "too-large"),
]


def test_receipt_bad_requests_reach_no_printer(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    before = len(e.frames())
    good = json.dumps(sale("fiskal32", "x")).encode()
    for name, headers, raw, status, kind in BAD_REQUESTS:
        r = s.request("POST", "/printers/p1/receipts", "/printers/{id}/receipts",
                      raw=raw if raw is not None else good, headers=headers)
        assert r.status == status, name
        assert r.body["type"] == "urn:ecfd:problem:" + kind, name
    # A document with several problems: every one listed.
    doc = sale("fiskal32", "x")
    doc["items"][0]["unitPrice"] = "8,90"
    doc["payments"][0]["code"] = "01"  # fiskal32 payments have no code
    r = s.receipt("p1", "bad-doc", doc)
    assert r.status == 400
    assert r.body["type"] == "urn:ecfd:problem:invalid-document"
    assert r.body["state"] == "not-printed"
    pointers = {p["pointer"] for p in r.body["problems"]}
    assert {"/items/0/unitPrice", "/payments/0/code"} <= pointers
    r = s.receipt("nope", "k", sale("fiskal32", "x"))
    assert r.status == 404
    # Nothing of it reached the printer.
    assert len(e.frames()) == before


def test_bodies_without_a_length_are_refused_unread(emulator, service):
    # The body size limit holds a body to its Content-Length; a chunked one,
    # or one without a length, would be read for as long as the client
    # sends. Both are refused at once, with nothing read or printed: the
    # chunked one 411, the one without a length as an empty body (HTTP/1.1),
    # which a receipt cannot be: 400.
    import socket
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    before = len(e.frames())
    heads = {
        "chunked": (b"Transfer-Encoding: chunked\r\n", b"HTTP/1.1 411"),
        "no length": (b"", b"HTTP/1.1 400"),
    }
    for name, (extra, status) in heads.items():
        with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
            c.sendall(b"POST /printers/p1/receipts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Idempotency-Key: nolen\r\nContent-Type: application/json\r\n"
                      + extra + b"\r\n")
            if name == "chunked":
                c.sendall(b"100000\r\n" + b"x" * 65536)  # and never the rest
            start = time.time()
            reply = b""
            while b"}" not in reply and time.time() - start < 5:
                got = c.recv(4096)
                if not got:
                    break
                reply += got
            assert reply.startswith(status), (name, reply[:80])
            assert b"urn:ecfd:problem:invalid-request" in reply, name
            assert time.time() - start < 5, name  # not the 10 s read time-out
    assert len(e.frames()) == before
    r = s.receipt("p1", "after", sale("fiskal32", "after"))
    assert r.status == 200, r.body


def test_async_receipt_and_task(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    r = s.receipt("p1", "async-1", sale("fiskal32", "async-1"),
                  headers={"Prefer": "respond-async"})
    assert r.status == 202
    task = r.body["task"]
    assert r.header("Location") == "/tasks/" + task
    for _ in range(400):
        t = s.request("GET", "/tasks/" + task, "/tasks/{id}")
        assert t.status == 200
        if t.body["state"] != "pending":
            break
        time.sleep(0.05)
    assert t.body["state"] == "printed"
    assert t.body["status"] == 200
    assert t.body["result"]["key"] == "async-1"
    assert s.request("GET", "/tasks/unknown", "/tasks/{id}").status == 404
    assert e.printed("K:async-1") == 1


def test_operations(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    ok = [("x-reading", {"operator": "CAIXA01"}), ("drawer", {}),
          ("text", {"lines": ["LINHA UM", "LINHA DOIS"]}),
          ("tax-rate", {"number": "05", "value": "1200"}),
          ("header", {"lines": ["MERCADO EXEMPLO"], "store": "0001"}),
          ("fiscal-memory", {"from": "010126", "to": "311226", "by": "dates"})]
    for op, body in ok:
        r = s.request("POST", "/printers/p1/" + op, "/printers/{id}/" + op, body=body)
        assert r.status == 200, (op, r.body)
        assert r.body["calls"] and all(c["ok"] for c in r.body["calls"]), op
    r = s.request("GET", "/printers/p1/registers/03", "/printers/{id}/registers/{number}")
    assert r.status == 200 and int(r.body["value"]) >= 1
    r = s.request("GET", "/printers/p1/registers/3;", "/printers/{id}/registers/{number}")
    assert r.status == 404
    bad = [("text", {"lines": []}),
           ("tax-rate", {"number": "5", "value": "12%"}), ("clock", {"date": "31"}),
           ("text", {"lines": ["\x1bf01"]}),
           ("fiscal-memory", {"from": "010126", "to": "311226", "capture": True})]
    for op, body in bad:
        r = s.request("POST", "/printers/p1/" + op, "/printers/{id}/" + op, body=body)
        assert r.status == 400, (op, r.body)
    # A refusal of the printer: a Z while a receipt... here a cancel with
    # nothing to cancel after a non-fiscal document.
    r = s.request("POST", "/printers/p1/cancel-last", "/printers/{id}/cancel-last", body={})
    assert r.status in (200, 422), r.body
    r = s.request("POST", "/printers/nope/drawer", "/printers/{id}/drawer", body={})
    assert r.status == 404


def test_ecfif32_receipt_and_fiscal_memory_capture(emulator, service):
    e = emulator("ecfif32")
    s = service(["c1=ecfif32:" + e.path])
    r = s.receipt("c1", "if-1", sale("ecfif32", "if-1"))
    assert r.status == 200, r.body
    assert e.printed("K:if-1") == 1
    r = s.request("POST", "/printers/c1/fiscal-memory", "/printers/{id}/fiscal-memory",
                  body={"from": "010126", "to": "311226", "capture": True})
    assert r.status == 200, r.body
    assert "MEMORIA FISCAL" in r.body["report"]


def test_calls_need_the_token(emulator, service, tmp_path):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    call = {"export": "StatusImpressora", "args": []}
    r = s.request("POST", "/printers/p1/calls", "/printers/{id}/calls", body=call)
    assert r.status == 403
    s.stop()
    token = "t0k3n-" + "x" * 26
    tf = tmp_path / "token"
    tf.write_text(token + "\n")
    os.chmod(tf, 0o600)
    s2 = service(["p1=fiskal32:" + e.path], extra=["--token-file", str(tf)])
    for auth, status in [(None, 401), ("Bearer wrong", 401), ("Bearer " + token, 200)]:
        h = {"Authorization": auth} if auth else {}
        r = s2.request("POST", "/printers/p1/calls", "/printers/{id}/calls", body=call, headers=h)
        assert r.status == status, auth
    assert r.body["export"] == "StatusImpressora" and r.body["ok"] is True
    h = {"Authorization": "Bearer " + token}
    r = s2.request("POST", "/printers/p1/calls", "/printers/{id}/calls",
                   body={"export": "NoSuchExport", "args": []}, headers=h)
    assert r.status == 400
    r = s2.request("POST", "/printers/p1/calls", "/printers/{id}/calls",
                   body={"export": "VendaItem", "args": ["1"]}, headers=h)
    assert r.status == 400


@pytest.mark.parametrize("args,message", [
    (["--listen", "0.0.0.0:18999"], "needs a token"),
    (["--printer", "p1=epson:/dev/null"], "neither fiskal32 nor ecfif32"),
    (["--listen", "nohost:99999"], "HOST:PORT"),
])
def test_refused_command_lines(tmp_path, args, message):
    r = subprocess.run([ECFD, "--journal", str(tmp_path / "j.db"), *args], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode != 0
    assert message in r.stderr


def test_token_file_readable_by_others_is_refused(tmp_path):
    tf = tmp_path / "token"
    tf.write_text("x" * 32)
    os.chmod(tf, 0o644)
    r = subprocess.run([ECFD, "--journal", str(tmp_path / "j.db"), "--token-file", str(tf)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "readable by others" in r.stderr


def test_version():
    r = subprocess.run([ECFD, "--version"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("ecfd ")


def test_journal_endpoint_and_export(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    for k in ["j-1", "=cmd|'/C;calc'!A0"]:
        assert s.receipt("p1", k, sale("fiskal32", "J" + str(len(k)))).status == 200
    r = s.request("GET", "/journal?limit=10", "/journal")
    assert r.status == 200
    assert [x["key"] for x in r.body["receipts"]][::-1][:2] == ["j-1", "=cmd|'/C;calc'!A0"]
    assert all(x["state"] == "printed" for x in r.body["receipts"])
    out = subprocess.run([ECFD, "journal", "export", "--format", "json", "--journal", s.journal],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    rows = json.loads(out.stdout)
    assert {x["key"] for x in rows} == {"j-1", "=cmd|'/C;calc'!A0"}
    out = subprocess.run([ECFD, "journal", "export", "--journal", s.journal], capture_output=True,
                         text=True, timeout=30)
    lines = out.stdout.splitlines()
    assert lines[0].startswith("created,updated,printer,key,state")
    assert len(lines) == 3
    out = subprocess.run([ECFD, "journal", "list", "--journal", s.journal], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0 and "j-1" in out.stdout and "printed" in out.stdout
    out2 = subprocess.run([ECFD, "journal", "--journal", str(s.journal) + ".missing"],
                          capture_output=True, text=True, timeout=30)
    assert out2.returncode == 1
    # A key that a spreadsheet would take for a formula is exported as text.
    assert any(",\"'=cmd|'/C;calc'!A0\"," in l or ",'=cmd|'/C;calc'!A0," in l for l in lines)


def test_emulate_starts_a_printer_with_its_memory(tmp_path):
    from conftest import Ecfd
    s = Ecfd(str(tmp_path), ["caixa1=fiskal32:emulated"], extra=["--emulate"])
    s.start()
    try:
        r = s.receipt("caixa1", "emu-1", sale("fiskal32", "emu-1"))
        assert r.status == 200, r.body
        first = r.body["receiptNumber"]
    finally:
        s.stop()
    paper = (tmp_path / "emulator-caixa1.paper.txt").read_text(errors="replace")
    assert "K:emu-1" in paper
    # Started again: the same printer's memory, the counter goes on.
    s = Ecfd(str(tmp_path), ["caixa1=fiskal32:emulated"], extra=["--emulate"])
    s.start()
    try:
        r = s.receipt("caixa1", "emu-2", sale("fiskal32", "emu-2"))
        assert r.status == 200 and r.body["receiptNumber"] == first + 1
    finally:
        s.stop()


def test_keys_are_compared_byte_for_byte(emulator, service):
    # The HTTP library decodes %XX in header values: a key written with a
    # %XX and its decoded twin are two keys, each its own receipt.
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "raw-key")
    first = {}
    for key in ["order-%41", "order-A", "k%2520", "k%20", "k%25"]:
        r = s.receipt("p1", key, doc)
        assert r.status == 200, (key, r.body)
        assert r.body["key"] == key and r.body["state"] == "printed", key
        first[key] = r.body
    assert e.printed("K:raw-key") == len(first)
    # Sent again: the journal's answer for that very key, nothing printed.
    for key in ["order-%41", "k%20"]:
        again = s.receipt("p1", key, doc)
        assert (again.status, again.body) == (200, first[key]), key
    assert e.printed("K:raw-key") == len(first)
    keys = {x["key"] for x in s.request("GET", "/journal", "/journal").body["receipts"]}
    assert keys == set(first)


def test_a_used_key_is_compared_by_value_and_a_conflict_names_its_receipt(emulator, service):
    # The delay on the item keeps a receipt in flight long enough to be
    # asked about.
    e = emulator("fiskal32", extra=["--fault", "04:delay:1"])
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "val-1")
    r = s.receipt("p1", "val-1", doc, headers={"Prefer": "respond-async"})
    assert r.status == 202
    task = r.body["task"]
    # While it runs: the same document is told its task; another document
    # is a conflict naming the running receipt.
    same = s.receipt("p1", "val-1", doc, headers={"Prefer": "respond-async"})
    assert (same.status, same.body["task"]) == (202, task)
    other = s.receipt("p1", "val-1", sale("fiskal32", "val-1", price="9.00"))
    assert other.status == 422, other.body
    assert (other.body["state"], other.body["task"]) == ("pending", task)
    printed = s.until_final("p1", "val-1", doc)
    assert printed.status == 200
    # The same sale written otherwise is the same document.
    written = json.loads(json.dumps(doc))
    written["items"][0].update(quantity=1, unitPrice=8.9)
    del written["items"][0]["unit"]
    written["payments"][0]["amount"] = "20"
    again = s.receipt("p1", "val-1", written)
    assert (again.status, again.body) == (200, printed.body)
    # A conflict names the key's receipt, printed with its number or not.
    e.command("fault paper-out")
    refused = s.receipt("p1", "val-2", sale("fiskal32", "val-2"))
    assert (refused.status, refused.body["state"]) == (503, "not-printed"), refused.body
    e.command("clear paper-out")
    cases = [("val-1", "printed", printed.body["receiptNumber"]), ("val-2", "not-printed", None)]
    for key, state, number in cases:
        c = s.receipt("p1", key, sale("fiskal32", key, price="1.00"))
        assert c.status == 422, (key, c.body)
        assert c.body["type"] == "urn:ecfd:problem:conflict", key
        assert (c.body["key"], c.body["state"]) == (key, state), key
        assert c.body.get("receiptNumber") == number, key
    assert e.printed("K:val-1") == 1 and e.printed("K:val-2") == 0


def test_an_answer_says_whether_it_is_final_for_its_key(emulator, service, tmp_path):
    # Final: recorded in the journal, the same key always gets it again.
    # Refusals recorded nowhere say "final": false; the key stays free.
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path, "gone=fiskal32:" + str(tmp_path / "no-such-port")])
    bad = sale("fiskal32", "fin-bad")
    bad["items"][0]["unitPrice"] = "8,90"
    e.command("fault paper-out")
    cases = [
        # printer, key, document, status, final
        ("gone", "fin-1", sale("fiskal32", "fin-1"), 503, False),
        ("p1", "fin-2", bad, 400, False),
        ("p1", "fin-3", sale("fiskal32", "fin-3"), 503, True),
    ]
    for printer, key, doc, status, final in cases:
        for _ in range(2):
            r = s.receipt(printer, key, doc)
            assert (r.status, r.body["state"]) == (status, "not-printed"), (key, r.body)
            assert r.body.get("final", True) is final, (key, r.body)
    rows = {x["key"] for x in s.request("GET", "/journal", "/journal").body["receipts"]}
    assert rows == {"fin-3"}
    # The task of a receipt refused before it was recorded says so too.
    r = s.receipt("gone", "fin-4", sale("fiskal32", "fin-4"), headers={"Prefer": "respond-async"})
    assert r.status == 202
    for _ in range(200):
        t = s.request("GET", "/tasks/" + r.body["task"], "/tasks/{id}")
        if t.body["state"] != "pending":
            break
        time.sleep(0.05)
    assert (t.body["state"], t.body["final"], t.body["result"]["final"]) == \
        ("not-printed", False, False), t.body
    # Once the paper is back the free key prints; the recorded one does not.
    e.command("clear paper-out")
    r = s.receipt("p1", "fin-2", sale("fiskal32", "fin-2"))
    assert (r.status, r.body["state"]) == (200, "printed")
    r = s.receipt("p1", "fin-3", sale("fiskal32", "fin-3"))
    assert (r.status, r.body["state"]) == (503, "not-printed")
    assert e.printed("K:fin-2") == 1 and e.printed("K:fin-3") == 0


def receipts_on_paper(e):
    return [d for d in e.paper_text().split("=" * 48) if "FIM DO CUPOM FISCAL" in d]


def test_a_message_stays_on_its_own_receipt(emulator, service, tmp_path):
    # The printer keeps the last promotional message: a receipt without one
    # must not print the one before it; a configured footer stands in.
    e = emulator("fiskal32")
    e2 = emulator("fiskal32", name="p2")
    cfg = tmp_path / "ecfd.conf"
    cfg.write_text(json.dumps({"printers": [
        {"id": "p1", "model": "fiskal32", "port": e.path},
        {"id": "p2", "model": "fiskal32", "port": e2.path, "footer": "VOLTE SEMPRE"}]}))
    s = service([], extra=["--config", str(cfg)])
    cases = [
        # printer, key, message (None: left out), what its receipt carries
        ("p1", "m-1", "MARK-1", "MARK-1"),
        ("p1", "m-2", None, None),
        ("p1", "m-3", "", None),
        ("p2", "m-4", "MARK-2", "MARK-2"),
        ("p2", "m-5", None, "VOLTE SEMPRE"),
    ]
    for printer, key, message, carried in cases:
        doc = sale("fiskal32", key)
        doc["items"][0]["description"] = "ITEM " + key
        if message is None:
            del doc["message"]
        else:
            doc["message"] = message
        r = s.receipt(printer, key, doc)
        assert r.status == 200, (key, r.body)
        paper = receipts_on_paper(e if printer == "p1" else e2)
        last = paper[-1]
        assert "ITEM " + key in last, key
        for mark in ("MARK-1", "MARK-2", "VOLTE SEMPRE"):
            assert (mark in last) == (mark == carried), (key, mark, last)
    # A footer the printer cannot print is refused at start.
    cfg.write_text(json.dumps({"printers": [
        {"id": "p1", "model": "fiskal32", "port": e.path, "footer": "x" * 193}]}))
    r = subprocess.run([ECFD, "--config", str(cfg), "--journal", str(tmp_path / "j2.db")],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode != 0 and "footer" in r.stderr, r.stderr


def wait_until(pred, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting")


def token_file(tmp_path):
    token = "t0k3n-" + "x" * 26
    tf = tmp_path / "token"
    tf.write_text(token + "\n")
    os.chmod(tf, 0o600)
    return token, str(tf)


LEFT_OPEN = [
    # model, operation, body, the command delayed (the paper runs out while it
    # is answered), the command that ends the document
    ("fiskal32", "text", {"lines": ["UM", "DOIS", "TRES"]}, "06", "FimCupomNFiscal"),
    ("ecfif32", "text", {"lines": ["UM", "DOIS", "TRES"]}, "06", "FechaCupom"),
    ("fiskal32", "x-reading", {"operator": "OP1"}, "11", "FinalizaXZ"),
]


@pytest.mark.parametrize("model,op,body,code,ends", LEFT_OPEN)
def test_a_document_left_open_by_paper_out_is_closed_before_the_next(emulator, service, model,
                                                                     op, body, code, ends):
    # Paper out after the document opened: the rest is refused, the
    # document stays open (its end refused too), and receipts used to be
    # refused 409 (status 0x42) for good. The service closes it once the
    # printer takes it, before the next document.
    e = emulator(model, extra=["--fault", code + ":delay:0.5"])
    s = service(["p1=%s:%s" % (model, e.path)])
    done = {}
    t = threading.Thread(target=lambda: done.update(
        r=s.request("POST", "/printers/p1/" + op, "/printers/{id}/" + op, body=body)))
    t.start()
    wait_until(lambda: any(f.get("code") == code for f in e.frames()))
    e.command("fault paper-out")
    t.join(60)
    r = done["r"]
    assert r.status == 503 and r.body["type"] == "urn:ecfd:problem:paper-out", r.body
    assert r.body["document"] == {"open": True, "closed": False}, r.body
    # Out of paper still: nothing is printed, nothing recorded.
    k = s.receipt("p1", "after-1", sale(model, "after-1"))
    assert k.status == 503 and k.body["type"] == "urn:ecfd:problem:paper-out", k.body
    assert k.body["final"] is False
    e.command("clear paper-out")
    k = s.receipt("p1", "after-1", sale(model, "after-1"))
    assert k.status == 200, k.body
    assert e.printed("K:after-1") == 1
    names = [f.get("name") for f in e.frames()]
    first_item = names.index("VendaItem")
    assert ends in names[:first_item], names
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["state"] == "ready" and p.body["documentOpen"] is False


def test_a_refused_line_closes_the_document_at_once(emulator, service):
    # A line answered with a refusal though the printer printed it (a
    # garbled reply): the document is open and closed by the same request.
    e = emulator("fiskal32", extra=["--fault", "06:status:0x48"])
    s = service(["p1=fiskal32:" + e.path])
    r = s.request("POST", "/printers/p1/text", "/printers/{id}/text",
                  body={"lines": ["UM", "DOIS"]})
    assert r.status == 422 and r.body["step"] == "line 1", r.body
    assert r.body["document"] == {"open": False, "closed": True}, r.body
    sent = [f.get("name") for f in e.frames() if f.get("name") != "LeRegistradores"]
    assert sent[-2:] == ["ImprimeLinhaNFiscal", "FimCupomNFiscal"], sent
    k = s.receipt("p1", "after-2", sale("fiskal32", "after-2"))
    assert k.status == 200, k.body


def test_a_document_the_service_did_not_open_is_left_for_a_person(emulator, service, tmp_path):
    # Another program's non-fiscal document: never touched, the receipt
    # refused 409 naming it with nothing sent, the printer shown as
    # needing a person; once a person closes it, the same key prints.
    e = emulator("fiskal32")
    token, tf = token_file(tmp_path)
    s = service(["p1=fiskal32:" + e.path], extra=["--token-file", tf])
    auth = {"Authorization": "Bearer " + token}
    r = s.request("POST", "/printers/p1/calls", "/printers/{id}/calls",
                  body={"export": "IniciaCupomNFiscal", "args": []}, headers=auth)
    assert r.status == 200 and r.body["ok"], r.body
    before = len(e.frames())
    k = s.receipt("p1", "foreign-1", sale("fiskal32", "foreign-1"))
    assert k.status == 409 and k.body["type"] == "urn:ecfd:problem:document-open", k.body
    assert k.body["openDocument"] == "non-fiscal" and k.body["final"] is False, k.body
    sent = {f.get("name") for f in e.frames()[before:]}
    assert sent <= {"LeRegistradores", "StatusImpressora"}, sent
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["state"] == "attention" and "non-fiscal" in p.body["reason"], p.body
    r = s.request("POST", "/printers/p1/calls", "/printers/{id}/calls",
                  body={"export": "FimCupomNFiscal", "args": []}, headers=auth)
    assert r.status == 200 and r.body["ok"], r.body
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["state"] == "ready", p.body
    k = s.receipt("p1", "foreign-1", sale("fiskal32", "foreign-1"))
    assert k.status == 200, k.body
    assert e.printed("K:foreign-1") == 1


def leave_for_a_person(journal, keys, printer="p1"):
    """Receipts left in attention, as settling records one that the
    registers cannot tell (written while ecfd is stopped)."""
    import sqlite3
    db = sqlite3.connect(journal)
    now = int(time.time() * 1000)
    read = json.dumps({"before": {"grandTotal": 1000, "receiptCounter": 21},
                       "after": {"grandTotal": 2890, "receiptCounter": 23}})
    for key in keys:
        answer = {"type": "urn:ecfd:problem:attention", "title": "The receipt needs a person",
                  "status": 500, "key": key, "task": "task-" + key, "printer": printer,
                  "state": "attention"}
        db.execute(
            "INSERT INTO receipts (key, task, printer, hash, state, total_cents, registers,"
            " settled_from, status, response, outcome, created, updated)"
            " VALUES (?, ?, ?, 'v2:x', 'attention', 890, ?, ?, 500, ?, ?, ?, ?)",
            (key, "task-" + key, printer, json.dumps({"change": 1110}), read, json.dumps(answer),
             "the registers cannot tell whether it printed", now, now))
    db.commit()
    db.close()


def test_a_receipt_in_attention_is_resolved_by_a_person_on_the_record(emulator, service,
                                                                       tmp_path):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    keys = ["att-1", "att/2%41", "att-3"]
    body = {"state": "printed", "by": "ana", "note": "receipt 23 is on the roll",
            "receiptNumber": 23}
    path = "/receipts/%s/resolve"
    template = "/receipts/{key}/resolve"
    # Without a token configured nobody resolves over HTTP, loopback or not.
    r = s.request("POST", path % "att-1", template, body=body)
    assert r.status == 403, r.body
    s.stop()
    leave_for_a_person(s.journal, keys)
    token, tf = token_file(tmp_path)
    s = service(["p1=fiskal32:" + e.path], extra=["--token-file", tf])
    auth = {"Authorization": "Bearer " + token}
    # A restart keeps the printer waiting for a person.
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["state"] == "attention", p.body
    r = s.request("POST", path % "att-1", template, body=body)
    assert r.status == 401, r.body
    for bad in ({"state": "printed", "by": "ana"}, {"state": "maybe", "by": "a", "note": "n"},
                {"state": "not-printed", "by": "a", "note": "n", "receiptNumber": 1}):
        r = s.request("POST", path % "att-1", template, body=bad, headers=auth)
        assert r.status == 400, (bad, r.body)
    r = s.request("POST", path % "att-1", template, body=body, headers=auth)
    assert r.status == 200, r.body
    assert r.body["state"] == "printed" and r.body["resolved"]["by"] == "ana"
    assert r.body["result"]["receiptNumber"] == 23 and r.body["result"]["change"] == "11.10"
    r = s.request("POST", path % "att-1", template, body=body, headers=auth)
    assert r.status == 409 and r.body["type"] == "urn:ecfd:problem:wrong-state", r.body
    t = s.request("GET", "/tasks/task-att-1", "/tasks/{id}")
    assert (t.body["state"], t.body["status"]) == ("printed", 200), t.body
    assert t.body["result"]["receiptNumber"] == 23
    # A key with '/' and '%' in it, percent-encoded in the path.
    r = s.request("POST", path % "att%2F2%2541", template, headers=auth,
                  body={"state": "not-printed", "by": "ana", "note": "nothing on the roll"})
    assert r.status == 200 and r.body["key"] == "att/2%41", r.body
    assert r.body["status"] == 503 and r.body["result"]["state"] == "not-printed"
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["state"] == "attention", p.body
    # The last one from the command line, beside the running service.
    out = subprocess.run([ECFD, "journal", "resolve", "att-3", "not-printed", "--by", "bruno",
                          "--note", "the roll shows it cancelled", "--journal", s.journal],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["state"] == "ready", p.body
    t = s.request("GET", "/tasks/task-att-3", "/tasks/{id}")
    assert (t.body["state"], t.body["status"]) == ("not-printed", 503), t.body
    out = subprocess.run([ECFD, "journal", "resolve", "att-3", "printed", "--by", "bruno",
                          "--note", "again", "--journal", s.journal],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 1 and "not waiting for a person" in out.stderr, out.stderr
    ev = s.request("GET", "/journal/events?kind=resolved", "/journal/events").body["events"]
    assert sorted((x["key"], x["by"]) for x in ev) == [
        ("att-1", "ana"), ("att-3", "bruno"), ("att/2%41", "ana")]
    assert all(x["detail"]["read"]["after"]["receiptCounter"] == 23 for x in ev)
    # Nothing was printed for any of them.
    assert "VendaItem" not in [f.get("name") for f in e.frames()]


def test_optional_bodies_wrong_methods_and_refused_origins(emulator, service):
    """A POST whose body is optional is served without one (no
    Content-Length: an empty body); a path's other method is 405 with
    Allow; the refusal of an origin names it."""
    import http.client
    import socket
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    for op in ("drawer", "x-reading"):
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
            before = len(e.frames())
            c.sendall(b"POST /printers/p1/" + op.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Connection: close\r\n\r\n")
            reply = b""
            while True:
                got = c.recv(65536)
                if not got:
                    break
                reply += got
        assert reply.startswith(b"HTTP/1.1 200"), (op, reply[:200])
        assert len(e.frames()) > before, op
    # (method, path, the methods it takes)
    for method, path, allow in [("GET", "/printers/p1/x-reading", "POST"),
                                ("GET", "/printers/p1/receipts", "POST"),
                                ("POST", "/journal", "GET"),
                                ("POST", "/printers/p1", "GET")]:
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        conn.request(method, path, body=b"{}" if method == "POST" else None,
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        body = r.read()
        conn.close()
        assert r.status == 405, (method, path, r.status, body)
        assert r.getheader("Allow") == allow + ", OPTIONS", (method, path)
        assert json.loads(body)["type"] == "urn:ecfd:problem:invalid-request"
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
    conn.request("GET", "/printers/p1/x-reading-and-more")
    assert conn.getresponse().status == 404
    conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
    conn.request("GET", "/printers", headers={"Origin": "https://evil.example"})
    r = conn.getresponse()
    problem = json.loads(r.read())
    conn.close()
    assert r.status == 403 and "https://evil.example" in problem["title"], problem


def test_every_cancellation_is_on_the_record(emulator, service):
    # cancel-last used to leave the journal saying "printed": the export
    # counted a cancelled sale. Now the receipt cancelled is recorded as
    # such, by its key too while it is the printer's last document.
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    for key in ("c-1", "c-2", "c-3", "c-4"):
        assert s.receipt("p1", key, sale("fiskal32", key)).status == 200
    # c-3 is not the printer's last document: refused, nothing sent.
    before = len(e.frames())
    r = s.request("POST", "/receipts/c-3/cancel", "/receipts/{key}/cancel", body={})
    assert r.status == 409 and r.body["type"] == "urn:ecfd:problem:wrong-state", r.body
    assert "last document" in r.body["detail"]
    assert {f.get("name") for f in e.frames()[before:]} <= {"LeRegistradores"}
    # c-4 is: cancelled by its key, with who and why.
    r = s.request("POST", "/receipts/c-4/cancel", "/receipts/{key}/cancel",
                  body={"operator": "OP1", "by": "gerente", "note": "wrong customer"})
    assert r.status == 200 and r.body["state"] == "cancelled", r.body
    assert r.body["cancellation"]["by"] == "gerente"
    again = s.receipt("p1", "c-4", sale("fiskal32", "c-4"))
    assert (again.status, again.body) == (200, r.body)
    # A new sale, then cancel-last: its row is cancelled too.
    assert s.receipt("p1", "c-5", sale("fiskal32", "c-5")).status == 200
    r = s.request("POST", "/printers/p1/cancel-last", "/printers/{id}/cancel-last",
                  body={"operator": "OP1"})
    assert r.status == 200 and r.body["cancelled"]["key"] == "c-5", r.body
    assert e.paper_text().count("COO DO CUPOM CANCELADO") == 2
    out = subprocess.run([ECFD, "journal", "export", "--format", "json", "--journal", s.journal],
                         capture_output=True, text=True, timeout=30)
    states = {x["key"]: x["state"] for x in json.loads(out.stdout)}
    assert states == {"c-1": "printed", "c-2": "printed", "c-3": "printed",
                      "c-4": "cancelled", "c-5": "cancelled"}, states
    out = subprocess.run([ECFD, "journal", "export", "--journal", s.journal],
                         capture_output=True, text=True, timeout=30)
    assert sum(",cancelled," in line for line in out.stdout.splitlines()) == 2
    m = s.request("GET", "/metrics", "/metrics").body
    assert 'ecfd_receipts{state="cancelled"} 2' in m.splitlines()
    assert 'ecfd_receipts{state="printed"} 3' in m.splitlines()
    j = s.request("GET", "/journal?state=cancelled", "/journal").body["receipts"]
    assert sorted(x["key"] for x in j) == ["c-4", "c-5"]
    ev = s.request("GET", "/journal/events?kind=cancelled", "/journal/events").body["events"]
    assert sorted((x["key"], x["by"]) for x in ev) == [("c-4", "gerente"), ("c-5", "OP1")]
