#!/usr/bin/env python3
"""The document schema accepts what kestrelix writes and rejects near misses: strictly for the
project's own tests, and as published, where the compatibility policy lets later 1.x
documents through.

    python3 tests/schema_check_test.py
"""

import copy
import json
import os
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_check  # noqa: E402  (hands over to /usr/bin/python3 when jsonschema is missing)

PLUGIN = {"name": "kestrelix", "version": "1.0.9"}
RECORD = {
    "index": 4, "name": "eth3", "ipv4": "192.168.3.2", "ipv6": "fd00:3::2",
    "ipv4_nat_type": "PortRestrictedCone", "ipv4_nat_type_num": 3,
    "ipv6_nat_type": "OpenInternet",
    "ipv4_external_ip": "198.51.100.13", "ipv4_external_port": 53244,
    "ipv6_external_ip": "2001:db8:ff::13", "ipv6_external_port": 42330,
    "ipv4_confidence": 100,
    "ipv4_vote": {"servers": 5, "usable": 4, "agreeing": 3, "rfc5780": 3},
    "ipv6_confidence": 100,
    "ipv6_vote": {"servers": 5, "usable": 4, "agreeing": 4, "rfc5780": 3},
    "upnp_enabled": True, "upnp_gateway": "192.168.3.1:5000", "upnp_device": "Lab Gateway",
    "upnp_public_ip": "198.51.100.13", "public_ip": "198.51.100.13", "isp": "移动",
    "country": "中国", "province": "广东", "city": "广州",
    "errors": ["203.0.113.41:3478: timed out waiting for response"],
}
SUCCESS = {"status": "success", "message": "成功探测 1 个网络接口",
           "timestamp": "2026-12-16T02:53:51.535498687Z", "plugin": PLUGIN,
           "interfaces": [RECORD]}
RUNNING = {"status": "running", "message": "插件正在运行",
           "timestamp": "2026-12-16T10:53:51.5+08:00", "plugin": PLUGIN}


def edit(doc, change):
    """A copy of doc with change applied; change maps a key path ("interfaces.0.x") to a
    value, or to None to remove the key."""
    doc = copy.deepcopy(doc)
    for path, value in change.items():
        *parents, last = path.split(".")
        node = doc
        for p in parents:
            node = node[int(p)] if p.isdigit() else node[p]
        if value is None:
            del node[last]
        else:
            node[last] = value
    return doc


def text(*docs, tail=""):
    return "".join(json.dumps(d, ensure_ascii=False, separators=(",", ":")) for d in docs) + tail


GOOD = {
    "full record": text(SUCCESS),
    "status document, then the final one": text(RUNNING, SUCCESS),
    "status document, then a text form": text(RUNNING, tail="status: success\nmessage: x\n"),
    "bare record of a run with every step off":
        text(edit(SUCCESS, {"interfaces": [{"index": 2, "name": "eth\ufffd",
                                            "upnp_enabled": False}]})),
    "every interface skipped": text(edit(SUCCESS, {
        "message": "成功探测 0 个网络接口，跳过 2 个非活跃接口", "interfaces": None,
        "timestamp": "2026-12-16T02:53:51-05:30"})),
    "discovery failed": text({"status": "error",
                              "message": "自动发现网络接口失败: 未发现有效的网络接口",
                              "timestamp": "2026-12-16T02:53:51.1Z", "plugin": PLUGIN}),
    "encoding failed (fallback text)": '{"status":"error","message":"序列化失败: x",'
                                       '"timestamp":"2026-12-16T02:53:51Z"}',
    "Inconclusive vote, no confidence": text(edit(SUCCESS, {
        "interfaces.0.ipv4_nat_type": "Inconclusive", "interfaces.0.ipv4_nat_type_num": 5,
        "interfaces.0.ipv4_confidence": None, "interfaces.0.ipv4_external_ip": None,
        "interfaces.0.ipv4_external_port": None})),
    "failed vote: its counts with nothing usable": text(edit(SUCCESS, {
        "interfaces.0.ipv4_nat_type": "Inconclusive", "interfaces.0.ipv4_nat_type_num": 5,
        "interfaces.0.ipv4_confidence": None, "interfaces.0.ipv4_external_ip": None,
        "interfaces.0.ipv4_external_port": None,
        "interfaces.0.ipv4_vote": {"servers": 5, "usable": 0, "agreeing": 0, "rfc5780": 0}})),
    "a family without vote counts (a 1.0.9 document before they were added)":
        text(edit(SUCCESS, {"interfaces.0.ipv6_vote": None})),
    "external address with port 0 (left out)":
        text(edit(SUCCESS, {"interfaces.0.ipv6_external_port": None})),
}

