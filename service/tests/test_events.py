"""GET /journal/events: what the journal recorded beside receipts, here a
document made outside the service (another program on the printer while
ecfd was down), with the registers before and after."""

import re

from conftest import sale
from test_shop import config, other_program, other_sale

EVENTS = "/journal/events"


def events(s, query=""):
    r = s.request("GET", EVENTS + query, EVENTS)
    assert r.status == 200, r.body
    return r.body["events"]


def test_a_document_made_outside_the_service_is_listed_with_its_registers(emulator, service,
                                                                          tmp_path):
    e = emulator("fiskal32")
    s = service([], extra=config(str(tmp_path), e.path))
    assert s.receipt("p1", "ev-0", sale("fiskal32", "ev-0")).status == 200
    assert events(s, "?kind=outside-document") == []
    s.kill()
    other_program(e, other_sale(500, "KEYPAD-1"))
    s.start()
    assert s.receipt("p1", "ev-1", sale("fiskal32", "ev-1")).status == 200

    [ev] = events(s, "?kind=outside-document")
    assert (ev["printer"], ev["kind"], ev["key"], ev["by"]) == ("p1", "outside-document", None,
                                                                "ecfd")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", ev["at"]), ev["at"]
    assert "did not make" in ev["note"]
    before, after = ev["detail"]["before"], ev["detail"]["after"]
    assert after["receiptCounter"] - before["receiptCounter"] == 1
    assert after["grandTotal"] - before["grandTotal"] == 500

    # The filters and the limit, as GET /journal has them.
    for query, ids in [("", [ev["id"]]), ("?printer=p1&kind=outside-document", [ev["id"]]),
                       ("?printer=p2", []), ("?kind=printer-accepted", []),
                       ("?limit=1", [ev["id"]])]:
        assert [x["id"] for x in events(s, query) if x["kind"] == "outside-document"] == ids, query
    for bad in ("0", "10001", "x", ""):
        r = s.request("GET", EVENTS + "?limit=" + bad, EVENTS)
        assert r.status == 400 and r.body["type"].endswith(":invalid-request"), (bad, r.body)
