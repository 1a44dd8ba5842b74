#!/usr/bin/env python3
"""Validates captured standard output of kestrelix against docs/document.schema.json.

    schema_check.py [--published] FILE...

By default the check is strict, as the project's own tests want it: the published schema
with every "additionalProperties": true turned to false, the plugin version pinned to the
one CMakeLists.txt builds and the NAT types to this version's, so a misspelt or unplanned
key or value fails. --published checks against
the schema as shipped, which follows the compatibility policy (any 1.x version, added keys
allowed), as an agent would.

Each FILE holds what one run wrote on standard output: JSON documents back to back with
nothing between them (a status document, then the final one), possibly followed by a text
form (-output-format yaml and the like), which is not JSON and is left alone. Every JSON
document must validate, and each FILE must hold at least one. Prints one line per failure;
exit status 1 on any.

Needs Debian's python3-jsonschema; an interpreter without it hands over to /usr/bin/python3.
"""

import json
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SCHEMA = os.path.join(ROOT, "docs", "document.schema.json")
SYSTEM_PYTHON = "/usr/bin/python3"

try:
    import jsonschema
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and \
            os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    raise


def split_documents(text):
    """The JSON documents at the start of text, back to back, and the text left after them."""
    dec, docs, pos = json.JSONDecoder(), [], 0
    # Bounded by the text: every round consumes at least the opening brace.
    while pos < len(text) and text[pos] == "{":
        doc, pos = dec.raw_decode(text, pos)
        docs.append(doc)
    return docs, text[pos:]


def built_version():
    """The product's version as CMakeLists.txt's project() sets it."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*kestrelix\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1)


def strict(node):
    """The schema with the room the compatibility policy leaves closed: every
    "additionalProperties": true becomes false (in place; node is a parsed copy)."""
    if isinstance(node, dict):
        if node.get("additionalProperties") is True:
            node["additionalProperties"] = False
        for value in node.values():
            strict(value)
    elif isinstance(node, list):
        for value in node:
            strict(value)
    return node


def validator(published=False):
    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    if not published:
        strict(schema)
        schema["properties"]["plugin"]["properties"]["version"] = {"const": built_version()}
        # The NAT types this version knows, not the growth a later 1.x may bring.
        schema["$defs"]["natType"] = {"$ref": "#/$defs/knownNatType"}
        schema["$defs"]["natTypeNum"] = {"$ref": "#/$defs/knownNatTypeNum"}
    return jsonschema.Draft202012Validator(schema)


def problems(v, text):
    """Failure texts for one capture; empty when every document validates."""
    try:
        docs, _ = split_documents(text)
    except ValueError as e:
        return ["not JSON: %s" % e]
    if not docs:
        return ["no JSON document in %r" % text[:80]]
    out = []
    for i, doc in enumerate(docs):
        for err in sorted(v.iter_errors(doc), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in err.absolute_path) or "(document)"
            out.append("document %d, %s: %s" % (i + 1, where, err.message))
    return out


def main(paths):
    published = bool(paths) and paths[0] == "--published"
    if published:
        paths = paths[1:]
    v = validator(published)
    bad = 0
    for path in paths:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")  # the product writes valid UTF-8 only
        for p in problems(v, text):
            print("schema_check: %s: %s" % (path, p))
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