BAD = {
    "OpenInternet with its number 0": {"interfaces.0.ipv6_nat_type_num": 0},
    "name and number disagree": {"interfaces.0.ipv4_nat_type_num": 4},
    "number without a name": {"interfaces.0.ipv4_nat_type": None},
    "unknown NAT type": {"interfaces.0.ipv4_nat_type": "Full Cone"},
    "confidence other than 100": {"interfaces.0.ipv4_confidence": 50},
    "external port without address": {"interfaces.0.ipv4_external_ip": None},
    "port 0 written": {"interfaces.0.ipv4_external_port": 0},
    "upnp_enabled missing": {"interfaces.0.upnp_enabled": None},
    "gateway fields while UPnP is off": {"interfaces.0.upnp_enabled": False},
    "empty text written": {"interfaces.0.city": ""},
    "empty errors list written": {"interfaces.0.errors": []},
    "peer text over 256 characters": {"interfaces.0.isp": "x" * 257},
    "unknown key": {"interfaces.0.mtu": 1500},
    "vote count missing": {"interfaces.0.ipv4_vote": {"servers": 5, "usable": 4, "agreeing": 3}},
    "vote count negative": {"interfaces.0.ipv4_vote.usable": -1},
    "vote count not an integer": {"interfaces.0.ipv4_vote.rfc5780": "3"},
    "unknown key in the vote counts": {"interfaces.0.ipv4_vote.quorum": 3},
    "vote counts without the family's type": {"interfaces.0.ipv6_nat_type": None},
    "empty interface list written": {"interfaces": []},
    "timestamp fraction with a trailing zero": {"timestamp": "2026-12-16T02:53:51.120Z"},
    "timestamp zero offset as +00:00": {"timestamp": "2026-12-16T02:53:51+00:00"},
    "timestamp without zone": {"timestamp": "2026-12-16T02:53:51"},
    "another plugin version": {"plugin": {"name": "kestrelix", "version": "1.1.0"}},
    "plugin missing": {"plugin": None},
    "success message of another shape": {"message": "成功探测 1 个接口"},
    "error document with interfaces": {"status": "error", "message": "自动发现网络接口失败: x"},
    "status document with interfaces": {"status": "running", "message": "插件正在运行"},
    "unknown status": {"status": "ok"},
}


# What the compatibility policy allows within major version 1, and what it does not.
LATER_1X = edit(SUCCESS, {"plugin.version": "1.0.10", "interfaces.0.ipv4_nat_method": "rfc5780",
                          "hostname": "h1", "plugin.build": "x",
                          "interfaces.0.ipv4_vote.rfc3489": 0})
