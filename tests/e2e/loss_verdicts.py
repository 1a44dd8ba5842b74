"""The NAT verdicts of one lab run, path by path, against what each path is.

    loss_verdicts.py HOST_DOC [ZOO_DOC]

Prints one JSON list: per path {"path", "kind", "got", "right", "vote"}. "kind" names the
path's NAT as the loss table has it; "got" is the verdict as "Type/confidence"; "vote" is
the record's added vote object for that family, when the binary writes one. The right
verdicts come from tests/lab/topology.py: the host namespace's paths (DETECTED) and, from
the zoo, the IPv6 firewall without NAT, whose right verdict is the combination text.
Used by tests/e2e/loss_test.sh and bench/loss_run.sh.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import topology  # noqa: E402

V4_KIND = {"full-cone": "full cone", "restricted-cone": "restricted",
           "port-restricted-cone": "port-restricted", "symmetric": "symmetric",
           "direct": "open"}
V6_KIND = {"port-restricted-cone": "NAT66", "symmetric": "NAT66 symmetric",
           "direct": "open v6"}
FIREWALL = "IPv6 firewall, no NAT"


def load(path):
    """The run's final document (a status document may come first), or None."""
    try:
        text = open(path, encoding="utf-8").read()
    except OSError:
        return None
    dec, doc, i = json.JSONDecoder(), None, 0
    while i < len(text):
        if text[i].isspace():
            i += 1
            continue
        try:
            doc, i = dec.raw_decode(text, i)
        except ValueError:
            break
    return doc


def verdict(rec, family):
    name = rec.get(family + "_nat_type") if rec else None
    conf = rec.get(family + "_confidence") if rec else None
    return name, conf, (rec or {}).get(family + "_vote")


def paths(host_doc, zoo_doc):
    out = []
    recs = {r.get("name"): r for r in (host_doc or {}).get("interfaces", [])}
    for iface, expected in sorted(topology.DETECTED.items()):
        for family, kinds in (("ipv4", V4_KIND), ("ipv6", V6_KIND)):
            if not expected[family]:
                continue
            nat = expected[family][1]
            want = topology.NAT_TYPES[nat][0]
            name, conf, vote = verdict(recs.get(iface), family)
            out.append({"path": "%s %s" % (iface, family), "kind": kinds[nat],
                        "got": "%s/%s" % (name, conf), "right": name == want and conf == 100,
                        "vote": vote})
    if zoo_doc is not None:
        recs = {r.get("name"): r for r in zoo_doc.get("interfaces", [])}
        want = topology.ZOO["eth4"]["verdict"]  # (type, number, confidence)
        name, conf, vote = verdict(recs.get("eth4"), "ipv6")
        out.append({"path": "zoo eth4 ipv6", "kind": FIREWALL, "got": "%s/%s" % (name, conf),
                    "right": (name, conf) == (want[0], want[2]), "vote": vote})
    return out


if __name__ == "__main__":
    host = load(sys.argv[1])
    zoo = load(sys.argv[2]) if len(sys.argv) > 2 else None
    print(json.dumps(paths(host, zoo)))
