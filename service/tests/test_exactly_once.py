"""Exactly once, proved against the emulator: each receipt carries its key on
the paper (the message line), and the paper is the truth. Every answer is
checked against openapi.yaml (conftest)."""

import http.client
import os
import random
import signal
import sqlite3
import threading
import time

from conftest import sale

FINAL = ("printed", "not-printed")


def wait_for(pred, timeout=30, step=0.01):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out waiting")


def frames_named(e, name):
    return [f for f in e.frames() if f.get("name") == name]


def journal_states(path):
    db = sqlite3.connect(path)
    try:
        return dict(db.execute("SELECT key, state FROM receipts"))
    finally:
        db.close()


def test_client_retrying_on_its_own_timeout_while_the_closing_is_in_flight(emulator, service):
    # The closing takes 2 s to answer; the client gives up after 0.5 s and
    # sends the same key again and again.
    e = emulator("fiskal32", extra=["--fault", "05:delay:2"])
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "slow-1")
    answers = []
    end = time.time() + 60
    while time.time() < end:
        try:
            r = s.receipt("p1", "slow-1", doc, timeout=0.5)
        except OSError:
            answers.append("timeout")
            continue
        answers.append(r.status)
        if r.status == 202:
            assert r.body["state"] == "pending"
            time.sleep(0.1)
            continue
        break
    assert "timeout" in answers
    assert r.status == 200 and r.body["state"] == "printed"
    assert e.printed("K:slow-1") == 1
    assert journal_states(s.journal)["slow-1"] == "printed"


def test_power_loss_on_the_closing_frame(emulator, service):
    # Register reads are slowed so that the power loss can be armed between
    # the last read before the closing and the closing itself.
    e = emulator("fiskal32", extra=["--fault", "24:delay:0.4"])
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "pl-1")
    r = s.receipt("p1", "pl-1", doc, headers={"Prefer": "respond-async"})
    assert r.status == 202
    task = r.body["task"]

    def armed():
        fs = e.frames()
        names = [f.get("name") for f in fs]
        if "MensagemPromocional" not in names:
            return False
        after = names[len(names) - 1 - names[::-1].index("MensagemPromocional"):]
        return after.count("LeRegistradores") >= 5

    wait_for(armed, timeout=30, step=0.01)
    e.command("fault power-loss")
    t = wait_for(lambda: (lambda x: x if x.body["state"] != "pending" else None)(
        s.request("GET", "/tasks/" + task, "/tasks/{id}")), timeout=90, step=0.2)
    assert t.body["state"] == "not-printed", t.body
    assert t.body["result"]["cancelled"] is True
    assert any("power lost" in (f.get("note") or "") for f in e.frames())
    assert e.printed("K:pl-1") == 0
    # The same key keeps its answer; the sale goes again under a new key.
    again = s.receipt("p1", "pl-1", doc)
    assert again.body["state"] == "not-printed"
    r = s.receipt("p1", "pl-2", sale("fiskal32", "pl-2"))
    assert r.status == 200
    assert e.printed("K:pl-2") == 1 and e.printed("K:pl-1") == 0


def test_worker_killed_mid_receipt(emulator, service):
    e = emulator("fiskal32", extra=["--fault", "04:delay:1"])
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "wk-1")
    r = s.receipt("p1", "wk-1", doc, headers={"Prefer": "respond-async"})
    assert r.status == 202
    wait_for(lambda: frames_named(e, "Pagamento"))
    workers = s.workers()
    assert len(workers) == 1
    os.kill(workers[0], signal.SIGKILL)
    final = s.until_final("p1", "wk-1", doc)
    assert final.body["state"] == "not-printed", final.body
    assert e.printed("K:wk-1") == 0
    # A new worker serves the next receipt.
    r = s.receipt("p1", "wk-2", sale("fiskal32", "wk-2"))
    assert r.status == 200, r.body
    assert s.workers() != workers
    assert e.printed("K:wk-2") == 1


def test_paper_out_mid_receipt(emulator, service):
    e = emulator("fiskal32", extra=["--fault", "01:delay:0.5"])
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "po-1")
    r = s.receipt("p1", "po-1", doc, headers={"Prefer": "respond-async"})
    assert r.status == 202
    wait_for(lambda: frames_named(e, "VendaItem"))
    e.command("fault paper-out")
    t = wait_for(lambda: (lambda x: x if x.body["state"] != "pending" else None)(
        s.request("GET", "/tasks/" + r.body["task"], "/tasks/{id}")), timeout=60, step=0.1)
    assert t.body["state"] == "not-printed"
    assert t.body["status"] == 503
    assert t.body["result"]["type"] == "urn:ecfd:problem:paper-out"
    assert t.body["result"]["step"] == "payment 1"
    # While the paper is out nothing new is printed.
    r = s.receipt("p1", "po-2", sale("fiskal32", "po-2"))
    assert r.status == 503 and r.body["state"] == "not-printed"
    p = s.request("GET", "/printers/p1", "/printers/{id}")
    assert p.body["lastStatus"]["code"] == ord("P")
    e.command("clear paper-out")
    r = s.until_final("p1", "po-2", sale("fiskal32", "po-2"))
    assert r.status == 200, r.body
    assert e.printed("K:po-1") == 0 and e.printed("K:po-2") == 1
    # The interrupted receipt was cancelled before the new one opened.
    names = [f.get("name") for f in e.frames()]
    assert "CancelaVenda" in names
    assert names.index("CancelaVenda") < len(names) - names[::-1].index("VendaItem") - 1


