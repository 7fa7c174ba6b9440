"""Fixtures of the API tests: emulated printers (ecfemu) and ecfd itself,
started for each test in a directory of its own. Every answer goes through
openapi_check.check, so each response of the tests is validated against
openapi.yaml."""

import http.client
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from openapi_check import check

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
ECFD = os.environ.get("ECFD_BIN") or os.path.join(ROOT, "build", "linux", "service", "ecfd")
ECFEMU = os.environ.get("ECFEMU_BIN") or os.path.join(ROOT, "build", "linux", "tools", "ecfemu",
                                                      "ecfemu")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Emulator:
    """One ecfemu on a pseudo-terminal, its conditions and faults switched
    through its standard input; its paper and JSON log are the truth."""

    def __init__(self, tmp, model, name="p1", extra=()):
        self.model = model
        self.paper = os.path.join(tmp, name + ".paper.txt")
        self.log = os.path.join(tmp, name + ".jsonl")
        self.state = os.path.join(tmp, name + ".state")
        self.proc = subprocess.Popen(
            [ECFEMU, "--model", model, "--stdin-exit", "--paper", self.paper, "--json", self.log,
             "--state", self.state, "--quiet", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.path = self.proc.stdout.readline().strip()
        assert self.path.startswith("/dev/"), self.path

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        assert answer == "ok", (line, answer)

    def frames(self):
        out = []
        if os.path.exists(self.log):
            with open(self.log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        return [r for r in out if r.get("event") == "frame"]

    def paper_text(self):
        if not os.path.exists(self.paper):
            return ""
        with open(self.paper, encoding="utf-8", errors="replace") as f:
            return f.read()

    def printed(self, mark):
        """How many fiscal receipts on the paper carry `mark` and were
        closed (not cancelled)."""
        n = 0
        for doc in self.paper_text().split("=" * 48):
            if mark in doc and "FIM DO CUPOM FISCAL" in doc and "CANCELADO" not in doc:
                n += 1
        return n

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class Ecfd:
    """ecfd on a free loopback port with its own journal."""

    def __init__(self, tmp, printers, extra=()):
        self.tmp = tmp
        self.port = free_port()
        self.journal = os.path.join(tmp, "journal.db")
        self.printers = printers
        self.extra = list(extra)
        self.proc = None
        self.token = None
        self.log = open(os.path.join(tmp, "ecfd.log"), "ab")

    def args(self):
        a = [ECFD, "--listen", "127.0.0.1:%d" % self.port, "--journal", self.journal]
        for p in self.printers:
            a += ["--printer", p]
        return a + self.extra

    def start(self, wait=True):
        self.proc = subprocess.Popen(self.args(), stdout=self.log, stderr=self.log)
        if wait:
            deadline = time.time() + 20
            while time.time() < deadline:
                try:
                    r = self.request("GET", "/printers", "/printers", timeout=2)
                    if r.status == 200:
                        return
                except OSError:
                    pass
                assert self.proc.poll() is None, "ecfd ended: %s" % self.proc.returncode
                time.sleep(0.05)
            raise AssertionError("ecfd did not answer")

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(30)

    def workers(self):
        """The pids of ecfd's worker processes."""
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
        return [int(x) for x in out.stdout.split()]

    def request(self, method, path, template, body=None, headers=None, timeout=60, raw=None,
                validate=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            payload = r.read()
            headers_list = r.getheaders()
        finally:
            conn.close()
        parsed = None
        if validate:
            parsed = check(method, template, r.status, headers_list, payload)
        else:
            try:
                parsed = json.loads(payload)
            except ValueError:
                parsed = payload
        return Response(r.status, headers_list, parsed)

    def receipt(self, printer, key, doc, headers=None, timeout=60):
        h = {"Idempotency-Key": key}
        h.update(headers or {})
        return self.request("POST", "/printers/%s/receipts" % printer, "/printers/{id}/receipts",
                            body=doc, headers=h, timeout=timeout)

    def until_final(self, printer, key, doc, deadline=120):
        """Sends `key` until the answer is final, as a client would."""
        end = time.time() + deadline
        while time.time() < end:
            try:
                r = self.receipt(printer, key, doc, timeout=30)
                if r.status != 202 and not (r.status == 503 and
                                            r.body.get("type", "").endswith(":queue-full")):
                    if r.body.get("state") in ("printed", "not-printed", "attention") and \
                            r.body.get("final") is not False:
                        return r
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.2)
        raise AssertionError("no final answer for %s" % key)

    def stop(self):
        self.kill(signal.SIGTERM)
        self.log.close()


def sale(model, mark, price="8.90"):
    pay = {"description": "DINHEIRO", "amount": "20.00"}
    if model == "ecfif32":
        pay["code"] = "01"
    return {"operator": "CAIXA01",
            "items": [{"code": "7891000100103", "description": "CAFE TORRADO 500G",
                       "quantity": "1", "unitPrice": price, "taxRate": "01", "unit": "UN"}],
            "payments": [pay],
            "message": "K:" + mark}


@pytest.fixture
def emulator(tmp_path):
    made = []

    def make(model="fiskal32", name="p1", extra=()):
        e = Emulator(str(tmp_path), model, name, extra)
        made.append(e)
        return e

    yield make
    for e in made:
        e.stop()


@pytest.fixture
def service(tmp_path):
    made = []

    def make(printers, extra=(), start=True):
        s = Ecfd(str(tmp_path), printers, extra)
        made.append(s)
        if start:
            s.start()
        return s

    yield make
    for s in made:
        s.stop()
