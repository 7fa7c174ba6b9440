"""ecfd from a real browser (headless Chromium): the example web POS page,
served from one loopback origin, sells a receipt through ecfd on another;
the same page from an origin ecfd does not allow is refused and nothing
reaches the printer; the admin page shows the new receipt and its line
trace, and its screenshot is kept (ECFD_ARTIFACTS, else the test's
directory)."""

import functools
import http.server
import os
import threading
import time

import pytest

import browser
from conftest import Ecfd, free_port, sale
from test_shop import TOKEN, config, other_program, other_sale

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    """The POS pages on their own loopback port, ecfd with an emulated
    printer allowing that origin only, and a browser."""
    tmp = str(tmp_path_factory.mktemp("browser"))
    port = free_port()
    httpd = http.server.ThreadingHTTPServer(
        ("127.0.0.1", port), functools.partial(Quiet, directory=os.path.abspath(WEB)))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    pos_origin = "http://127.0.0.1:%d" % port
    s = Ecfd(tmp, ["caixa1=fiskal32:emulated"],
             extra=["--emulate", "--allow-origin", pos_origin])
    s.start()
    d = browser.start()
    try:
        yield {"ecfd": s, "port": port, "browser": d, "tmp": tmp}
    finally:
        browser.stop(d)
        s.stop()
        httpd.shutdown()


