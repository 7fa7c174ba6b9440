"""The ecfd package's systemd unit and default configuration: a service of
its own user that can still open serial ports, and a configuration that names
no printer and listens on loopback only."""

import json
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PKG = os.path.join(HERE, "..", "..", "packaging", "ecfd")


def unit():
    """The unit's settings as (section, key) -> [values] (keys repeat)."""
    out, section = {}, None
    with open(os.path.join(PKG, "ecfd.service"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            out.setdefault((section, key), []).append(value)
    return out


def one(u, key, section="Service"):
    values = u.get((section, key), [])
    assert len(values) == 1, "%s=: %r" % (key, values)
    return values[0]


def config():
    # JSON with whole-line // comments, as the daemon reads it.
    with open(os.path.join(PKG, "ecfd.conf"), encoding="utf-8") as f:
        text = "".join(l for l in f if not l.lstrip().startswith("//"))
    return json.loads(text)


@pytest.mark.parametrize("key,value", [
    ("User", "_ecfd"),
    ("Group", "_ecfd"),
    ("StateDirectory", "ecfd"),
    ("Restart", "on-failure"),
    ("NoNewPrivileges", "yes"),
    ("ProtectSystem", "strict"),
    ("ProtectHome", "yes"),
    ("PrivateTmp", "yes"),
    ("DevicePolicy", "closed"),
    ("CapabilityBoundingSet", ""),
    ("UMask", "0077"),
])
def test_unit_settings(key, value):
    assert one(unit(), key) == value


def test_unit_can_open_serial_ports():
    u = unit()
    assert "dialout" in one(u, "SupplementaryGroups").split()
    # A private /dev would hide the ports; the closed device list lets them in.
    assert u.get(("Service", "PrivateDevices"), ["no"]) == ["no"]
    allowed = {v.split()[0] for v in u[("Service", "DeviceAllow")]}
    assert {"char-ttyS", "char-ttyUSB", "char-ttyACM"} <= allowed
    # --emulate's printers are pseudo-terminals.
    assert {"char-pts", "/dev/ptmx"} <= allowed
    families = one(u, "RestrictAddressFamilies").split()
    assert {"AF_INET", "AF_INET6", "AF_UNIX"} == set(families)


def test_unit_runs_the_packaged_daemon_with_the_packaged_configuration():
    u = unit()
    exec_start = one(u, "ExecStart").split()
    assert exec_start[0] == "/usr/bin/ecfd"
    assert exec_start[exec_start.index("--config") + 1] == "/etc/ecfd/ecfd.conf"
    assert one(u, "WantedBy", "Install") == "multi-user.target"


def test_default_configuration_names_no_printer_and_listens_on_loopback():
    c = config()
    assert c["printers"] == []
    hosts = [l.rsplit(":", 1)[0].strip("[]") for l in c["listen"]]
    assert hosts and set(hosts) <= {"127.0.0.1", "::1"}
    assert "tokenFile" not in c
    # The journal lives in the unit's StateDirectory.
    assert c["journal"].startswith("/var/lib/" + one(unit(), "StateDirectory") + "/")
    assert c["apiDir"] == "/usr/share/ecfd/api"


def test_conffiles_and_maintainer_scripts():
    with open(os.path.join(PKG, "conffiles")) as f:
        assert f.read().split() == ["/etc/ecfd/ecfd.conf"]
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(PKG, script)
        assert os.access(path, os.X_OK), script
        subprocess.run(["sh", "-n", path], check=True)
    with open(os.path.join(PKG, "postinst")) as f:
        text = f.read()
    assert "adduser --system" in text and "_ecfd dialout" in text


def test_systemd_takes_the_unit(tmp_path):
    sa = shutil.which("systemd-analyze")
    if not sa:
        pytest.skip("systemd-analyze not found")
    # verify wants the binary to exist: the unit as it stands, run by true.
    with open(os.path.join(PKG, "ecfd.service"), encoding="utf-8") as f:
        text = f.read().replace("ExecStart=/usr/bin/ecfd", "ExecStart=/bin/true", 1)
    path = tmp_path / "ecfd.service"
    path.write_text(text)
    r = subprocess.run([sa, "verify", "--man=no", str(path)], capture_output=True, text=True)
    if "Failed to" in r.stderr and "bus" in r.stderr.lower():
        pytest.skip("systemd-analyze cannot run here: " + r.stderr.strip())
    assert r.returncode == 0 and r.stderr.strip() == "", r.stderr
