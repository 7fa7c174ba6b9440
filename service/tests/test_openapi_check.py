"""openapi.yaml is a sound OpenAPI 3.1 description, and openapi_check tells
answers that match it from answers that do not."""

import json

import pytest

pytest.importorskip("yaml", reason="python3-yaml missing (apt-get install python3-yaml)")
pytest.importorskip("jsonschema", reason="python3-jsonschema missing (apt-get install python3-jsonschema)")

from jsonschema import Draft202012Validator  # noqa: E402

import openapi_check  # noqa: E402
from openapi_check import METHODS, check, check_request  # noqa: E402

RAW = openapi_check.load()
SPEC = openapi_check.spec()
PROBLEM = {"Content-Type": "application/problem+json"}
JSON = {"Content-Type": "application/json; charset=utf-8"}


def walk_refs(node, out):
    if isinstance(node, dict):
        if isinstance(node.get("$ref"), str):
            out.append(node["$ref"])
        for v in node.values():
            walk_refs(v, out)
    elif isinstance(node, list):
        for v in node:
            walk_refs(v, out)
    return out


def operations():
    for path, item in SPEC["paths"].items():
        for method in METHODS:
            if method in item:
                yield path, method, item[method]


# ---- The description itself ------------------------------------------------

def test_is_openapi_31_with_202012_schemas():
    assert RAW["openapi"].startswith("3.1.")
    assert RAW["jsonSchemaDialect"] == "https://json-schema.org/draft/2020-12/schema"


def test_every_reference_resolves_inside_the_file():
    refs = walk_refs(RAW, [])
    assert refs, "no references: the test would prove nothing"
    for ref in refs:
        assert ref.startswith("#/"), ref
        openapi_check._pointer(RAW, ref)


def test_every_schema_is_valid_202012():
    for name, schema in RAW["components"]["schemas"].items():
        Draft202012Validator.check_schema(schema)
    for path, method, op in operations():
        for status, resp in op["responses"].items():
            for media in resp.get("content", {}).values():
                Draft202012Validator.check_schema(media["schema"])


def test_operations_have_unique_ids_and_every_error_is_a_problem():
    ids = [op["operationId"] for _, _, op in operations()]
    assert len(ids) == len(set(ids))
    for path, method, op in operations():
        assert "200" in op["responses"], (path, method)
        for status, resp in op["responses"].items():
            if status[0] in "45":
                assert list(resp["content"]) == ["application/problem+json"], (path, status)


def test_path_parameters_are_declared():
    for path, item in SPEC["paths"].items():
        names = {p.strip("{}") for p in path.split("/") if p.startswith("{")}
        for method in METHODS:
            if method not in item:
                continue
            params = item.get("parameters", []) + item[method].get("parameters", [])
            declared = {p["name"] for p in params if p["in"] == "path"}
            assert declared == names, (path, method)


def test_the_stable_problem_types_are_listed():
    kinds = {t.rsplit(":", 1)[1] for t in SPEC["components"]["schemas"]["ProblemType"]["enum"]}
    assert {"invalid-document", "printer-refused", "paper-out", "cover-open", "document-open",
            "timeout", "unavailable", "conflict", "queue-full"} <= kinds


def test_the_api_of_the_service_is_described():
    paths = set(SPEC["paths"])
    for p in ("/printers", "/printers/{id}", "/printers/{id}/receipts", "/tasks/{id}",
              "/printers/{id}/x-reading", "/printers/{id}/z-reading", "/printers/{id}/fiscal-memory",
              "/printers/{id}/text", "/printers/{id}/cancel-last", "/printers/{id}/drawer",
              "/printers/{id}/clock", "/printers/{id}/header", "/printers/{id}/tax-rate",
              "/printers/{id}/registers/{number}", "/printers/{id}/calls", "/journal"):
        assert p in paths, p
    receipt = SPEC["paths"]["/printers/{id}/receipts"]["post"]
    key = [p for p in receipt["parameters"] if p["name"] == "Idempotency-Key"]
    assert key and key[0]["required"] and key[0]["in"] == "header"
    assert SPEC["paths"]["/printers/{id}/calls"]["post"]["security"] == [{"bearer": []}]


# ---- Request documents -----------------------------------------------------

EXAMPLE = {"operator": "CAIXA01",
           "items": [{"code": "7891000100103", "description": "CAFE TORRADO 500G",
                      "quantity": "1", "unitPrice": "8.90", "taxRate": "01", "unit": "UN",
                      "discount": "0.50"}],
           "subtotalDiscount": "1.00",
           "payments": [{"code": "01", "description": "DINHEIRO", "amount": "20.00"}],
           "message": "OBRIGADO PELA PREFERENCIA"}


