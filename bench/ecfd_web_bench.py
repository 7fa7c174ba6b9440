#!/usr/bin/env python3
"""Figures of ecfd's web side (not limits; the machine may be shared):
the admin page's load time in headless Chromium, GET /metrics's time with a
journal of N receipts, `ecfd detect` on eight ports (two emulated printers,
six pseudo-terminals with nothing behind them, and eight empty ones).

    python3 bench/ecfd_web_bench.py [--receipts N]
"""

import argparse
import os
import pty
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service", "tests"))

from conftest import ECFD, Ecfd, Emulator, sale  # noqa: E402


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--receipts", type=int, default=200)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="ecfd-web-bench-")
    s = Ecfd(tmp, ["caixa1=fiskal32:emulated", "caixa2=ecfif32:emulated"], extra=["--emulate"])
    s.start()
    try:
        for i in range(a.receipts):
            r = s.request("POST", "/printers/caixa1/receipts", "/printers/{id}/receipts",
                          body=sale("fiskal32", "B%d" % i),
                          headers={"Idempotency-Key": uuid.uuid4().hex}, validate=False)
            assert r.status in (200, 201), r.body
        t = []
        for _ in range(100):
            t0 = time.perf_counter()
            r = s.request("GET", "/metrics", "/metrics", validate=False)
            t.append(time.perf_counter() - t0)
            assert r.status == 200
        print("GET /metrics, journal of %d receipts, 2 printers: median %.2f ms, max %.2f ms"
              % (a.receipts, median_ms(t), max(t) * 1000))
        t = []
        for _ in range(100):
            t0 = time.perf_counter()
            s.request("GET", "/", "/", validate=False)
            t.append(time.perf_counter() - t0)
        print("GET / (the page's HTML alone): median %.2f ms" % median_ms(t))
        try:
            import browser
            d = browser.start()
        except Exception as e:  # no browser here: the other figures stand
            print("admin page in Chromium: not measured (%s)" % str(e).splitlines()[0])
            d = None
        if d:
            try:
                loads, ready = [], []
                for _ in range(10):
                    d.get("http://127.0.0.1:%d/" % s.port)
                    end = time.time() + 30
                    while not d.execute_script("return document.body.dataset.loaded"):
                        assert time.time() < end
                        time.sleep(0.01)
                    n = d.execute_script(
                        "const n = performance.getEntriesByType('navigation')[0];"
                        "return [n.loadEventEnd, performance.now()];")
                    loads.append(n[0] / 1000)
                    ready.append(n[1] / 1000)
                print("admin page in headless Chromium: load event median %.0f ms, printers and "
                      "50 receipts shown by %.0f ms (median of 10)"
                      % (median_ms(loads), median_ms(ready)))
            finally:
                browser.stop(d)
    finally:
        s.stop()

    for label, emulated in (("2 emulated printers + 6 empty ports", 2), ("8 empty ports", 0)):
        emus, fds, ports = [], [], []
        for i in range(emulated):
            e = Emulator(tmp, ("fiskal32", "ecfif32")[i % 2], "d%d" % i)
            emus.append(e)
            ports.append(e.path)
        while len(ports) < 8:
            m, sl = pty.openpty()
            fds += [m, sl]
            ports.append(os.ttyname(sl))
        t0 = time.perf_counter()
        p = subprocess.run([ECFD, "detect", *ports], capture_output=True, text=True)
        took = time.perf_counter() - t0
        print("ecfd detect, %s (--wait 2): %.2f s, %d found" % (label, took,
                                                                p.stdout.count('"model"')))
        for e in emus:
            e.stop()
        for fd in fds:
            os.close(fd)


if __name__ == "__main__":
    main()
