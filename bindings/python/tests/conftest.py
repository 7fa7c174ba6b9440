"""Fixtures: the libraries of this build and a printer emulator per test.

ECFDRIVER_FISKAL32 / ECFDRIVER_ECFIF32 name the libraries and ECFEMU the
emulator; by default those of build/linux in this source tree.
"""
import json
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
BUILD = os.path.join(ROOT, "build", "linux")
sys.path.insert(0, os.environ.get("ECFDRIVER_PYTHONPATH", os.path.join(ROOT, "bindings", "python")))

for lib in ("fiskal32", "ecfif32"):
    os.environ.setdefault("ECFDRIVER_" + lib.upper(),
                          os.path.join(BUILD, lib, "lib{}.so".format(lib)))
ECFEMU = os.environ.get("ECFEMU", os.path.join(BUILD, "tools", "ecfemu", "ecfemu"))


def _lenient():
    # A stricter emulator checks the order of a sale; the field tests send
    # commands out of order on purpose and are about the line only.
    out = subprocess.run([ECFEMU, "--help"], capture_output=True, text=True).stdout
    return ["--lenient"] if "--lenient" in out else []


class Emulator:
    def __init__(self, tmp_path, model, args, n=0):
        # One log per emulator: a test may run two of a model.
        self.json = str(tmp_path / "{}{}.jsonl".format(model, "-{}".format(n) if n else ""))
        self.proc = subprocess.Popen(
            [ECFEMU, "--model", model, "--quiet", "--json", self.json, "--stdin-exit"] + args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = self.proc.stdout.readline().strip()
        if not self.port.startswith("/dev/"):
            self.stop()
            raise RuntimeError("ecfemu did not start: {!r}".format(self.port))

    def events(self):
        """The decoded frames so far (the log is flushed after each frame)."""
        time.sleep(0.05)
        with open(self.json, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def frames(self):
        return [e for e in self.events() if e["event"] == "frame"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def emulator(tmp_path):
    if not os.access(ECFEMU, os.X_OK):
        pytest.skip("no printer emulator at {} (build the linux preset)".format(ECFEMU))
    started = []

    def start(model, *args, lenient=False):
        em = Emulator(tmp_path, model, list(args) + (_lenient() if lenient else []), len(started))
        started.append(em)
        return em

    yield start
    for em in started:
        em.stop()
