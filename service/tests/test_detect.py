"""`ecfd detect` against emulators of both models (some with a condition
set), pseudo-terminals with nothing behind them, a missing port and a port
a configured printer holds, probed all at once."""

import json
import os
import pty
import subprocess

import pytest

from conftest import ECFD, Emulator

# (name, what is behind the port, the model detect must name or None)
PORTS = [
    ("fiskal32", ("fiskal32", ()), "fiskal32"),
    ("ecfif32", ("ecfif32", ()), "ecfif32"),
    ("fiskal32 with paper low", ("fiskal32", ("--fault", "paper-low")), "fiskal32"),
    ("ecfif32 with paper low", ("ecfif32", ("--fault", "paper-low")), "ecfif32"),
    ("nothing behind a terminal", "pty", None),
    ("no such port", "missing", None),
]


@pytest.fixture
def ports(tmp_path):
    made, fds, out = [], [], []
    for i, (name, behind, model) in enumerate(PORTS):
        if behind == "pty":
            m, s = pty.openpty()
            fds += [m, s]
            out.append((name, os.ttyname(s), model, None))
        elif behind == "missing":
            out.append((name, str(tmp_path / "ttyNONE"), model, None))
        else:
            e = Emulator(str(tmp_path), behind[0], "p%d" % i, behind[1])
            made.append(e)
            out.append((name, e.path, model, e))
    yield out
    for e in made:
        e.stop()
    for fd in fds:
        os.close(fd)


def detect(args, **kw):
    return subprocess.run([ECFD, "detect", "--wait", "2", *args], capture_output=True, text=True,
                          timeout=120, **kw)


def test_detect_names_each_model_and_nothing_else(ports):
    p = detect([path for _, path, _, _ in ports])
    assert p.returncode == 0, p.stderr
    block = json.loads(p.stdout)
    found = {q["port"]: q["model"] for q in block["printers"]}
    for name, path, model, _ in ports:
        assert found.get(path) == model, (name, p.stderr)
    # The block is a configuration ecfd reads: ids unique and valid.
    ids = [q["id"] for q in block["printers"]]
    assert len(ids) == len(set(ids)) == 4
    assert "within" in p.stderr


def test_detect_never_touches_a_configured_printers_port(ports, tmp_path):
    held = [(n, path, e) for n, path, _, e in ports if e is not None][:2]
    conf = tmp_path / "ecfd.conf"
    conf.write_text(json.dumps({"printers": [
        {"id": "caixa%d" % i, "model": e.model, "port": path}
        for i, (_, path, e) in enumerate(held)]}))
    before = [len(e.frames()) for _, _, e in held]
    p = detect(["--config", str(conf)] + [path for _, path, _, _ in ports])
    found = {q["port"] for q in json.loads(p.stdout)["printers"]}
    for (name, path, e), n in zip(held, before):
        assert path not in found, name
        assert len(e.frames()) == n, name  # not a byte went to it
    assert p.stderr.count("held by the configured printer") == 2


@pytest.mark.parametrize("args", [["--wait", "0"], ["--wait", "x"], ["--bogus"]])
def test_detect_refuses_bad_arguments(args):
    p = subprocess.run([ECFD, "detect", *args], capture_output=True, text=True, timeout=30)
    assert p.returncode == 2


def test_detect_with_nothing_answering_fails(tmp_path):
    m, s = pty.openpty()
    try:
        p = detect([os.ttyname(s)])
    finally:
        os.close(m)
        os.close(s)
    assert p.returncode == 1
    assert json.loads(p.stdout) == {"printers": []}
