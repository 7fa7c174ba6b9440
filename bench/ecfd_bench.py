#!/usr/bin/env python3
"""What the print service ecfd costs on top of the library calls it makes.

Starts an emulated printer (ecfemu) and ecfd in front of it, sells receipts
and asks for the printer's status over HTTP (one keep-alive connection), then
makes the very same library calls directly (ctypes, against a second
emulator of the same kind) and compares. Figures:

  receipt / status   p50 and p99 through the service and directly; the
                     service's own time is the difference (HTTP, JSON, the
                     receipt checks, the journal, the worker hop)
  line               the same at 9600 bit/s: service against direct, ratio
  journal            the journal on disk against the journal on tmpfs (the
                     synchronous writes' cost), per receipt and against the
                     receipt's wire time at 9600 bit/s
  rss                ecfd's (and its worker's) resident memory along 10,000
                     receipts
  status/s           status requests per second against an emulator that
                     answers at once (live status: a status and the register
                     reads; and the printer list, which asks no printer)

  bench/ecfd_bench.py [--build build/linux] [--model ecfif32] [--n 300]
                      [--rss 10000] [--only receipt,status,line,journal,rss,rate]
"""

import argparse
import ctypes
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DOC = {"operator": "CAIXA01",
       "items": [{"code": "7891000100103", "description": "CAFE TORRADO 500G", "quantity": "1",
                  "unitPrice": "8.90", "taxRate": "01", "unit": "UN"},
                 {"code": "7891000100110", "description": "ACUCAR REFINADO 1KG", "quantity": "2",
                  "unitPrice": "4.49", "taxRate": "02", "unit": "UN"}],
       "payments": [{"description": "DINHEIRO", "amount": "20.00"}]}


STARTED = []  # every process started, ended on the way out whatever happens


