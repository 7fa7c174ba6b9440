"""Checks an answer of ecfd against service/openapi.yaml.

    from openapi_check import check
    body = check("POST", "/printers/{id}/receipts", resp.status, resp.headers, resp.read())

The path is the template as openapi.yaml writes it. The status must be one
the operation describes (exactly, or by its class such as "4XX", or
"default"); the Content-Type one of that answer's media types; the body valid
against its schema (JSON Schema 2020-12, every $ref resolved inside the file);
every header the answer requires present and valid. Raises AssertionError
listing everything wrong; returns the body parsed.

Needs python3-yaml and python3-jsonschema (Debian).
"""

import copy
import json
import os

import yaml
from jsonschema import Draft202012Validator

SPEC_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "openapi.yaml")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load(path=SPEC_PATH):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def _pointer(doc, ref):
    if not ref.startswith("#"):
        raise ValueError("only references inside the file are allowed: %r" % ref)
    node = doc
    for part in ref[1:].split("/")[1:]:
        part = part.replace("~1", "/").replace("~0", "~")
        if isinstance(node, list):
            node = node[int(part)]
        elif isinstance(node, dict) and part in node:
            node = node[part]
        else:
            raise ValueError("unresolved reference %r" % ref)
    return node


def resolve(doc, node=None, seen=()):
    """`node` (the whole document by default) with every $ref replaced by
    what it points at. A $ref with sibling keywords keeps them beside an
    allOf of the target, which is what 2020-12 means by it."""
    if node is None:
        node = doc
    if isinstance(node, list):
        return [resolve(doc, n, seen) for n in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node and isinstance(node["$ref"], str):
        ref = node["$ref"]
        if ref in seen:
            raise ValueError("circular reference %r" % ref)
        target = resolve(doc, _pointer(doc, ref), seen + (ref,))
        rest = {k: resolve(doc, v, seen) for k, v in node.items() if k != "$ref"}
        if not rest:
            return copy.deepcopy(target)
        if ref.startswith("#/components/schemas/"):
            # A schema with sibling keywords: both apply.
            rest["allOf"] = [target] + rest.get("allOf", [])
            return rest
        # A response, parameter or header: the siblings override.
        merged = copy.deepcopy(target)
        merged.update(rest)
        return merged
    return {k: resolve(doc, v, seen) for k, v in node.items()}


_resolved = {}


def spec(path=SPEC_PATH):
    if path not in _resolved:
        _resolved[path] = resolve(load(path))
    return _resolved[path]


def _headers(headers):
    if headers is None:
        return {}
    items = headers.items() if hasattr(headers, "items") else headers
    out = {}
    for k, v in items:
        out[k.lower()] = v
    return out


def _parse(body):
    if body is None:
        return None
    if isinstance(body, (bytes, bytearray)):
        body = body.decode("utf-8")
    if isinstance(body, str):
        if body == "":
            return None
        return json.loads(body)
    return body


def _errors(schema, value):
    v = Draft202012Validator(schema)
    out = []
    for e in sorted(v.iter_errors(value), key=lambda e: list(e.absolute_path)):
        where = "/" + "/".join(str(p) for p in e.absolute_path)
        out.append("%s: %s" % (where, e.message))
    return out


def operation(method, path_template, path=SPEC_PATH):
    s = spec(path)
    item = s.get("paths", {}).get(path_template)
    if item is None:
        raise AssertionError("openapi.yaml has no path %s" % path_template)
    op = item.get(method.lower())
    if op is None:
        raise AssertionError("openapi.yaml has no %s %s" % (method.upper(), path_template))
    return op


def check(method, path_template, status, headers, body, path=SPEC_PATH):
    """Validates one answer; returns its body parsed (None when empty)."""
    op = operation(method, path_template, path)
    where = "%s %s -> %s" % (method.upper(), path_template, status)
    responses = op.get("responses", {})
    resp = responses.get(str(status)) or responses.get("%dXX" % (int(status) // 100))
    if resp is None:
        resp = responses.get("default")
    if resp is None:
        raise AssertionError("%s: status not described (described: %s)"
                             % (where, ", ".join(sorted(responses))))
    h = _headers(headers)
    problems = []
    for name, spec_h in (resp.get("headers") or {}).items():
        value = h.get(name.lower())
        if value is None:
            if spec_h.get("required"):
                problems.append("header %s is required" % name)
            continue
        if "schema" in spec_h:
            problems += ["header %s%s" % (name, e[1:]) for e in _errors(spec_h["schema"], value)]
    parsed = None
    content = resp.get("content")
    if content:
        ctype = (h.get("content-type") or "").split(";")[0].strip().lower()
        if ctype not in content:
            problems.append("Content-Type %r is not one of %s" % (ctype, ", ".join(content)))
        else:
            try:
                # Text answers (text/plain, text/html) are checked as strings.
                if ctype.endswith("json"):
                    parsed = _parse(body)
                elif isinstance(body, (bytes, bytearray)):
                    parsed = body.decode("utf-8")
                else:
                    parsed = body
            except ValueError as e:
                problems.append("body is not JSON: %s" % e)
            else:
                schema = content[ctype].get("schema")
                if schema is not None:
                    problems += ["body" + e for e in _errors(schema, parsed)]
    else:
        try:
            parsed = _parse(body)
        except ValueError:
            parsed = body
        if parsed not in (None, b"", ""):
            problems.append("body given where the answer describes none")
    if problems:
        raise AssertionError("%s does not match openapi.yaml:\n  %s" % (where, "\n  ".join(problems)))
    return parsed


def check_request(method, path_template, body, content_type="application/json", path=SPEC_PATH):
    """Validates a request body against the operation's schema (for tests
    that send good documents and want them to be good by the description
    too). Raises AssertionError listing what is wrong."""
    op = operation(method, path_template, path)
    rb = op.get("requestBody")
    if rb is None:
        raise AssertionError("%s %s takes no body" % (method.upper(), path_template))
    media = rb.get("content", {}).get(content_type)
    if media is None:
        raise AssertionError("%s %s takes no %s" % (method.upper(), path_template, content_type))
    errs = _errors(media.get("schema", {}), _parse(body))
    if errs:
        raise AssertionError("request to %s %s does not match openapi.yaml:\n  %s"
                             % (method.upper(), path_template, "\n  ".join(errs)))
