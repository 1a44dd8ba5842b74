#!/usr/bin/env python3
"""Cross-check of kestrelix's NAT verdicts against coturn's turnutils_natdiscovery.

For every detected interface and address family of the lab, turnutils_natdiscovery (an
independent RFC 5780 client) runs its mapping and filtering discovery from the interface's
address against each RFC 5780 server of the lab. kestrelix reports a NAT type, not the
behaviours, so its type is turned into the mapping/filtering pair it stands for
(FullCone = endpoint-independent mapping and filtering, and so on) and compared.

  crosscheck.py DOC.json             compare with a kestrelix document (the lab must be up)
  crosscheck.py DOC.json --markdown  the same, printed as the table of docs/nat-crosscheck.md

Exit status 0 when every verdict agrees, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
import topology as topo  # noqa: E402

# kestrelix type name -> the (mapping, filtering) pair the type stands for.
TYPE_BEHAVIOURS = {name: topo.BEHAVIOURS[kind] for kind, (name, _) in topo.NAT_TYPES.items()}

_MAPPING = re.compile(r"NAT with (.+?) Mapping!")
_FILTERING = re.compile(r"NAT with (.+?) Filtering!")


def parse_natdiscovery(text):
    """(mapping, filtering) from turnutils_natdiscovery -m -f output; None where it gave none."""
    mapping_part, _, filtering_part = text.partition("-= Filtering Behavior Discovery =-")
    mapping = None
    if "No NAT!" in mapping_part:
        mapping = "no NAT"
    else:
        m = _MAPPING.search(mapping_part)
        if m:
            mapping = m.group(1).lower()
    f = _FILTERING.search(filtering_part)
    filtering = f.group(1).lower() if f else None
    return mapping, filtering


def natdiscovery(local, server):
    out = subprocess.run(
        ["ip", "netns", "exec", topo.NS_HOST, "turnutils_natdiscovery", "-m", "-f", "-L", local,
         server],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60, check=False)
    return parse_natdiscovery(out.stdout)


def paths():
    """(interface, family, local address, NAT kind, servers) for every path of the lab."""
    for name, iface in sorted(topo.DETECTED.items()):
        for family, servers in (("ipv4", topo.STUN_RFC5780_V4), ("ipv6", topo.STUN_RFC5780_V6)):
            if iface[family]:
                local, kind, _ = iface[family]
                yield name, family, local, kind, servers


def run_all():
    """{(interface, family): [(server, (mapping, filtering)), ...]}, all runs at once."""
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
        for name, family, local, _, servers in paths():
            for server in servers:
                jobs[(name, family, server)] = pool.submit(natdiscovery, local, server)
    result = {}
    for (name, family, server), job in jobs.items():
        result.setdefault((name, family), []).append((server, job.result()))
    return result


def compare(doc, verdicts):
    """Rows of the agreement table; each row has "agree" set."""
    records = {r["name"]: r for r in doc.get("interfaces", [])}
    rows = []
    for name, family, local, kind, _ in paths():
        rec = records.get(name, {})
        ktype = rec.get(family + "_nat_type", "(none)")
        implied = TYPE_BEHAVIOURS.get(ktype)
        seen = verdicts.get((name, family), [])
        peer = {v for _, v in seen}
        agree = implied is not None and peer == {implied}
        rows.append({
            "interface": name,
            "family": family,
            "local": local,
            "lab": kind,
            "natdiscovery": sorted(peer, key=str),
            "servers": len(seen),
            "kestrelix": ktype,
            "implied": implied,
            "agree": agree,
        })
    return rows


def _pair(p):
    return "%s / %s" % (p[0] or "?", p[1] or "?") if p else "?"


def markdown(rows):
    out = [
        "| interface | path | NAT in the lab | turnutils_natdiscovery mapping / filtering "
        "| kestrelix type | mapping / filtering of that type | agree |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        peer = "; ".join(_pair(p) for p in r["natdiscovery"]) or "?"
        out.append("| %s | %s %s | %s | %s (%d servers) | %s | %s | %s |" % (
            r["interface"], r["family"], r["local"], r["lab"], peer, r["servers"],
            r["kestrelix"], _pair(r["implied"]), "yes" if r["agree"] else "**no**"))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("doc", help="a kestrelix JSON document from a run in the lab")
    ap.add_argument("--markdown", action="store_true")
    opts = ap.parse_args()
    with open(opts.doc, encoding="utf-8") as f:
        doc, _ = json.JSONDecoder().raw_decode(f.read())
    rows = compare(doc, run_all())
    if opts.markdown:
        print(markdown(rows))
    else:
        for r in rows:
            print("%s %s %s: natdiscovery %s, kestrelix %s -> %s" % (
                "agree" if r["agree"] else "DISAGREE", r["interface"], r["family"],
                [_pair(p) for p in r["natdiscovery"]], r["kestrelix"], _pair(r["implied"])))
    return 0 if all(r["agree"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
