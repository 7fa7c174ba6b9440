"""ecfd against clients that would hold it: connections that send their
request a byte at a time, a request that takes too long to arrive, a
header section without end; and a second service started on the address
of the first. Other clients must still be answered, the process must
stay small, and the second service must refuse to start."""

import json
import os
import socket
import threading
import time

import pytest

from conftest import Ecfd


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def with_config(tmp_path, e, **keys):
    c = dict(keys, printers=[{"id": "p1", "model": "fiskal32", "port": e.path}])
    f = os.path.join(str(tmp_path), "ecfd.json")
    with open(f, "w") as out:
        json.dump(c, out)
    return ["--config", f]


def connect(s):
    c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def test_connections_dripping_their_headers_do_not_stop_other_clients(emulator, service):
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    slow = []
    for _ in range(70):
        c = connect(s)
        c.sendall(b"GET /printers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        slow.append(c)
    stop = threading.Event()
    cut = set()

    def drip():
        # A byte every 2 s, well within the read time-out: each connection
        # looks alive to a per-read time-out for as long as it lasts.
        while not stop.wait(2):
            for i, c in enumerate(slow):
                if i in cut:
                    continue
                try:
                    c.sendall(b"a")
                except OSError:
                    cut.add(i)

    t = threading.Thread(target=drip, daemon=True)
    t.start()
    try:
        time.sleep(3)  # every slow connection has a thread, if it gets one
        for _ in range(3):
            start = time.time()
            r = s.request("GET", "/printers", "/printers", timeout=10)
            assert r.status == 200
            assert time.time() - start < 8
        # Beyond what one client may keep waiting (maxConnectionsPerClient,
        # 64), its oldest connections were ended.
        end = time.time() + 20
        while len(cut) < 70 - 64 and time.time() < end:
            time.sleep(0.5)
        assert len(cut) >= 70 - 64, len(cut)
    finally:
        stop.set()
        t.join()
        for c in slow:
            c.close()


# (what, the request's start, what it sends then, without end)
ENDLESS = [
    ("one header line without end", b"GET /printers HTTP/1.1\r\nX-Long: ", b"a" * 65536),
    ("header lines without end", b"GET /printers HTTP/1.1\r\n",
     b"".join(b"X-Many-%05d: %s\r\n" % (i, b"v" * 40) for i in range(1200))),
    ("a request line without end", b"GET /", b"a" * 65536),
]


@pytest.mark.parametrize("case", ENDLESS, ids=[c[0] for c in ENDLESS])
def test_an_endless_header_section_is_cut_and_memory_stays_bounded(emulator, service, case):
    _, start, chunk = case
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    before = rss_kib(s.proc.pid)
    c = connect(s)
    sent, limit = 0, 48 * 1024 * 1024
    try:
        c.sendall(start)
        while sent < limit:
            c.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass  # cut by the service
    finally:
        answer = b""
        try:
            c.settimeout(5)
            answer = c.recv(200)
        except OSError:
            pass
        c.close()
    grown = rss_kib(s.proc.pid) - before
    assert sent < 16 * 1024 * 1024, "the service read %d bytes of one header section" % sent
    assert grown < 16 * 1024, "ecfd grew by %d KiB" % grown
    assert answer == b"" or answer.startswith(b"HTTP/1.1 431") or \
        answer.startswith(b"HTTP/1.1 414"), answer
    # And it still answers.
    assert s.request("GET", "/printers", "/printers", timeout=10).status == 200


# (what, the request's start, what it drips a byte at a time)
SLOW = [
    ("headers", b"GET /printers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", b"a"),
    ("body", b"POST /printers/p1/x-reading HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n", b" "),
]


@pytest.mark.parametrize("case", SLOW, ids=[c[0] for c in SLOW])
def test_a_request_must_arrive_whole_within_its_time(emulator, service, tmp_path, case):
    _, start, byte = case
    e = emulator("fiskal32")
    s = service([], extra=with_config(tmp_path, e, requestTimeoutSeconds=3))
    c = connect(s)
    c.sendall(start)
    answer, began = b"", time.time()
    try:
        # A byte a second: each read is quick, the request never ends.
        while time.time() - began < 30:
            c.sendall(byte)
            c.settimeout(1)
            try:
                answer = c.recv(200)
                break  # answered, or closed (b"")
            except socket.timeout:
                pass
        else:
            raise AssertionError("still reading a request after 30 s")
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        c.close()
    assert answer == b"" or answer.startswith(b"HTTP/1.1 408"), answer
    assert s.request("GET", "/printers", "/printers", timeout=10).status == 200


def test_a_second_service_on_the_same_address_does_not_start(emulator, service, tmp_path):
    e = emulator("fiskal32")
    first = service(["p1=fiskal32:" + e.path])
    other = os.path.join(str(tmp_path), "second")
    os.mkdir(other)
    second = Ecfd(other, [])
    second.port = first.port
    second.start(wait=False)
    try:
        code = second.proc.wait(20)
    except Exception:
        second.kill()
        raise AssertionError("a second ecfd is serving on the first one's port")
    finally:
        second.log.close()
    assert code != 0
    with open(os.path.join(other, "ecfd.log"), encoding="utf-8") as f:
        log = f.read()
    assert "in use" in log, log
    # Refused before it touched anything: its journal was never made.
    assert not os.path.exists(second.journal)
    assert first.request("GET", "/printers", "/printers").status == 200


def answers(sock, timeout=3.0):
    """Every answer read from the socket until it closes, or until nothing
    more comes for `timeout` s: [(status, headers, body)], and whether the
    service closed the connection."""
    sock.settimeout(timeout)
    data, closed = b"", False
    try:
        while True:
            d = sock.recv(65536)
            if not d:
                closed = True
                break
            data += d
    except socket.timeout:
        pass
    out = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        h = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        n = int(h.get("content-length", "0"))
        out.append((int(lines[0].split()[1]), h, rest[:n]))
        data = rest[n:]
    return out, closed


GET = b"GET /printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def post(path, body=b"{}", extra=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body)


# Requests sent at once, the second behind the first on one connection:
# (what, bytes, the first answer's status, the second answered too).
PIPELINED = [
    ("two reads", GET + GET, 200, True),
    ("a refused receipt with its body, then a read",
     post(b"/printers/p1/receipts", b'{"items": []}', b"Idempotency-Key: k-pipe\r\n") + GET, 400,
     True),
    ("a body refused by origin before it is read, then a read",
     post(b"/printers/p1/x-reading", b'{"operator": "GET / HTTP/1.1"}',
          b"Origin: https://evil.example\r\n") + GET, 403, False),
    ("a body refused for want of a token, then a read",
     post(b"/printers/p1/calls", b'{"export": "x"}') + GET, 403, False),
    ("a chunked body refused, then a read",
     b"POST /printers/p1/x-reading HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked"
     b"\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + GET, 411, False),
    ("a read with a body, then a read",
     b"GET /printers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 15\r\n\r\nGET / HTTP/1.1\n" + GET,
     400, False),
]


@pytest.mark.parametrize("case", PIPELINED, ids=[c[0] for c in PIPELINED])
def test_pipelined_requests_are_all_answered_or_the_connection_closes(emulator, service, case):
    what, data, first, both = case
    e = emulator("fiskal32")
    s = service(["p1=fiskal32:" + e.path])
    with connect(s) as c:
        c.sendall(data)
        got, closed = answers(c)
    assert got and got[0][0] == first, (what, got)
    if both:
        assert [a[0] for a in got] == [first, 200], (what, got)
        assert json.loads(got[1][2])["printers"], what
    else:
        # A body left unread would be read as a request of its own: the
        # answer says close, and nothing else is answered.
        assert len(got) == 1 and closed, (what, got, closed)
        assert got[0][1].get("connection") == "close", (what, got)