def test_the_example_receipt_is_a_valid_document():
    check_request("POST", "/printers/{id}/receipts", EXAMPLE)
    inline = SPEC["paths"]["/printers/{id}/receipts"]["post"]["requestBody"]["content"]
    check_request("POST", "/printers/{id}/receipts", inline["application/json"]["example"])


@pytest.mark.parametrize("patch,where", [
    ({"items": []}, "/items"),
    ({"tip": "1"}, "tip"),
    ({"subtotalDiscount": "1,00"}, "/subtotalDiscount"),
    ({"subtotalDiscount": -1}, "/subtotalDiscount"),
    ({"payments": [{"description": "DINHEIRO"}]}, "/payments/0"),
    ({"buyer": {"id": "1", "address": ["A", "B", "C"]}}, "/buyer/address"),
])
def test_bad_documents_are_refused_by_the_description_too(patch, where):
    doc = dict(EXAMPLE, **patch)
    with pytest.raises(AssertionError) as e:
        check_request("POST", "/printers/{id}/receipts", doc)
    assert where in str(e.value)


# ---- Answers ---------------------------------------------------------------

PRINTED = {"key": "k1", "state": "printed", "task": "t1", "printer": "caixa1",
           "receiptNumber": 42, "total": "7.40", "change": "12.60",
           "printerTime": "2026-12-13T09:00:00", "extra": "allowed"}
REFUSED = {"type": "urn:ecfd:problem:paper-out", "title": "The printer is out of paper",
           "status": 503, "detail": "item 1 (VendaItem): paper out", "key": "k1",
           "state": "not-printed", "step": "item 1", "export": "VendaItem", "code": 80,
           "meaning": "paper out", "statusByte": 80, "cancelled": True}
INVALID = {"type": "urn:ecfd:problem:invalid-document", "title": "The receipt is not valid",
           "status": 400, "key": "k1", "state": "not-printed",
           "problems": [{"pointer": "/items/0/unitPrice", "detail": "must be above zero"}]}
PRINTER = {"id": "caixa1", "model": "ecfif32", "port": "/dev/ttyS0", "state": "ready",
           "queue": 0, "lastStatus": {"code": 33, "meaning": "success", "ok": True},
           "documentOpen": False, "receiptCounter": 42, "grandTotal": "1234.56",
           "printerTime": "2026-12-13T09:00:00", "registers": {"grandTotal": 123456}}


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


GOOD = [
    ("printed", "POST", "/printers/{id}/receipts", 200, JSON, PRINTED),
    ("printed_as_bytes", "POST", "/printers/{id}/receipts", 200, JSON,
     json.dumps(PRINTED).encode()),
    ("pending", "POST", "/printers/{id}/receipts", 202,
     dict(JSON, Location="/tasks/t1", **{"Retry-After": "2"}),
     {"key": "k1", "task": "t1", "state": "pending"}),
    ("refused", "POST", "/printers/{id}/receipts", 503, dict(PROBLEM, **{"Retry-After": "5"}),
     REFUSED),
    ("invalid", "POST", "/printers/{id}/receipts", 400, PROBLEM, INVALID),
    ("conflict", "POST", "/printers/{id}/receipts", 422, PROBLEM,
     {"type": "urn:ecfd:problem:conflict", "title": "t", "status": 422, "key": "k1",
      "state": "printed", "receiptNumber": 42}),
    ("task_final", "GET", "/tasks/{id}", 200, JSON,
     {"task": "t1", "key": "k1", "state": "printed", "status": 200, "result": PRINTED}),
    ("printers", "GET", "/printers", 200, JSON, {"printers": [PRINTER]}),
    ("printer", "GET", "/printers/{id}", 200, JSON, PRINTER),
    ("headers_as_pairs", "GET", "/printers/{id}", 200, [("content-type", "application/json")],
     PRINTER),
    ("not_found", "GET", "/printers/{id}", 404, PROBLEM,
     {"type": "urn:ecfd:problem:not-found", "title": "No such printer", "status": 404}),
    ("x_reading", "POST", "/printers/{id}/x-reading", 200, JSON,
     {"calls": [{"step": "reading", "export": "IniciaXZ", "code": 33, "meaning": "ok",
                 "ok": True}]}),
    ("register", "GET", "/printers/{id}/registers/{number}", 200, JSON,
     {"calls": [{"export": "LeRegistradores", "code": 0, "meaning": "ok", "out": "0042"}],
      "value": "0042"}),
    ("call", "POST", "/printers/{id}/calls", 200, JSON,
     {"export": "StatusImpressora", "code": 0, "meaning": "done", "ok": True}),
    ("journal", "GET", "/journal", 200, JSON,
     {"receipts": [{"key": "k1", "printer": "caixa1", "state": "printed", "receiptNumber": 42,
                    "hash": "0" * 64, "total": "7.40"},
                   {"key": "k2", "printer": "caixa1", "state": "printed", "receiptNumber": 43,
                    "hash": "v2:" + "0" * 64, "total": "7.40"}]}),
]