# Values that may come with a later 1.x: a pre-release or build, a NAT type this version
# does not know (with a number above 5).
LATER_1X_VALUES = {
    "pre-release": {"plugin.version": "1.1.0-rc.1"},
    "pre-release and build": {"plugin.version": "1.1.0-beta.2+20261218.x86-64"},
    "new NAT type": {"interfaces.0.ipv6_nat_type": "CarrierGrade",
                     "interfaces.0.ipv6_nat_type_num": 6},
}
PUBLISHED_BAD = {
    "major version 2": {"plugin.version": "2.0.0"},
    "version that is no version": {"plugin.version": "1.0"},
    "required key missing": {"interfaces.0.upnp_enabled": None},
    "required document key missing": {"timestamp": None},
    "wrong type": {"interfaces.0.ipv4_external_port": "53244"},
    "wrong type of a flag": {"interfaces.0.upnp_enabled": "true"},
    "vote counts of another type": {"interfaces.0.ipv4_vote": [5, 4, 3, 3]},
    "known value changed its meaning": {"interfaces.0.ipv4_nat_type_num": 4},
    "new NAT type with a known number": {"interfaces.0.ipv6_nat_type": "CarrierGrade",
                                         "interfaces.0.ipv6_nat_type_num": 3},
    "new NAT type without a number": {"interfaces.0.ipv6_nat_type": "CarrierGrade"},
    "pre-release with a leading zero": {"plugin.version": "1.1.0-rc.01"},
    "unknown status": {"status": "ok"},
}


class SchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.v = schema_check.validator()

    def test_accepts_what_the_product_writes(self):
        for name, captured in GOOD.items():
            with self.subTest(name):
                self.assertEqual(schema_check.problems(self.v, captured), [])

    def test_rejects_near_misses(self):
        for name, change in BAD.items():
            with self.subTest(name):
                captured = text(RUNNING, edit(SUCCESS, change))
                found = schema_check.problems(self.v, captured)
                self.assertTrue(found, "accepted")
                self.assertTrue(all(p.startswith("document 2") for p in found), found)

    def test_capture_without_a_document_fails(self):
        for captured in ("", "status: success\n", '{"status":'):
            with self.subTest(captured):
                self.assertTrue(schema_check.problems(self.v, captured))


class PublishedSchemaTest(unittest.TestCase):
    """The schema as shipped, which agents validate with."""

    @classmethod
    def setUpClass(cls):
        cls.published = schema_check.validator(published=True)
        cls.strict = schema_check.validator()

    def test_accepts_what_the_product_writes(self):
        for name, captured in GOOD.items():
            with self.subTest(name):
                self.assertEqual(schema_check.problems(self.published, captured), [])

    def test_accepts_a_later_1x_document_with_added_keys(self):
        self.assertEqual(schema_check.problems(self.published, text(RUNNING, LATER_1X)), [])
        for name, change in LATER_1X_VALUES.items():
            with self.subTest(name):
                later = text(edit(SUCCESS, change))
                self.assertEqual(schema_check.problems(self.published, later), [])
                self.assertTrue(schema_check.problems(self.strict, later), "strict accepted")

    def test_every_pattern_has_its_type(self):
        # Strict validators (ajv's strict mode) refuse a "pattern" whose node says no type.
        def walk(node, where):
            if isinstance(node, dict):
                if "pattern" in node:
                    self.assertEqual(node.get("type"), "string", where)
                for k, v in node.items():
                    walk(v, where + "/" + k)
            elif isinstance(node, list):
                for i, v in enumerate(node):
                    walk(v, where + "/" + str(i))
        with open(schema_check.SCHEMA, encoding="utf-8") as f:
            walk(json.load(f), "#")

    def test_rejects_what_the_policy_does_not_allow(self):
        for name, change in PUBLISHED_BAD.items():
            with self.subTest(name):
                found = schema_check.problems(self.published, text(edit(SUCCESS, change)))
                self.assertTrue(found, "accepted")

    def test_strict_check_still_rejects_a_misspelt_key_and_another_version(self):
        for change in ({"interfaces.0.ipv4_nat_typ": "Symmetric"}, {"pubic_ip": "1.2.3.4"},
                       {"plugin.version": "1.0.10"}):
            with self.subTest(change):
                self.assertTrue(schema_check.problems(self.strict, text(edit(SUCCESS, change))))


if __name__ == "__main__":
    unittest.main()
