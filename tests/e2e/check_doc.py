"""Checks of the documents the spine test captured (see spine_test.sh)."""
import json
import re
import sys

TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


def fail(msg):
    print("check_doc:", msg)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)


def load_all(path):
    raw = open(path, "rb").read()
    text = raw.decode("utf-8")  # the document is always valid UTF-8
    dec, docs, i = json.JSONDecoder(), [], 0
    while i < len(text):
        doc, i = dec.raw_decode(text, i)
        docs.append(doc)
    return raw, docs


def spine(path, status, eth0, eth2, ppp0, ethq, ethff, eth01):
    raw, docs = load_all(path)
    expect(status == "0", f"exit status {status}")
    expect(len(docs) == 1 and not raw.endswith(b"\n"), "one document, no line feed")
    doc = docs[0]
    expect(list(doc) == ["status", "message", "timestamp", "plugin", "interfaces"], list(doc))
    expect(doc["status"] == "success", doc["status"])
    expect(doc["message"] == "成功探测 6 个网络接口，跳过 1 个非活跃接口", doc["message"])
    expect(TS.match(doc["timestamp"]), doc["timestamp"])
    expect(doc["plugin"] == {"name": "kestrelix", "version": "1.0.9"}, doc["plugin"])
    got = {r["name"]: r for r in doc["interfaces"]}
    want = {
        "eth0": {"index": int(eth0), "name": "eth0", "ipv4": "10.0.0.5", "upnp_enabled": False},
        "eth2": {"index": int(eth2), "name": "eth2", "ipv6": "2001:db8::5", "upnp_enabled": False},
        "ppp0": {"index": int(ppp0), "name": "ppp0", "ipv4": "100.64.0.7", "upnp_enabled": False},
        'eth"q': {"index": int(ethq), "name": 'eth"q', "ipv4": "10.5.0.5", "upnp_enabled": False},
        "eth\ufffd": {"index": int(ethff), "name": "eth\ufffd", "ipv4": "10.6.0.5",
                      "upnp_enabled": False},
        "eth\x01": {"index": int(eth01), "name": "eth\x01", "ipv4": "10.7.0.5",
                     "upnp_enabled": False},
    }
    expect(got == want, f"records {got}")
    for r in doc["interfaces"]:
        expect(list(r)[:2] == ["index", "name"], list(r))
    # Raw escapes: the quote and the invalid byte.
    expect(b'"name":"eth\\"q"' in raw, "quote escaped")
    expect(b'"name":"eth\\ufffd"' in raw, "invalid byte as \\ufffd")
    expect(b'"name":"eth\\u0001"' in raw, "control byte as \\u0001")


def nothing(path, status):
    raw, docs = load_all(path)
    expect(status == "1", f"exit status {status}")
    doc = docs[0]
    expect(list(doc) == ["status", "message", "timestamp", "plugin"], list(doc))
    expect(doc["status"] == "error", doc)
    expect(doc["message"] == "自动发现网络接口失败: 未发现有效的网络接口", doc["message"])


def usr1(path, status):
    expect(status == "0", f"exit status {status}")
    raw = open(path, "rb").read().decode("utf-8")
    dec = json.JSONDecoder()
    expect(raw.startswith("{"), raw[:80])
    status_doc, end = dec.raw_decode(raw, 0)
    expect(list(status_doc) == ["status", "message", "timestamp", "plugin"], status_doc)
    expect(status_doc["status"] == "running" and status_doc["message"] == "插件正在运行",
           status_doc)
    expect(status_doc["plugin"] == {"name": "kestrelix", "version": "1.0.9"}, status_doc)
    # The final document follows directly, in the requested (yaml) form.
    expect(raw[end:].startswith("status: success\nmessage: 成功探测 "), raw[end:end + 80])


if __name__ == "__main__":
    {"spine": spine, "nothing": nothing, "usr1": usr1}[sys.argv[1]](*sys.argv[2:])