@pytest.mark.parametrize("name,method,path,status,headers,body", GOOD, ids=[g[0] for g in GOOD])
def test_answers_that_match_pass(name, method, path, status, headers, body):
    parsed = check(method, path, status, headers, body)
    assert parsed == (json.loads(body) if isinstance(body, bytes) else body)


BAD = [
    ("status_not_described", "GET", "/printers", 204, PROBLEM,
     {"type": "urn:ecfd:problem:internal", "title": "t", "status": 418}, "status not described"),
    ("no_such_path", "GET", "/printer", 200, JSON, {}, "no path"),
    ("no_such_method", "DELETE", "/printers", 200, JSON, {}, "no DELETE"),
    ("printed_without_number", "POST", "/printers/{id}/receipts", 200, JSON,
     without(PRINTED, "receiptNumber"), "receiptNumber"),
    ("printed_total_as_number", "POST", "/printers/{id}/receipts", 200, JSON,
     dict(PRINTED, total=7.4), "/total"),
    ("printed_wrong_state", "POST", "/printers/{id}/receipts", 200, JSON,
     dict(PRINTED, state="pending"), "/state"),
    ("problem_as_plain_json", "POST", "/printers/{id}/receipts", 400, JSON, INVALID,
     "Content-Type"),
    ("problem_unknown_type", "POST", "/printers/{id}/receipts", 400, PROBLEM,
     dict(INVALID, type="urn:ecfd:problem:oops"), "/type"),
    ("receipt_problem_without_state", "POST", "/printers/{id}/receipts", 422, PROBLEM,
     without(REFUSED, "state"), "state"),
    ("conflict_as_409", "POST", "/printers/{id}/receipts", 409, PROBLEM,
     {"type": "urn:ecfd:problem:conflict", "title": "t", "status": 409, "key": "k1",
      "state": "printed"}, "/status"),
    ("problem_pointer_missing", "POST", "/printers/{id}/receipts", 400, PROBLEM,
     dict(INVALID, problems=[{"detail": "x"}]), "pointer"),
    ("retry_after_missing", "POST", "/printers/{id}/receipts", 503, PROBLEM, REFUSED,
     "Retry-After"),
    ("location_missing", "POST", "/printers/{id}/receipts", 202, JSON,
     {"key": "k1", "task": "t1", "state": "pending"}, "Location"),
    ("location_elsewhere", "POST", "/printers/{id}/receipts", 202,
     dict(JSON, Location="http://evil/tasks/t1"),
     {"key": "k1", "task": "t1", "state": "pending"}, "Location"),
    ("not_json", "GET", "/printers", 200, JSON, b"{oops", "not JSON"),
    ("printer_bad_state", "GET", "/printers/{id}", 200, JSON, dict(PRINTER, state="asleep"),
     "/state"),
    ("printer_without_model", "GET", "/printers", 200, JSON,
     {"printers": [without(PRINTER, "model")]}, "model"),
    ("task_unknown_state", "GET", "/tasks/{id}", 200, JSON,
     {"task": "t1", "key": "k1", "state": "unknown"}, "/state"),
]


@pytest.mark.parametrize("name,method,path,status,headers,body,why", BAD, ids=[b[0] for b in BAD])
def test_answers_that_do_not_match_fail_saying_why(name, method, path, status, headers, body, why):
    with pytest.raises(AssertionError) as e:
        check(method, path, status, headers, body)
    assert why in str(e.value)


def test_every_problem_is_listed_at_once():
    bad = {"type": "urn:ecfd:problem:oops", "title": 5, "status": 200}
    with pytest.raises(AssertionError) as e:
        check("GET", "/printers/{id}", 404, PROBLEM, bad)
    text = str(e.value)
    assert "/type" in text and "/title" in text and "/status" in text


def test_references_with_siblings_and_cycles():
    doc = {"components": {"schemas": {
        "A": {"type": "string"},
        "Loop": {"$ref": "#/components/schemas/Loop"}}},
        "x": {"$ref": "#/components/schemas/A", "maxLength": 2},
        "y": {"$ref": "#/components/schemas/Loop"}}
    x = openapi_check.resolve(doc, doc["x"])
    assert not list(Draft202012Validator(x).iter_errors("ab"))
    assert list(Draft202012Validator(x).iter_errors("abc"))
    assert list(Draft202012Validator(x).iter_errors(5))
    with pytest.raises(ValueError):
        openapi_check.resolve(doc, doc["y"])
    with pytest.raises(ValueError):
        openapi_check.resolve(doc, {"$ref": "other.yaml#/x"})