def wait(d, script, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        v = d.execute_script(script)
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("page: %s never held (%s)" % (script, d.page_source[:2000]))


def paper(s):
    with open(os.path.join(s.tmp, "emulator-caixa1.paper.txt"), encoding="utf-8",
              errors="replace") as f:
        return f.read()


def sell(shop, host, mark, extra=""):
    d, s = shop["browser"], shop["ecfd"]
    d.get("http://%s:%d/example/pos.html?ecfd=http://127.0.0.1:%d&printer=caixa1%s"
          % (host, shop["port"], s.port, extra))
    d.execute_script("document.getElementById('mark').value = arguments[0]", mark)
    d.execute_script("document.getElementById('sell').click()")
    state = wait(d, "const r = document.getElementById('result');"
                    "return r.dataset.state && r.dataset.state !== 'pending' && r.dataset.state;",
                 timeout=120)
    return state, d.execute_script("return document.getElementById('result').dataset.key")


def test_pos_page_sells_a_receipt(shop):
    state, key = sell(shop, "127.0.0.1", "BROWSER1")
    assert state == "printed"
    assert key
    assert paper(shop["ecfd"]).count("K:BROWSER1") == 1
    row = [r for r in shop["ecfd"].request("GET", "/journal", "/journal").body["receipts"]
           if r["key"] == key]
    assert row and row[0]["state"] == "printed"
    shop["sold"] = key


def test_pos_page_from_another_origin_is_refused(shop):
    # localhost:PORT is another origin than 127.0.0.1:PORT.
    before = shop["ecfd"].request("GET", "/journal", "/journal").body["receipts"]
    state, _ = sell(shop, "localhost", "BROWSER2", "&giveUp=2000")
    assert state == "error"
    assert "K:BROWSER2" not in paper(shop["ecfd"])
    assert shop["ecfd"].request("GET", "/journal", "/journal").body["receipts"] == before


def test_admin_page_shows_the_receipt_and_its_trace(shop):
    key = shop.get("sold")
    if not key:
        state, key = sell(shop, "127.0.0.1", "BROWSER3")
        assert state == "printed"
    d, s = shop["browser"], shop["ecfd"]
    d.get("http://127.0.0.1:%d/" % s.port)
    wait(d, "return document.body.dataset.loaded")
    assert "caixa1" in d.find_element("id", "printers").text
    wait(d, "return [...document.querySelectorAll('#receipts tbody tr')]"
            ".some(r => r.dataset.key === arguments[0])".replace("arguments[0]", repr(key)))
    d.execute_script("[...document.querySelectorAll('#receipts tbody tr')]"
                     ".find(r => r.dataset.key === arguments[0]).click()", key)
    wait(d, "return document.querySelectorAll('#trace tbody tr.frame').length >= 4")
    assert key in d.find_element("id", "trace-key").text
    wait(d, "return document.getElementById('paper').textContent.includes('K:BROWSER')")
    # The live line while the admin page's test receipt prints.
    d.execute_script("document.querySelector('#printers tr[data-printer=caixa1] "
                     "button[data-op=\\'test receipt\\']').click()")
    wait(d, "return document.getElementById('live').textContent.includes('frame')", timeout=120)
    wait(d, "return document.getElementById('message').textContent.includes('printed')",
         timeout=120)
    out = os.environ.get("ECFD_ARTIFACTS") or shop["tmp"]
    os.makedirs(out, exist_ok=True)
    shot = os.path.join(out, "admin-page.png")
    assert d.save_screenshot(shot)
    print("admin page screenshot:", shot)
    assert os.path.getsize(shot) > 1000



# ecfd.js's retries, against a scripted fetch inside the browser: each step
# is what the fetch does for one attempt ("throw" a network error, "hang"
# past the time-out, or an answer [status, body, Retry-After]).
RETRY_CASES = [
    ("network error then printed", ["throw", [200, {"state": "printed"}]], "printed", 2),
    ("time-out then printed", ["hang", [200, {"state": "printed"}]], "printed", 2),
    ("pending, unavailable, then printed",
     [[202, {"state": "pending"}, "0"], [503, {"type": "urn:ecfd:problem:queue-full"}, "0"],
      [200, {"state": "printed"}]], "printed", 3),
    ("not printed is final, not sent again",
     [[503, {"type": "urn:ecfd:problem:paper-out", "state": "not-printed"}, "0"]], "error 503", 1),
    ("attention is final", [[500, {"type": "urn:ecfd:problem:attention", "state": "attention"}]],
     "error 500", 1),
    ("a refusal recorded nowhere is sent again",
     [[503, {"type": "urn:ecfd:problem:unavailable", "state": "not-printed", "final": False}, "0"],
      [200, {"state": "printed"}]], "printed", 2),
    ("a refused receipt is not sent again",
     [[422, {"type": "urn:ecfd:problem:printer-refused", "state": "not-printed"}]], "error 422", 1),
    ("a cancelled receipt is final, not sent again",
     [[200, {"state": "cancelled", "receiptNumber": 7}]], "error 200", 1),
    ("a conflict is not sent again",
     [[422, {"type": "urn:ecfd:problem:conflict", "state": "printed", "receiptNumber": 7}]],
     "error 422", 1),
    ("no final answer within giveUp", ["throw"] * 50, "error 0", None),
]

RETRY_SCRIPT = """
const [steps, done] = [arguments[0], arguments[arguments.length - 1]];
import('/ecfd.js').then(async (m) => {
  const keys = [];
  let i = 0;
  const fetch = (url, init) => {
    keys.push(init.headers['Idempotency-Key']);
    const step = steps[Math.min(i++, steps.length - 1)];
    if (step === 'throw') return Promise.reject(new TypeError('Failed to fetch'));
    if (step === 'hang') return new Promise((_, reject) =>
      init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    const [status, body, after] = step;
    const h = new Headers(after !== undefined ? {'Retry-After': after} : {});
    return Promise.resolve(new Response(JSON.stringify(body), {status, headers: h}));
  };
  const e = new m.Ecfd('http://127.0.0.1:1', {fetch, timeoutMs: 200, retryMs: 10, giveUpMs: 600});
  let outcome;
  try {
    outcome = (await e.sell('caixa1', {items: []})).state;
  } catch (err) {
    outcome = 'error ' + err.status;
  }
  const n = keys.length;
  await e.sell('caixa1', {items: []}).catch(() => {});
  done({outcome, attempts: n, same: keys.slice(0, n).every(k => k && k === keys[0]),
        fresh: keys.length > n && keys[n] !== keys[0]});
}).catch((err) => done({outcome: 'import failed: ' + err}));
"""


@pytest.mark.parametrize("case", RETRY_CASES, ids=[c[0] for c in RETRY_CASES])
def test_ecfd_js_retries_with_the_same_key(shop, case):
    name, steps, outcome, attempts = case
    d = shop["browser"]
    if not d.current_url.startswith("http://127.0.0.1:%d/" % shop["port"]):
        d.get("http://127.0.0.1:%d/example/pos.html" % shop["port"])
    d.set_script_timeout(30)
    r = d.execute_async_script(RETRY_SCRIPT, steps)
    assert r["outcome"] == outcome, (name, r)
    assert r["same"] and r["fresh"], (name, r)  # one key per receipt, a new one for the next
    if attempts is not None:
        assert r["attempts"] == attempts, (name, r)


SELL_SCRIPT = """
const [base, receipt, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
import('/ecfd.js').then(async (m) => {
  const e = new m.Ecfd(base, {retryMs: 200, giveUpMs: 20000});
  let attempts = 0, key = null;
  try {
    const a = await e.sell('p1', receipt, {onAttempt: (n, k) => { attempts = n; key = k; }});
    done({outcome: a.state, attempts, key});
  } catch (err) {
    done({outcome: 'error ' + err.status, state: err.state,
          type: err.problem && err.problem.type, attempts, key});
  }
}).catch((err) => done({outcome: 'import failed: ' + err}));
"""


def test_ecfd_js_gives_up_at_once_on_a_final_not_printed(shop, emulator, tmp_path):
    # Paper out: ecfd answers 503 not-printed and records it, so the key
    # always gets it again. sell() rejects at once with it, rather than
    # sending the key again until giveUpMs.
    e = emulator("fiskal32")
    s = Ecfd(str(tmp_path), ["p1=fiskal32:" + e.path],
             extra=["--allow-origin", "http://127.0.0.1:%d" % shop["port"]])
    s.start()
    try:
        e.command("fault paper-out")
        d = shop["browser"]
        if not d.current_url.startswith("http://127.0.0.1:%d/" % shop["port"]):
            d.get("http://127.0.0.1:%d/example/pos.html" % shop["port"])
        d.set_script_timeout(60)
        receipt = {"items": [{"code": "1", "description": "CAFE", "quantity": "1",
                              "unitPrice": "8.90", "taxRate": "01"}],
                   "payments": [{"description": "DINHEIRO", "amount": "10.00"}],
                   "message": "K:JSPAPER"}
        r = d.execute_async_script(SELL_SCRIPT, "http://127.0.0.1:%d" % s.port, receipt)
        assert r["outcome"] == "error 503", r
        assert (r["state"], r["type"]) == ("not-printed", "urn:ecfd:problem:paper-out"), r
        assert r["attempts"] == 1, r
        again = s.receipt("p1", r["key"], receipt)
        assert (again.status, again.body["state"]) == (503, "not-printed")
        assert "final" not in again.body  # recorded: the key's last word
        assert e.printed("K:JSPAPER") == 0
    finally:
        s.stop()


def test_admin_page_lists_documents_made_outside_the_service_first(shop, emulator, tmp_path):
    # Another program sells while ecfd is down; then a person's acceptance
    # of the printer is a newer event, yet the outside document leads the list.
    e = emulator("fiskal32")
    s = Ecfd(str(tmp_path), [], extra=config(str(tmp_path), e.path))
    s.start()
    try:
        assert s.receipt("p1", "adm-ev-0", sale("fiskal32", "adm-ev-0")).status == 200
        s.kill()
        other_program(e, other_sale(500, "KEYPAD-1"))
        s.start()
        assert s.request("GET", "/printers/p1", "/printers/{id}").status == 200
        ok = s.request("POST", "/printers/p1/accept", "/printers/{id}/accept",
                       body={"by": "tecnico", "note": "checked"},
                       headers={"Authorization": "Bearer " + TOKEN})
        assert ok.status == 200, ok.body
        d = shop["browser"]
        d.get("http://127.0.0.1:%d/" % s.port)
        wait(d, "return document.body.dataset.loaded")
        kinds = wait(d, "const k = [...document.querySelectorAll('#events tbody tr')]"
                        ".map(r => r.dataset.kind); return k.length >= 2 && k;")
        assert kinds[0] == "outside-document" and "printer-accepted" in kinds, kinds
        first = d.find_element("css selector", "#events tbody tr").text
        assert "p1" in first and "receiptCounter" in first and "grandTotal" in first, first
    finally:
        s.stop()


def test_admin_page_resolves_a_receipt_waiting_for_a_person(shop, emulator, tmp_path):
    # A receipt in attention gets its buttons; the person's name, why and
    # the number on the paper go with the token, and the row is printed.
    from test_api import leave_for_a_person
    e = emulator("fiskal32")
    s = Ecfd(str(tmp_path), [], extra=config(str(tmp_path), e.path))
    s.start()
    try:
        s.stop()
        leave_for_a_person(s.journal, ["adm-att-1"])
        s = Ecfd(str(tmp_path), [], extra=config(str(tmp_path), e.path))
        s.start()
        d = shop["browser"]
        d.get("http://127.0.0.1:%d/" % s.port)
        d.execute_script("sessionStorage.setItem('ecfd-token', arguments[0])", TOKEN)
        d.refresh()
        wait(d, "return document.body.dataset.loaded")
        wait(d, "return document.querySelector('#receipts button[data-resolve=printed]')")
        d.execute_script(
            "const answers = ['ana', 'receipt 23 is on the roll', '23'];"
            "window.prompt = () => answers.shift();"
            "document.querySelector('#receipts button[data-resolve=printed]').click();")
        wait(d, "const r = [...document.querySelectorAll('#receipts tbody tr')]"
                ".find(r => r.dataset.key === 'adm-att-1');"
                "return r && r.className.startsWith('printed');")
        t = s.request("GET", "/tasks/task-adm-att-1", "/tasks/{id}")
        assert t.body["state"] == "printed" and t.body["result"]["receiptNumber"] == 23, t.body
        assert t.body["result"]["resolved"]["by"] == "ana"
        assert d.find_element("css selector", "#message").text.startswith("adm-att-1: resolved")
    finally:
        s.stop()
