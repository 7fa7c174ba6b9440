"""ecfd for browsers and for monitoring, against emulated printers: the
origins a web POS may call from (CORS and private network preflights), the
admin page and its files, the emulated printers' paper, line and traces,
and /metrics checked by promtool. Every answer openapi.yaml describes is
checked against it."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import ROOT, Ecfd, free_port, sale

POS = "https://pos.example"
OTHER = "https://evil.example"


def raw(s, method, path, headers=None, body=None):
    """A request exactly as given (Host included), without checking it."""
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
    try:
        conn.putrequest(method, path, skip_host="Host" in (headers or {}))
        data = json.dumps(body).encode() if body is not None else None
        h = dict(headers or {})
        if data is not None:
            h.setdefault("Content-Type", "application/json")
            h["Content-Length"] = str(len(data))
        for k, v in h.items():
            conn.putheader(k, v)
        conn.endheaders(data)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def frames(emu):
    return [f for f in emu.frames() if f.get("event") == "frame"]


PREFLIGHT = {"Access-Control-Request-Method": "POST",
             "Access-Control-Request-Headers": "content-type,idempotency-key"}

# (what, method, headers, status, headers that must be there, headers that must not)
ORIGIN_CASES = [
    ("preflight from the POS with private network access", "OPTIONS",
     dict(PREFLIGHT, Origin=POS, **{"Access-Control-Request-Private-Network": "true"}), 204,
     {"access-control-allow-origin": POS, "access-control-allow-private-network": "true"},
     ["www-authenticate"]),
    ("preflight from the POS without private network access", "OPTIONS",
     dict(PREFLIGHT, Origin=POS), 204, {"access-control-allow-origin": POS},
     ["access-control-allow-private-network"]),
    ("preflight from another origin", "OPTIONS",
     dict(PREFLIGHT, Origin=OTHER, **{"Access-Control-Request-Private-Network": "true"}), 403,
     {}, ["access-control-allow-origin", "access-control-allow-private-network"]),
    ("preflight from an origin that only starts like the POS's", "OPTIONS",
     dict(PREFLIGHT, Origin=POS + ".evil.example"), 403, {}, ["access-control-allow-origin"]),
    ("preflight from a sandboxed page (origin null)", "OPTIONS",
     dict(PREFLIGHT, Origin="null"), 403, {}, ["access-control-allow-origin"]),
    ("status read from the POS", "GET", {"Origin": POS}, 200,
     {"access-control-allow-origin": POS, "vary": "Origin"}, []),
    ("status read from another origin", "GET", {"Origin": OTHER}, 403, {},
     ["access-control-allow-origin"]),
    ("the admin page's own origin", "GET", {"Origin": "http://127.0.0.1:{port}"}, 200, {},
     ["access-control-allow-origin"]),
    ("the admin page's origin under a name rebound to loopback", "GET",
     {"Origin": "http://rebound.example:{port}", "Host": "rebound.example:{port}"}, 403, {}, []),
    ("a rebound name without an origin", "GET", {"Host": "rebound.example:{port}"}, 403, {}, []),
    ("no browser at all", "GET", {}, 200, {}, ["access-control-allow-origin"]),
]


@pytest.fixture
def pos_service(emulator, service):
    emu = emulator("fiskal32")
    s = service(["caixa1=fiskal32:" + emu.path], extra=["--allow-origin", POS])
    return s, emu


@pytest.mark.parametrize("case", ORIGIN_CASES, ids=[c[0] for c in ORIGIN_CASES])
def test_origins(pos_service, case):
    s, emu = pos_service
    what, method, headers, status, present, absent = case
    h = {k: v.replace("{port}", str(s.port)) for k, v in headers.items()}
    path = "/printers/caixa1/receipts" if method == "OPTIONS" else "/printers/caixa1"
    st, got, body = raw(s, method, path, h)
    assert st == status, (what, st, body)
    for k, v in present.items():
        assert got.get(k) == v, (what, k, got)
    for k in absent:
        assert k not in got, (what, k, got)
    if st == 403:
        assert json.loads(body)["type"] == "urn:ecfd:problem:forbidden"


def test_receipt_from_a_refused_origin_never_reaches_the_printer(pos_service):
    s, emu = pos_service
    before = len(frames(emu))
    st, got, body = raw(s, "POST", "/printers/caixa1/receipts",
                        {"Origin": OTHER, "Idempotency-Key": "k-" + uuid.uuid4().hex},
                        sale("fiskal32", "REFUSED"))
    assert st == 403
    assert len(frames(emu)) == before
    assert s.request("GET", "/journal", "/journal").body["receipts"] == []
    assert not emu.printed("REFUSED")


# A page of another site reaching the printers without an Origin (an <img>,
# a <script>, a link): (what, headers, the origin the refusal names).
NO_ORIGIN_FOREIGN = [
    ("img from another site", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors",
                               "Sec-Fetch-Dest": "image", "Referer": OTHER + "/shop.html"}, OTHER),
    ("img from another port of localhost", {"Sec-Fetch-Site": "same-site",
                                            "Sec-Fetch-Mode": "no-cors"}, "another site"),
    ("link followed from another site, referrer hidden", {"Sec-Fetch-Site": "cross-site",
                                                          "Sec-Fetch-Mode": "navigate"},
     "another site"),
    ("older browser: a Referer of another origin", {"Referer": OTHER + "/x?y=1"}, OTHER),
    ("older browser: a Referer of another port", {"Referer": "http://127.0.0.1:1/"},
     "http://127.0.0.1:1"),
]
# Browsers' requests the service vouches for, and programs that are no
# browser: they reach the printer as before.
NO_ORIGIN_VOUCHED = [
    ("no browser headers at all (curl, a POS program)", {}),
    ("the admin page's own fetch", {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors",
                                    "Referer": "http://127.0.0.1:{port}/"}),
    ("an address typed by a person", {"Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate"}),
    ("an <img> on the allowed POS's page", {"Sec-Fetch-Site": "cross-site",
                                            "Sec-Fetch-Mode": "no-cors", "Referer": POS + "/"}),
    ("older browser on the admin page", {"Referer": "http://127.0.0.1:{port}/admin"}),
]
PRINTER_READS = ["/printers/caixa1", "/printers/caixa1/registers/03"]


def test_a_page_of_another_site_never_reaches_the_printer_without_an_origin(pos_service):
    s, emu = pos_service
    for what, headers, named in NO_ORIGIN_FOREIGN:
        for path in PRINTER_READS:
            before = len(frames(emu))
            st, got, body = raw(s, "GET", path, headers)
            assert st == 403, (what, path, st, body)
            problem = json.loads(body)
            assert problem["type"] == "urn:ecfd:problem:forbidden", (what, problem)
            assert named in problem["title"], (what, problem)
            assert "access-control-allow-origin" not in got, (what, got)
            assert len(frames(emu)) == before, (what, path)
    for what, headers in NO_ORIGIN_VOUCHED:
        h = {k: v.replace("{port}", str(s.port)) for k, v in headers.items()}
        for path in PRINTER_READS:
            before = len(frames(emu))
            st, got, body = raw(s, "GET", path, h)
            assert st == 200, (what, path, st, body)
            assert len(frames(emu)) > before, (what, path)


def test_receipt_from_the_pos_prints_once_and_is_readable_there(pos_service):
    s, emu = pos_service
    key = "k-" + uuid.uuid4().hex
    doc = sale("fiskal32", "FROMPOS")
    for _ in range(2):
        r = s.receipt("caixa1", key, doc, headers={"Origin": POS})
        assert r.status in (200, 201) and r.body["state"] == "printed"
        assert r.header("Access-Control-Allow-Origin") == POS
        assert "Location" in r.header("Access-Control-Expose-Headers")
    assert emu.paper_text().count("K:FROMPOS") == 1


def test_allowed_origins_from_the_configuration(tmp_path, emulator):
    emu = emulator("fiskal32")
    conf = tmp_path / "ecfd.conf"
    conf.write_text(json.dumps({"allowOrigins": [POS, "http://127.0.0.1:9"]}))
    s = Ecfd(str(tmp_path), ["caixa1=fiskal32:" + emu.path], extra=["--config", str(conf)])
    s.start()
    try:
        for origin, status in [(POS, 204), ("http://127.0.0.1:9", 204), (OTHER, 403)]:
            st, got, _ = raw(s, "OPTIONS", "/printers/caixa1/receipts",
                             dict(PREFLIGHT, Origin=origin))
            assert st == status, origin
    finally:
        s.stop()


@pytest.mark.parametrize("args,config", [
    (["--allow-origin", "pos.example"], None),
    (["--allow-origin", "https://pos.example/"], None),
    (["--allow-origin", "https://pos.example/path"], None),
    (["--allow-origin", "*"], None),
    ([], {"allowOrigins": ["*"]}),
    ([], {"allowOrigins": ["https://pos.example/x"]}),
], ids=["no scheme", "trailing slash", "path", "wildcard", "wildcard in config",
        "path in config"])
def test_bad_origins_are_refused_at_start(tmp_path, args, config):
    extra = list(args)
    if config is not None:
        conf = tmp_path / "ecfd.conf"
        conf.write_text(json.dumps(config))
        extra += ["--config", str(conf)]
    s = Ecfd(str(tmp_path), [], extra=extra)
    p = subprocess.run(s.args(), capture_output=True, text=True, timeout=30)
    assert p.returncode in (1, 2), p
    assert "origin" in p.stderr.lower()


# The admin page and what it is built from.
ASSETS = [("/", "text/html"), ("/web/admin.html", "text/html"), ("/web/admin.js", "text/javascript"),
          ("/web/admin.css", "text/css"), ("/web/ecfd.js", "text/javascript")]


@pytest.mark.parametrize("path,ctype", ASSETS, ids=[a[0] for a in ASSETS])
def test_admin_page_files(pos_service, path, ctype):
    s, _ = pos_service
    st, h, body = raw(s, "GET", path)
    assert st == 200 and h["content-type"].startswith(ctype)
    text = body.decode()
    # Nothing is loaded from elsewhere.
    for attr in ('src="http', "src='http", 'href="http', "href='http", "@import", "url(http"):
        assert attr not in text, (path, attr)
    if ctype == "text/html":
        assert "default-src 'self'" in h["content-security-policy"]
        assert h["x-frame-options"] == "DENY"


def test_emulated_printer_paper_trace_and_line(tmp_path):
    s = Ecfd(str(tmp_path), ["caixa1=fiskal32:emulated"], extra=["--emulate"])
    s.start()
    try:
        # The live line: opened before the receipt, it sees its frames.
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        conn.request("GET", "/printers/caixa1/line")
        live = conn.getresponse()
        assert live.status == 200
        assert live.getheader("Content-Type").startswith("text/event-stream")
        key = "k-" + uuid.uuid4().hex
        r = s.receipt("caixa1", key, sale("fiskal32", "ROLL"))
        assert r.body["state"] == "printed"
        seen = b""
        while b"data: " not in seen:
            seen += live.fp.readline()
        event = json.loads(seen.split(b"data: ", 1)[1].split(b"\n")[0])
        assert event["event"] in ("frame", "reply", "report", "noise", "garbage") or "seq" in event
        conn.close()

        # Live views are few, so that receipts always find a thread.
        more, opened, refused = [], 0, None
        for _ in range(9):
            c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            c.request("GET", "/printers/caixa1/line")
            r = c.getresponse()
            more.append(c)
            if r.status != 200:
                refused = r
                break
            opened += 1
        # The first view, closed by now, may still count until its next write.
        assert refused is not None and refused.status == 503 and 7 <= opened <= 8, opened
        assert refused.getheader("Retry-After")
        assert s.request("GET", "/printers", "/printers").status == 200
        for c in more:
            c.close()

        paper = s.request("GET", "/printers/caixa1/paper", "/printers/{id}/paper")
        assert paper.status == 200 and "K:ROLL" in paper.body
        t = s.request("GET", "/printers/caixa1/trace?key=" + key, "/printers/{id}/trace")
        assert t.status == 200 and t.body["key"] == key
        names = [f.get("name") for f in t.body["frames"] if f.get("event") == "frame"]
        assert len(names) >= 4, t.body  # open, item, payment, closing at the least
        other = s.request("GET", "/printers/caixa1/trace?key=unknown", "/printers/{id}/trace")
        assert other.body["frames"] == []
    finally:
        s.stop()


@pytest.mark.parametrize("path", ["/printers/caixa1/paper", "/printers/caixa1/trace?key=x",
                                  "/printers/caixa1/line", "/printers/nosuch/paper"])
def test_paper_and_line_only_for_emulated_printers(pos_service, path):
    s, _ = pos_service
    template = "/printers/{id}/" + path.split("/")[3].split("?")[0]
    r = s.request("GET", path, template)
    assert r.status == 404


def promtool():
    p = shutil.which("promtool")
    if not p:
        pytest.skip("promtool missing (Debian's prometheus; scripts/deps.sh installs it)")
    return p


def metrics(s):
    r = s.request("GET", "/metrics", "/metrics")
    assert r.status == 200
    return r.body


def value(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    raise AssertionError("%s not in the metrics" % name)


def test_metrics_follow_receipts_and_the_printer(pos_service):
    s, emu = pos_service
    text = metrics(s)
    p = subprocess.run([promtool(), "check", "metrics"], input=text, capture_output=True,
                       text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    assert value(text, "ecfd_journal_rows") == 0

    r = s.receipt("caixa1", "k-" + uuid.uuid4().hex, sale("fiskal32", "METRICS"))
    assert r.body["state"] == "printed"
    emu.command("fault paper-low")
    assert s.request("GET", "/printers/caixa1", "/printers/{id}").status == 200
    text = metrics(s)
    p = subprocess.run([promtool(), "check", "metrics"], input=text, capture_output=True,
                       text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    expected = {
        'ecfd_receipts{state="printed"}': 1,
        'ecfd_receipts{state="not-printed"}': 0,
        "ecfd_receipts_uncertain": 0,
        "ecfd_receipt_uncertain_oldest_seconds": 0,
        "ecfd_journal_rows": 1,
        'ecfd_printer_up{printer="caixa1"}': 1,
        'ecfd_printer_paper_low{printer="caixa1"}': 1,
        'ecfd_printer_memory_low{printer="caixa1"}': 0,
        'ecfd_printer_queue_length{printer="caixa1"}': 0,
        'ecfd_receipts_settled{outcome="printed"}': 0,
    }
    for name, v in expected.items():
        assert value(text, name) == v, name
    # The receipt and the status read were both exchanges with the printer.
    assert value(text, 'ecfd_exchange_duration_seconds_count{printer="caixa1"}') == 2
    emu.command("clear paper-low")
    emu.command("fault memory-low")
    s.request("GET", "/printers/caixa1", "/printers/{id}")
    text = metrics(s)
    assert value(text, 'ecfd_printer_paper_low{printer="caixa1"}') == 0
    assert value(text, 'ecfd_printer_memory_low{printer="caixa1"}') == 1


def test_alert_rules_and_scrape_configuration(tmp_path):
    tool = promtool()
    docs = os.path.join(ROOT, "docs", "monitoring")
    p = subprocess.run([tool, "check", "rules", os.path.join(docs, "ecfd-alerts.yml")],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    # The scrape configuration as a till's Prometheus host would hold it.
    etc = tmp_path / "etc"
    etc.mkdir()
    (etc / "ecfd.token").write_text("x" * 32 + "\n")
    (etc / "ecfd-tills.json").write_text('[{"targets": ["till-0042.shops.example:8765"]}]')
    with open(os.path.join(docs, "prometheus.yml"), encoding="utf-8") as f:
        conf = f.read().replace("/etc/prometheus/", str(etc) + "/")
    (tmp_path / "prometheus.yml").write_text(conf)
    shutil.copy(os.path.join(docs, "ecfd-alerts.yml"), tmp_path / "ecfd-alerts.yml")
    p = subprocess.run([tool, "check", "config", str(tmp_path / "prometheus.yml")],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    p = subprocess.run([tool, "test", "rules", os.path.join(docs, "ecfd-alerts.test.yml")],
                       capture_output=True, text=True, cwd=docs)
    assert p.returncode == 0, p.stdout + p.stderr


def test_beyond_loopback_the_page_loads_and_the_data_needs_the_token(tmp_path, emulator):
    emu = emulator("fiskal32")
    token = "web-" + "t" * 28
    tf = tmp_path / "token"
    tf.write_text(token + "\n")
    tf.chmod(0o600)
    s = Ecfd(str(tmp_path), ["caixa1=fiskal32:" + emu.path],
             extra=["--token-file", str(tf)])
    s.port = free_port()
    # Listening beyond loopback (every address), reached here through 127.0.0.1.
    s.extra += ["--listen", "0.0.0.0:%d" % s.port]
    s.proc = subprocess.Popen(s.args()[:1] + s.args()[3:], stdout=s.log, stderr=s.log)
    try:
        deadline = 50
        while deadline:
            try:
                raw(s, "GET", "/web/ecfd.js")
                break
            except OSError:
                deadline -= 1
                time.sleep(0.1)
        auth = {"Authorization": "Bearer " + token}
        for method, path, headers, status in [
            ("GET", "/", {}, 200),
            ("GET", "/web/admin.js", {}, 200),
            ("GET", "/web/ecfd.js", {}, 200),
            ("GET", "/printers", {}, 401),
            ("GET", "/metrics", {}, 401),
            ("GET", "/journal", {}, 401),
            ("GET", "/web/nosuch.js", {}, 401),
            ("POST", "/", {}, 401),
            ("GET", "/metrics", auth, 200),
            ("GET", "/printers", auth, 200),
            # Any Host is fine here (the token is the check).
            ("GET", "/printers", dict(auth, Host="till-0042.shops.example:%d" % s.port), 200),
        ]:
            st, _, body = raw(s, method, path, headers)
            assert st == status, (method, path, headers, st, body)
    finally:
        s.stop()


def test_metrics_of_a_receipt_left_uncertain_and_settled(emulator, service):
    # The payment is slow, so the receipt is on the printer, unfinished,
    # when its worker is killed: uncertain until settled from the printer.
    e = emulator("fiskal32", extra=["--fault", "04:delay:1"])
    s = service(["p1=fiskal32:" + e.path])
    doc = sale("fiskal32", "unc-1")
    r = s.receipt("p1", "unc-1", doc, headers={"Prefer": "respond-async"})
    assert r.status == 202
    end = time.time() + 30
    while not any(f.get("name") == "Pagamento" for f in e.frames()):
        assert time.time() < end
        time.sleep(0.02)
    text = metrics(s)
    assert value(text, "ecfd_receipts_uncertain") == 1
    assert value(text, "ecfd_receipt_uncertain_oldest_seconds") > 0
    for pid in s.workers():
        os.kill(pid, signal.SIGKILL)
    final = s.until_final("p1", "unc-1", doc)
    assert final.body["state"] == "not-printed", final.body
    text = metrics(s)
    assert value(text, "ecfd_receipts_uncertain") == 0
    assert value(text, "ecfd_receipt_uncertain_oldest_seconds") == 0
    assert value(text, 'ecfd_receipts{state="not-printed"}') == 1
    assert value(text, 'ecfd_receipts_settled{outcome="not-printed"}') == 1
    assert value(text, 'ecfd_receipts_settled{outcome="printed"}') == 0


# The emulated printer reads text in the code page the service writes it in:
# (the printer's codePage in the configuration, or none: the default).
EMULATED_CODE_PAGES = [None, "cp850", "cp1252", "latin1"]


@pytest.mark.parametrize("code_page", EMULATED_CODE_PAGES, ids=lambda c: c or "default")
def test_the_emulated_printer_prints_accents_as_sent(tmp_path, code_page):
    printer = {"id": "caixa1", "model": "fiskal32", "port": "emulated"}
    if code_page:
        printer["codePage"] = code_page
    conf = tmp_path / "ecfd.json"
    conf.write_text(json.dumps({"printers": [printer]}))
    s = Ecfd(str(tmp_path), [], extra=["--emulate", "--config", str(conf)])
    s.start()
    try:
        doc = sale("fiskal32", "SÃO JOÃO")
        doc["items"][0]["description"] = "CAFÉ"
        r = s.receipt("caixa1", "k-" + uuid.uuid4().hex, doc)
        assert r.body["state"] == "printed", r.body
        with open(tmp_path / "emulator-caixa1.paper.txt", encoding="utf-8") as f:
            paper = f.read()
        assert "CAFÉ" in paper, paper
        assert "K:SÃO JOÃO" in paper, paper
    finally:
        s.stop()
