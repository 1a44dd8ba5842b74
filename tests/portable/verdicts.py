"""Checks one document of a run in the lab's host namespace against the lab's expectations.

    python3 verdicts.py LABEL DOCUMENT [--nat] [--geo]

--nat: each detected interface's NAT type, number and external address, per family, as the
lab's topology says (the run asks only the first RFC 5780 server of each family).
--geo: each interface's lookup answered, with the location of its public address.
Prints one line per failed check and "LABEL: ok" or "LABEL: N failed"; exit status 1 on any
failure.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import topology as topo  # noqa: E402


def main():
    label, path = sys.argv[1], sys.argv[2]
    nat, geo = "--nat" in sys.argv[3:], "--geo" in sys.argv[3:]
    failed = []

    def equal(what, got, want):
        if got != want:
            failed.append("%s: %s: got %r, want %r" % (label, what, got, want))

    text = open(path, encoding="utf-8").read()
    try:
        # One whole document and nothing after it.
        doc, end = json.JSONDecoder().raw_decode(text)
        equal("text after the document", text[end:].strip(), "")
    except ValueError as e:
        print("%s: no whole document (%s): %r" % (label, e, text[:200]))
        sys.exit(1)
    equal("status", doc.get("status"), "success")
    recs = {r.get("name"): r for r in doc.get("interfaces") or []}
    equal("interfaces", sorted(recs), sorted(topo.DETECTED))
    for name, iface in topo.DETECTED.items():
        rec = recs.get(name, {})
        for family in ("ipv4", "ipv6") if nat else ():
            if not iface[family]:
                continue
            _, kind, external = iface[family]
            tname, tnum = topo.NAT_TYPES[kind]
            got = tuple(rec.get(family + k) for k in ("_nat_type", "_nat_type_num", "_external_ip"))
            equal("%s %s" % (name, family), got, (tname, tnum or None, external))
        if geo:
            _, country, province, city, isp = topo.GEO[iface["public"]]
            got = tuple(rec.get(k) for k in ("public_ip", "country", "province", "city", "isp"))
            equal("%s lookup" % name, got, (iface["public"], country, province, city, isp))
    for line in failed:
        print(line)
    print("%s: %s" % (label, "%d failed" % len(failed) if failed else "ok"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
