"""A printer's ordinary day as ecfd meets it: switched off and on (a new
device behind the same name), a worker process that dies while idle. The
emulator's paper is the truth of what printed."""

import json
import os
import signal
import time

from conftest import Emulator, sale


def test_a_printer_switched_off_and_on_comes_back_without_a_restart(emulator, service, tmp_path):
    tmp = str(tmp_path)
    link = os.path.join(tmp, "ttyECF")
    a = emulator("fiskal32", name="p1", extra=["--link", link])
    s = service(["p1=fiskal32:" + link])
    assert s.receipt("p1", "on-1", sale("fiskal32", "on-1")).status == 200
    a.stop()
    # Switched off: refused, nothing recorded, and the printer is not shown
    # as ready.
    off = s.receipt("p1", "on-2", sale("fiskal32", "on-2"))
    assert off.status == 503 and off.body.get("final") is False, off.body
    assert s.request("GET", "/printers/p1", "/printers/{id}").body["state"] == "unavailable"
    # Switched on again: the same printer (its memory) under a new device
    # behind the same name. The next sale prints, with no restart of ecfd.
    b = Emulator(tmp, "fiskal32", "p1", ["--link", link])
    try:
        r = s.receipt("p1", "on-2", sale("fiskal32", "on-2"))
        assert r.status == 200, r.body
        assert b.printed("K:on-2") == 1
        assert s.request("GET", "/printers/p1", "/printers/{id}").body["state"] == "ready"
    finally:
        b.stop()


def test_a_worker_that_dies_while_idle_is_replaced_before_the_next_sale(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    assert s.receipt("p1", "w-1", sale("fiskal32", "w-1")).status == 200
    workers = s.workers()
    assert len(workers) == 1
    os.kill(workers[0], signal.SIGKILL)
    time.sleep(0.3)
    # Before: the next sale went to the dead worker, was refused as
    # interrupted, and that refusal was recorded for the key.
    r = s.receipt("p1", "w-2", sale("fiskal32", "w-2"))
    assert r.status == 200, r.body
    assert e.printed("K:w-2") == 1
    # The dead worker was reaped when it was found gone: no zombie is left.
    status = "/proc/%d/status" % workers[0]
    assert not os.path.exists(status) or "zombie" not in open(status).read()


def test_the_health_says_why_a_printer_stops(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])

    def health():
        return s.request("GET", "/printers/p1", "/printers/{id}").body["health"]

    assert health() == {"state": "idle", "reasons": []}
    # Paper out: stopped, said by its name, and in the metrics.
    e.command("fault paper-out")
    h = health()
    assert h["state"] == "stopped" and "paper-out" in h["reasons"], h
    metrics = s.request("GET", "/metrics", "/metrics", validate=False).body
    text = metrics.decode() if isinstance(metrics, bytes) else str(metrics)
    assert 'ecfd_printer_reason{printer="p1",reason="paper-out"} 1' in text
    e.command("clear paper-out")
    assert health()["reasons"] == []
    # After a Z reading, sales are refused until tomorrow: day-closed.
    z = s.request("POST", "/printers/p1/z-reading", "/printers/{id}/z-reading", body={})
    assert z.status == 200, z.body
    refused = s.receipt("p1", "after-z", sale("fiskal32", "after-z"))
    assert refused.status >= 400
    h = health()
    assert h["state"] == "stopped" and "day-closed" in h["reasons"], h