def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = (len(xs) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def us(x):
    return "%.0f" % (x * 1e6)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Emulator:
    def __init__(self, build, model, work, name, baud=0):
        self.json = os.path.join(work, name + ".jsonl")
        args = [os.path.join(build, "tools/ecfemu/ecfemu"), "--model", model, "--quiet",
                "--json", self.json, "--stdin-exit", "--paper", os.path.join(work, name + ".txt")]
        if baud:
            args += ["--baud", str(baud)]
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        STARTED.append(self.p)
        self.device = self.p.stdout.readline().strip()

    def frames(self):
        out = []
        with open(self.json) as f:
            for line in f:
                j = json.loads(line)
                if j.get("event") == "frame":
                    out.append(j)
        return out

    def stop(self):
        self.p.stdin.close()
        self.p.wait(10)


class Service:
    def __init__(self, build, model, device, journal_dir):
        self.port = free_port()
        os.makedirs(journal_dir, exist_ok=True)
        self.p = subprocess.Popen(
            [os.path.join(build, "service/ecfd"), "--listen", "127.0.0.1:%d" % self.port,
             "--journal", os.path.join(journal_dir, "journal.db"),
             "--printer", "c1=%s:%s" % (model, device)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        STARTED.append(self.p)
        deadline = time.time() + 20
        while True:
            try:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                self.conn.connect()
                break
            except OSError:
                if time.time() > deadline or self.p.poll() is not None:
                    raise SystemExit("ecfd did not start: " + self.p.stderr.read())
                time.sleep(0.05)
        # Wait until the printer is ready (the worker opened it).
        while self.request("GET", "/printers/c1")[0] != 200:
            if time.time() > deadline:
                raise SystemExit("printer c1 not ready")
            time.sleep(0.1)
        self.keys = 0
        self.pending = []

    def request(self, method, path, body=None, headers=None):
        h = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        t0 = time.perf_counter()
        self.conn.request(method, path, body=data, headers=h)
        r = self.conn.getresponse()
        payload = r.read()
        return r.status, time.perf_counter() - t0, payload

    def receipt(self, doc):
        self.keys += 1
        key = "bench-%d-%d" % (os.getpid(), self.keys)
        st, dt, body = self.request("POST", "/printers/c1/receipts", doc,
                                    {"Idempotency-Key": key})
        if st == 202:
            # Not settled at once (a read failed around the closing): the
            # figure is kept, the anomaly counted and shown, and the task
            # followed to its end before the next receipt.
            self.pending.append((key, json.loads(body).get("detail", "")))
            task = json.loads(body)["task"]
            while True:
                time.sleep(0.2)
                s2, _, b2 = self.request("GET", "/tasks/" + task)
                if s2 == 200 and json.loads(b2).get("state") != "pending":
                    break
        elif st != 200:
            raise SystemExit("receipt %s: %d %s" % (key, st, body[:300]))
        return dt

    def rss_kb(self):
        """ecfd's RSS and its children's (the worker), in kB."""
        total = {}
        pids = [self.p.pid]
        # Its children (the worker): any process whose parent it is.
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open("/proc/%s/stat" % d) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self.p.pid:
                            pids.append(int(d))
                except (OSError, ValueError, IndexError):
                    pass
        for pid in pids:
            try:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total[pid] = int(line.split()[1])
            except OSError:
                pass
        return total

    def stop(self):
        for key, why in self.pending:
            print("note: receipt %s answered 202 pending (%s); settled later" % (key, why))
        self.conn.close()
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(15)
        except subprocess.TimeoutExpired:
            self.p.kill()


class Direct:
    """The library called in this process, as an integrator would."""

    def __init__(self, build, model, device):
        self.lib = ctypes.CDLL(os.path.join(build, model, "lib%s.so" % model))
        with open(os.path.join(ROOT, "api", model + ".json")) as f:
            api = json.load(f)
        self.params = {e["name"]: e["params"] for e in api["exports"]}
        r = self.lib.IniciaImpressora(device.encode())
        if r != 0:
            raise SystemExit("IniciaImpressora: %d" % r)
        self.buf = ctypes.create_string_buffer(64)

    def prepare(self, frames):
        """The calls behind a list of decoded frames, ready to make."""
        calls = []
        for fr in frames:
            name = fr["name"]
            args = []
            for p in self.params[name]:
                if p.get("dir") == "out":
                    args.append(self.buf)
                elif p["type"] == "char":
                    args.append(ctypes.c_char(fr["fields"].get(p["name"], "0").encode("latin-1")[:1] or b"\0"))
                elif p["type"] == "int":
                    args.append(int(fr["fields"].get(p["name"], "0") or 0))
                else:
                    args.append(fr["fields"].get(p["name"], "").encode("latin-1"))
            calls.append((getattr(self.lib, name), args))
        return calls

    def run(self, calls):
        t0 = time.perf_counter()
        for fn, args in calls:
            fn(*args)
        return time.perf_counter() - t0

    def close(self):
        self.lib.FinalizaImpressora()


def receipt_frames(frames):
    """The calls of one receipt the service made, from a run of receipts
    only: an opening up to the next opening (the closing and the reads
    around it included)."""
    opens = [i for i, f in enumerate(frames) if f["name"] == "ImprimeCabecalho"]
    k = len(opens) // 2
    return frames[opens[k - 1]:opens[k]]


def status_frames(frames):
    """The calls of the last status request: a status and the reads after it."""
    i = max(i for i, f in enumerate(frames) if f["name"] == "StatusImpressora")
    j = i + 1
    while j < len(frames) and frames[j]["name"] == "LeRegistradores":
        j += 1
    return frames[i:j]


def wire_seconds(frames, baud=9600):
    total = 0
    for f in frames:
        total += f["len"] + len(f.get("reply", "")) // 2
    return total * 10.0 / baud


def summary(label, xs):
    return "%-34s p50 %7s us  p99 %7s us  (n=%d)" % (label, us(pct(xs, 50)), us(pct(xs, 99)), len(xs))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/linux"))
    ap.add_argument("--model", default="ecfif32", choices=["fiskal32", "ecfif32"])
    ap.add_argument("--n", type=int, default=300)
    ap.add_argument("--rss", type=int, default=10000)
    ap.add_argument("--line-n", type=int, default=10)
    ap.add_argument("--only", default="receipt,status,line,journal,rss,rate")
    a = ap.parse_args()
    only = set(a.only.split(","))
    build = os.path.abspath(a.build)
    model = a.model
    doc = json.loads(json.dumps(DOC))
    if model == "ecfif32":
        for p in doc["payments"]:
            p["code"] = "01"
    work = tempfile.mkdtemp(prefix="ecfd_bench_")
    disk = tempfile.mkdtemp(prefix="ecfd_bench_journal_", dir=os.path.join(build))
    print("machine: %d cores, load %s; model %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0], model))
    results = {}
    try:
        if only & {"receipt", "status", "journal"}:
            emu = Emulator(build, model, work, "svc")
            svc = Service(build, model, emu.device, disk)
            for _ in range(30):
                svc.receipt(doc)
            rec = [svc.receipt(doc) for _ in range(a.n)]
            st = [svc.request("GET", "/printers/c1")[1] for _ in range(a.n)]
            lst = [svc.request("GET", "/printers")[1] for _ in range(a.n)]
            svc.stop()
            frames = emu.frames()
            emu.stop()
            one = receipt_frames(frames)
            names = [f["name"] for f in one]
            print("receipt through the service: %d calls on the line (%s)" % (len(one), " ".join(names)))
            print("wire time of that receipt at 9600 bit/s: %.0f ms" % (wire_seconds(one) * 1e3))
            # The same calls directly.
            emu2 = Emulator(build, model, work, "direct")
            d = Direct(build, model, emu2.device)
            calls = d.prepare(one)
            for _ in range(30):
                d.run(calls)
            direct = [d.run(calls) for _ in range(a.n)]
            # A status request: the status and the register reads the
            # service makes for it.
            status_calls = d.prepare(status_frames(frames))
            sdirect = [d.run(status_calls) for _ in range(a.n)]
            d.close()
            emu2.stop()
            print(summary("receipt through ecfd", rec))
            print(summary("the same calls directly", direct))
            print(summary("status through ecfd (GET /printers/c1)", st))
            print(summary("the same %d calls directly" % len(status_calls), sdirect))
            print(summary("printer list (GET /printers)", lst))
            own_r = [pct(rec, p) - pct(direct, p) for p in (50, 99)]
            own_s = [pct(st, p) - pct(sdirect, p) for p in (50, 99)]
            print("service's own time per receipt: p50 %s us, p99 %s us" % (us(own_r[0]), us(own_r[1])))
            print("service's own time per status:  p50 %s us, p99 %s us" % (us(own_s[0]), us(own_s[1])))
            results.update(receipt=(rec, direct), status=(st, sdirect), wire=wire_seconds(one),
                           calls=len(one))
        if "journal" in only:
            # The same receipts with the journal on tmpfs: its synchronous
            # writes cost (almost) nothing there.
            emu = Emulator(build, model, work, "shm")
            shm = tempfile.mkdtemp(prefix="ecfd_bench_", dir="/dev/shm")
            svc = Service(build, model, emu.device, shm)
            for _ in range(30):
                svc.receipt(doc)
            rec_shm = [svc.receipt(doc) for _ in range(a.n)]
            svc.stop()
            emu.stop()
            shutil.rmtree(shm, ignore_errors=True)
            rec_disk = results["receipt"][0]
            cost = pct(rec_disk, 50) - pct(rec_shm, 50)
            print(summary("receipt, journal on tmpfs", rec_shm))
            print("journal's cost per receipt (disk - tmpfs, p50): %s us = %.2f%% of the receipt's "
                  "wire time at 9600 bit/s (%.0f ms)" % (us(cost), 100 * cost / results["wire"],
                                                          results["wire"] * 1e3))
        if "line" in only:
            emu = Emulator(build, model, work, "line", baud=9600)
            svc = Service(build, model, emu.device, os.path.join(work, "line"))
            svc.receipt(doc)
            rec9600 = [svc.receipt(doc) for _ in range(a.line_n)]
            svc.stop()
            frames = emu.frames()
            emu.stop()
            one = receipt_frames(frames)
            emu2 = Emulator(build, model, work, "line_direct", baud=9600)
            d = Direct(build, model, emu2.device)
            calls = d.prepare(one)
            d.run(calls)
            direct9600 = [d.run(calls) for _ in range(a.line_n)]
            d.close()
            emu2.stop()
            plan_only = [f for f in one if f["name"] not in ("StatusImpressora", "LeRegistradores")]
            emu3 = Emulator(build, model, work, "line_plan", baud=9600)
            d = Direct(build, model, emu3.device)
            pcalls = d.prepare(plan_only)
            d.run(pcalls)
            plan9600 = [d.run(pcalls) for _ in range(a.line_n)]
            d.close()
            emu3.stop()
            m_s, m_d, m_p = (statistics.median(x) for x in (rec9600, direct9600, plan9600))
            print("at 9600 bit/s: receipt through ecfd %.1f ms; the same %d calls directly %.1f ms "
                  "(ratio %.4f); the receipt's own %d calls only %.1f ms" %
                  (m_s * 1e3, len(one), m_d * 1e3, m_s / m_d, len(plan_only), m_p * 1e3))
        if "rate" in only:
            emu = Emulator(build, model, work, "rate")
            svc = Service(build, model, emu.device, os.path.join(work, "rate"))
            port = svc.port
            for path in ("/printers/c1", "/printers"):
                count = [0]
                stop = time.time() + 5
                def client():
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    while time.time() < stop:
                        c.request("GET", path)
                        r = c.getresponse()
                        r.read()
                        count[0] += 1
                    c.close()
                ts = [threading.Thread(target=client) for _ in range(4)]
                t0 = time.time()
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
                print("GET %-14s %7.0f requests/s (4 clients, 5 s)" % (path, count[0] / (time.time() - t0)))
            svc.stop()
            emu.stop()
        if "rss" in only:
            emu = Emulator(build, model, work, "rss")
            svc = Service(build, model, emu.device, os.path.join(work, "rss"))
            marks = []
            step = max(1, a.rss // 10)
            t0 = time.time()
            for i in range(1, a.rss + 1):
                svc.receipt(doc)
                if i % step == 0 or i == 100:
                    r = svc.rss_kb()
                    marks.append((i, r))
            svc.stop()
            emu.stop()
            print("RSS along %d receipts (%.0f s): receipts -> ecfd kB + worker kB" % (a.rss, time.time() - t0))
            for i, r in marks:
                vals = list(r.values())
                print("  %6d  %s" % (i, " + ".join(str(v) for v in vals)))
    finally:
        for p in STARTED:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    main()