def test_ecfd_killed_during_a_text_closes_it_before_the_next_receipt(emulator, service):
    # ecfd killed while a non-fiscal text is open: the journal's note says
    # the service opened it, so the next receipt closes it first (receipts
    # used to be refused 409, status 0x42, until a person closed it).
    e = emulator("fiskal32", extra=["--fault", "06:delay:2"])
    s = service(["p1=fiskal32:" + e.path])

    def text():
        try:
            s.request("POST", "/printers/p1/text", "/printers/{id}/text",
                      body={"lines": ["UM", "DOIS", "TRES"]}, timeout=30)
        except (OSError, http.client.HTTPException):
            pass

    t = threading.Thread(target=text)
    t.start()
    wait_for(lambda: frames_named(e, "ImprimeLinhaNFiscal"))
    s.kill(signal.SIGKILL)
    t.join(30)
    e.command("clear 06")
    s.start()
    r = s.until_final("p1", "after-kill", sale("fiskal32", "after-kill"))
    assert r.status == 200, r.body
    assert e.printed("K:after-kill") == 1
    names = [f.get("name") for f in e.frames()]
    assert "FimCupomNFiscal" in names[names.index("IniciaCupomNFiscal"):names.index("VendaItem")]
    db = sqlite3.connect(s.journal)
    try:
        kinds = [k for (k,) in db.execute("SELECT kind FROM events")]
        left = db.execute("SELECT COUNT(*) FROM documents").fetchone()[0]
    finally:
        db.close()
    assert "document-closed" in kinds and left == 0


def test_fifty_clients_at_once_on_one_printer(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    results = {}

    def client(i):
        key = "many-%02d" % i
        results[key] = s.receipt("p1", key, sale("fiskal32", key), timeout=120)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 50
    assert all(r.status == 200 for r in results.values()), \
        {k: (r.status, r.body) for k, r in results.items() if r.status != 200}
    numbers = sorted(r.body["receiptNumber"] for r in results.values())
    assert numbers == list(range(numbers[0], numbers[0] + 50))
    for key in results:
        assert e.printed("K:" + key) == 1, key


def test_sigkill_at_random_moments_during_100_receipts(emulator, service):
    """ecfd is killed at random while a client sells 100 receipts, retrying
    each key until its answer is final and selling again under a new key
    what was not printed. Every sale ends printed exactly once, and the
    journal agrees with the paper for every key."""
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    rng = random.Random(26)
    stop = threading.Event()
    kills = []

    def answers():
        try:
            return s.request("GET", "/printers", "/printers", timeout=2).status == 200
        except (OSError, http.client.HTTPException):
            return False

    finals = [0]

    def killer():
        # The moment is counted from the start in one cycle of four (kills
        # during start-up and settling), from the first answer in the others.
        # When no answer became final over the last two kills, a quiet spell
        # lets a slow build (the sanitizers, a loaded machine) get receipts
        # through.
        n = seen = stalled = 0
        while not stop.is_set():
            n += 1
            if n % 4 != 1:
                up_by = time.time() + 20
                while not stop.is_set() and time.time() < up_by and not answers():
                    time.sleep(0.02)
            stalled = stalled + 1 if finals[0] == seen else 0
            seen = finals[0]
            time.sleep(rng.uniform(0.02, 0.4) + (2.0 if stalled >= 2 else 0))
            if stop.is_set():
                break
            s.kill(signal.SIGKILL)
            kills.append(time.time())
            s.start(wait=False)

    t = threading.Thread(target=killer)
    t.start()
    keys_of = {}
    try:
        for sale_no in range(100):
            # A fast build may sell faster than it is killed: one kill at least
            # for every nine sales.
            while len(kills) < sale_no // 9 and t.is_alive():
                time.sleep(0.01)
            attempt = 0
            while True:
                key = "s%03d-%d" % (sale_no, attempt)
                keys_of.setdefault(sale_no, []).append(key)
                r = s.until_final("p1", key, sale("fiskal32", key), deadline=60)
                finals[0] += 1
                assert r.body["state"] in FINAL, r.body
                if r.body["state"] == "printed":
                    break
                attempt += 1
                assert attempt < 20
    finally:
        stop.set()
        t.join()
    s.kill(signal.SIGKILL)
    s.start()
    assert len(kills) > 10
    states = journal_states(s.journal)
    db = sqlite3.connect(s.journal)
    settled = db.execute("SELECT COUNT(*) FROM receipts WHERE settled_from != ''").fetchone()[0]
    db.close()
    print("%d kills, %d keys for 100 sales, %d outcomes settled from the registers"
          % (len(kills), len(states), settled))
    for sale_no, keys in keys_of.items():
        printed = [k for k in keys if e.printed("K:" + k)]
        assert len(printed) == 1, (sale_no, keys)
        assert e.printed("K:" + printed[0]) == 1
        for k in keys:
            want = "printed" if k in printed else "not-printed"
            assert states.get(k) == want, (k, states.get(k))