def test_one_hung_printer_does_not_block_the_others(emulator, service):
    import threading
    e1 = emulator("fiskal32", name="p1")
    e2 = emulator("fiskal32", name="p2")
    s = service(["p1=fiskal32:" + e1.path, "p2=fiskal32:" + e2.path])
    assert s.receipt("p1", "h-0", sale("fiskal32", "h-0")).status == 200
    assert s.receipt("p2", "h-1", sale("fiskal32", "h-1")).status == 200
    hung = [w for w in s.workers()
            if e1.path in open("/proc/%d/cmdline" % w).read().replace("\0", " ")]
    assert len(hung) == 1
    os.kill(hung[0], signal.SIGSTOP)  # p1's call never comes back
    answers = {}

    def client(i):
        key = "hung-%02d" % i
        try:
            answers[key] = s.receipt("p1", key, sale("fiskal32", key), timeout=120).status
        except OSError as ex:
            answers[key] = str(ex)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(30)]
    try:
        for t in threads:
            t.start()
        time.sleep(7)
        # The other printer, its status and the metrics still answer.
        r = s.receipt("p2", "h-2", sale("fiskal32", "h-2"), timeout=30)
        assert r.status == 200, r.body
        assert s.request("GET", "/printers/p2", "/printers/{id}", timeout=30).status == 200
        assert s.request("GET", "/metrics", "/metrics", validate=False, timeout=30).status == 200
        # p1 is answered from what is known.
        assert s.request("GET", "/printers/p1", "/printers/{id}", timeout=30).status == 200
    finally:
        os.kill(hung[0], signal.SIGCONT)
        for t in threads:
            t.join(180)
    # Every client of p1 got an answer: printed, or its task to follow.
    assert sorted(set(answers.values())) in ([200], [200, 202], [202]), answers


def test_a_worker_holds_none_of_the_services_sockets(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    assert s.receipt("p1", "fd-1", sale("fiskal32", "fd-1")).status == 200
    for w in s.workers():
        fds = os.listdir("/proc/%d/fd" % w)
        links = [os.readlink("/proc/%d/fd/%s" % (w, fd)) for fd in fds]
        assert not [l for l in links if l.startswith("socket:")], links


def test_events_are_pushed_as_they_happen(emulator, service):
    import socket
    import threading
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    assert s.receipt("p1", "ev-0", sale("fiskal32", "ev-0")).status == 200
    c = socket.create_connection(("127.0.0.1", s.port), timeout=30)
    c.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    got = []

    def reader():
        while True:
            try:
                d = c.recv(4096)
            except OSError:
                return
            if not d:
                return
            got.append(d)

    threading.Thread(target=reader, daemon=True).start()

    def events():
        text = b"".join(got).decode("utf-8", "replace")
        out = []
        for block in text.split("\n\n"):
            kind = [l[7:] for l in block.split("\n") if l.startswith("event: ")]
            data = [l[6:] for l in block.split("\n") if l.startswith("data: ")]
            if kind and data:
                out.append((kind[0], json.loads(data[0])))
        return out

    def wait(pred):
        end = time.time() + 20
        while time.time() < end:
            if any(pred(k, d) for k, d in events()):
                return
            time.sleep(0.05)
        raise AssertionError(events())

    try:
        # Each printer's state at once, then what happens.
        wait(lambda k, d: k == "printer" and d["printer"] == "p1")
        assert s.receipt("p1", "ev-1", sale("fiskal32", "ev-1")).status == 200
        wait(lambda k, d: k == "receipt" and d["key"] == "ev-1" and d["state"] == "printed")
        e.command("fault paper-out")
        s.request("GET", "/printers/p1", "/printers/{id}")
        wait(lambda k, d: k == "printer" and "paper-out" in d["health"]["reasons"])
    finally:
        c.close()


def test_names_of_printers_that_do_not_exist_are_not_kept(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    for i in range(50):
        # Refused before the printer is looked up: no key.
        r = s.request("POST", "/printers/nope-%d/receipts" % i, "/printers/{id}/receipts",
                      body=sale("fiskal32", "x"))
        assert r.status == 400
    assert s.receipt("p1", "kept", sale("fiskal32", "kept")).status == 200
    metrics = s.request("GET", "/metrics", "/metrics", validate=False).body
    text = metrics.decode() if isinstance(metrics, bytes) else str(metrics)
    assert 'printer="p1"' in text
    assert "nope-" not in text
