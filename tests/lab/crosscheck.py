#!/usr/bin/env python3
"""Cross-check of kestrelix's NAT verdicts against two independent STUN clients.

Witnesses, run from the same local address as the product:
  turnutils_natdiscovery  coturn's RFC 5780 client (-m -f): a mapping and a filtering behaviour
  stun                    Debian's classic RFC 3489 client (stun-client), IPv4 only: one class
                          ("Open", "Independent Mapping, Port Dependent Filter", ...)

Three groups of paths, each with its own product run (see product_runs):
  lab    every path of the host namespace, against the lab's RFC 5780 servers (natdiscovery
         against all three, the classic client against stund)
  zoo    every path of the zoo namespace, the same servers
  KIND   for each wild server kind (topology.WILD), every path of the host namespace against
         that kind's first endpoint

kestrelix reports a NAT type, not the behaviours behind it, so its type is turned into the pair
it stands for (FullCone = endpoint-independent mapping and filtering, and so on) and compared.
A pair without a named type is reported as "Inconclusive" with confidence 100 (a combination
text won the vote); the document does not say which pair, so the row uses the one the path
and server give (topology "pair"/"pairs", which the suite's verdict checks rest on). A failed
vote (no confidence) agrees with witnesses that got no answer either. A row that disagrees is a
failure unless the server kind explains why (topology WILD "why").

  crosscheck.py KESTRELIX [--markdown] [--update FILE]
      runs the product runs and the witnesses (the lab must be up, its environment exported)
      and prints one line per row, or the tables of docs/nat-crosscheck.md; --update rewrites
      the part of FILE between the crosscheck markers with the tables.

Exit status 0 when every row agrees or is explained, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
import topology as topo  # noqa: E402

# kestrelix type name -> the (mapping, filtering) pair the type stands for.
TYPE_BEHAVIOURS = {name: topo.BEHAVIOURS[kind] for kind, (name, _) in topo.NAT_TYPES.items()}
# The classic client's classes (the text after "Primary: " up to the first detail it adds)
# -> the kestrelix type of the same meaning.
STUN_CLASSES = [
    ("Open", "OpenInternet"),
    ("Independent Mapping, Independent Filter", "FullCone"),
    ("Independent Mapping, Address Dependent Filter", "RestrictedCone"),
    ("Independent Mapping, Port Dependent Filter", "PortRestrictedCone"),
    ("Dependent Mapping", "Symmetric"),
]
NO_ANSWER = (None, None)  # natdiscovery found neither behaviour
BLOCKED = "Blocked or could not reach STUN server"
NO_NAT_5780 = "endpoint independent (no NAT)"  # kestrelix's word for natdiscovery's "no NAT"
COMBINED = ("yes, on the behaviours; the document names the pair Inconclusive (5) with "
            "confidence 100, a combination text")

_MAPPING = re.compile(r"NAT with (.+?) Mapping!")
_FILTERING = re.compile(r"NAT with (.+?) Filtering!")
_PRIMARY = re.compile(r"^Primary: (.*?)\s*$", re.M)
BEGIN, END = "<!-- crosscheck begin -->", "<!-- crosscheck end -->"
WITNESS_LIMIT_S = 60  # each witness waits out its own time-outs well within this
STUN_ATTEMPTS = 3
STUN_ERROR = "Some stun error"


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


def parse_stun(text):
    """The classic client's "Primary:" class, None when it printed none."""
    m = _PRIMARY.search(text)
    return m.group(1) if m else None


def stun_matches(cls, pair):
    """Whether the classic client's class fits the (mapping, filtering) pair; pair None: the
    product got no answer. The classic client does not tell address from address-and-port
    dependent mapping, nor the filtering of a path without NAT ("Firewall")."""
    if pair is None:
        return cls == BLOCKED
    if cls is None:
        return False
    if cls.startswith("Firewall"):
        return pair[0] == "no NAT" and pair[1] != "endpoint independent"
    if cls.startswith("Dependent Mapping"):
        return pair[0] in ("address dependent", "address and port dependent")
    for prefix, ktype in STUN_CLASSES:
        if cls == prefix or cls.startswith(prefix + ","):
            return TYPE_BEHAVIOURS[ktype] == pair
    return False


def _witness(ns, argv):
    try:
        out = subprocess.run(["ip", "netns", "exec", ns] + argv, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=WITNESS_LIMIT_S,
                             check=False).stdout
    except subprocess.TimeoutExpired:
        out = ""
    return out


def natdiscovery(ns, local, server):
    return parse_natdiscovery(_witness(ns, ["turnutils_natdiscovery", "-m", "-f", "-L", local,
                                            server]))


def stun_client(ns, local, server):
    """The classic client's class. Its own failure ("Some stun error ...", seen now and then
    behind the symmetric NAT when its concurrent tests cross) is no finding: it is asked again,
    STUN_ATTEMPTS times at most."""
    for _ in range(STUN_ATTEMPTS):
        cls = parse_stun(_witness(ns, ["stun", server, "-i", local]))
        if not (cls or "").startswith(STUN_ERROR):
            break
    return cls


def _host(endpoint):
    """The address of an endpoint text (host:port, an IPv6 host in brackets)."""
    host = endpoint.rsplit(":", 1)[0]
    return host[1:-1] if host.startswith("[") else host


def product_runs():
    """{group: (namespace, IPv4 servers, IPv6 servers, extra flags)}: the runs whose documents
    the rows compare. "lab" is the suite's full run with the lab's whole server list."""
    runs = {"zoo": (topo.NS_ZOO, topo.RFC5780_SERVERS["ipv4"], topo.RFC5780_SERVERS["ipv6"])}
    for kind, w in topo.WILD.items():
        v6 = w["ipv6"] if w["ipv6"] else topo.RFC5780_SERVERS["ipv6"][:1]
        runs[kind] = (topo.NS_HOST, w["ipv4"], v6)
    return runs


def paths():
    """Rows to fill: (group, interface, family, local address, namespace, what the path does,
    NAT kind or None, natdiscovery servers, classic client server or None)."""
    rows = []
    for name, iface in sorted(topo.DETECTED.items()):
        for family in ("ipv4", "ipv6"):
            if iface[family]:
                local, kind, _ = iface[family]
                servers = [_host(e) for e in topo.RFC5780_SERVERS[family]]
                rows.append(("lab", name, family, local, topo.NS_HOST, kind, kind, servers,
                             topo.STUND if family == "ipv4" else None))
    for name, z in sorted(topo.ZOO.items()):
        family = z["family"]
        servers = [_host(e) for e in topo.RFC5780_SERVERS[family]]
        rows.append(("zoo", name, family, z["local"], topo.NS_ZOO, z["lab"], None, servers,
                     topo.STUND if family == "ipv4" else None))
    for kind, w in topo.WILD.items():
        for name, iface in sorted(topo.DETECTED.items()):
            for family in ("ipv4", "ipv6"):
                if iface[family] and w[family]:
                    local, nat, _ = iface[family]
                    first = _host(w[family][0])
                    rows.append((kind, name, family, local, topo.NS_HOST, nat, nat, [first],
                                 first if family == "ipv4" else None))
    return rows


def run_all():
    """{(group, interface, family): {"natdiscovery": [(server, pair)], "stun": class}}, every
    witness at once."""
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
        for group, name, family, local, ns, _, _, servers, stund in paths():
            key = (group, name, family)
            jobs[key] = {
                "natdiscovery": [(s, pool.submit(natdiscovery, ns, local, s)) for s in servers],
                "stun": pool.submit(stun_client, ns, local, stund) if stund else None,
            }
    return {key: {"natdiscovery": [(s, j.result()) for s, j in w["natdiscovery"]],
                  "stun": w["stun"].result() if w["stun"] else None}
            for key, w in jobs.items()}


def expected_pair(group, name, nat):
    """The pair behind a combination text on this path, from the path or server table."""
    if group == "zoo":
        pair = topo.ZOO[name].get("pair")
    else:
        pair = topo.WILD.get(group, {}).get("pairs", {}).get(nat)
    return pair and ("no NAT" if pair[0] == NO_NAT_5780 else pair[0], pair[1])


def natdiscovery_applies(group):
    return topo.WILD.get(group, {}).get("natdiscovery", True)


def why(group, nat):
    reasons = topo.WILD.get(group, {}).get("why", {})
    return reasons.get(nat) or reasons.get("*")


def compare(docs, verdicts):
    """Rows of the agreement tables; docs maps a group to the document of its run. Each row
    has "agree" (every witness that applies names the behaviours behind kestrelix's verdict;
    None when none applies) and "why" (an explanation of a disagreement, or None)."""
    rows = []
    for group, name, family, local, _, lab, nat, servers, stund in paths():
        doc = docs.get(group) or {}
        rec = {r.get("name"): r for r in doc.get("interfaces", [])}.get(name, {})
        ktype = rec.get(family + "_nat_type", "(none)")
        confidence = rec.get(family + "_confidence")
        failed = ktype == "Inconclusive" and confidence is None
        combination = ktype == "Inconclusive" and confidence == 100
        pair = TYPE_BEHAVIOURS.get(ktype)
        if combination:
            pair = expected_pair(group, name, nat)
        seen = verdicts.get((group, name, family), {"natdiscovery": [], "stun": None})
        peer = {v for _, v in seen["natdiscovery"]}
        ok = []
        if natdiscovery_applies(group):
            ok.append(peer == {NO_ANSWER} if failed else bool(pair) and peer == {pair})
        if stund:
            ok.append(stun_matches(seen["stun"], None if failed else pair) and
                      (failed or bool(pair)))
        agree = all(ok) if ok else None  # None: no witness works with this server and family
        rows.append({
            "group": group, "interface": name, "family": family, "local": local, "lab": lab,
            "server": group if group in topo.WILD else None,
            "natdiscovery": sorted(peer, key=str) if natdiscovery_applies(group) else None,
            "servers": len(servers), "stun": seen["stun"] if stund else None,
            "stun_run": bool(stund), "kestrelix": ktype,
            "number": rec.get(family + "_nat_type_num"), "confidence": confidence,
            "pair": pair, "failed": failed, "combination": combination, "agree": agree,
            "why": None if agree is not False else why(group, nat),
        })
    return rows


def _pair(p):
    return "%s / %s" % (p[0] or "?", p[1] or "?") if p else "—"


def _cells(r):
    if r["natdiscovery"] is None:
        peer = "— (needs OTHER-ADDRESS)"
    else:
        peer = "; ".join(_pair(p) for p in r["natdiscovery"]) or "?"
        if r["natdiscovery"] == [NO_ANSWER]:
            peer = "no answer"
        if r["servers"] > 1:
            peer += " (%d servers)" % r["servers"]
    stun = (r["stun"] or "?") if r["stun_run"] else "—"
    ktype = "%s%s, %s" % (r["kestrelix"], " (%d)" % r["number"] if r["number"] else "",
                          "confidence %d" % r["confidence"] if r["confidence"] else
                          "no confidence")
    if r["agree"] is None:
        agree = "— (no witness applies)"
    elif r["agree"]:
        agree = COMBINED if r["combination"] else "yes"
    elif r["why"]:
        agree = "no: " + r["why"]
    else:
        agree = "**no**"
    if r["failed"]:
        behind = "no result"
    elif r["combination"]:
        behind = "%s (combination text)" % _pair(r["pair"])
    else:
        behind = _pair(r["pair"])
    return peer, stun, ktype, behind, agree


def markdown(rows):
    out = []
    head = ("| %s | path | %s | turnutils_natdiscovery mapping / filtering | stun (classic) | "
            "kestrelix type | mapping / filtering behind it | agree |")
    for group, title, first, what in (
            ("lab", "The lab's paths (three RFC 5780 servers; the classic client asks stund)",
             "interface", "NAT in the lab"),
            ("zoo", "The zoo's paths (same servers)", "interface", "what the router does"),
            (None, "STUN servers as found in the wild (one run per kind, only its endpoints)",
             "server / interface", "NAT in the lab")):
        sel = [r for r in rows if r["group"] == group or group is None and r["server"]]
        out += ["", "### " + title, "", head % (first, what),
                "|---|---|---|---|---|---|---|---|"]
        for r in sel:
            label = r["interface"] if r["server"] is None else "%s / %s" % (r["server"],
                                                                           r["interface"])
            out.append("| %s | %s %s | %s | %s | %s | %s | %s | %s |" % (
                (label, r["family"], r["local"], r["lab"]) + _cells(r)))
    return "\n".join(out[1:])


def update(path, text):
    with open(path, encoding="utf-8") as f:
        old = f.read()
    start, end = old.index(BEGIN) + len(BEGIN), old.index(END)
    with open(path, "w", encoding="utf-8") as f:
        f.write(old[:start] + "\n" + text + "\n" + old[end:])


def run_product(binary, ns, v4, v6, full=False):
    """One product run with the given server lists; its document, or None."""
    env = dict(os.environ, KESTRELIX_STUN_SERVERS_IPV4=",".join(v4),
               KESTRELIX_STUN_SERVERS_IPV6=",".join(v6))
    flags = [] if full else ["-no-upnp", "-no-geolocation"]
    out = subprocess.run(["ip", "netns", "exec", ns, binary] + flags, env=env,
                         stdout=subprocess.PIPE, text=True, timeout=240, check=False).stdout
    try:
        return json.JSONDecoder().raw_decode(out)[0]
    except ValueError:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", help="the kestrelix binary")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--update", metavar="FILE")
    opts = ap.parse_args()
    binary = os.path.abspath(opts.binary)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        lab_env = (os.environ["KESTRELIX_STUN_SERVERS_IPV4"].split(","),
                   os.environ["KESTRELIX_STUN_SERVERS_IPV6"].split(","))
        jobs = {"lab": pool.submit(run_product, binary, topo.NS_HOST, *lab_env, True)}
        for group, (ns, v4, v6) in product_runs().items():
            jobs[group] = pool.submit(run_product, binary, ns, v4, v6)
        verdicts = run_all()
        docs = {g: j.result() for g, j in jobs.items()}
    rows = compare(docs, verdicts)
    if opts.update:
        update(opts.update, markdown(rows))
    if opts.markdown:
        print(markdown(rows))
    elif not opts.update:
        for r in rows:
            print("%s %s %s %s: natdiscovery %s, stun %s, kestrelix %s -> %s" % (
                {True: "agree", None: "no-witness"}.get(r["agree"]) or
                ("explained" if r["why"] else "DISAGREE"),
                r["group"], r["interface"], r["family"],
                [_pair(p) for p in r["natdiscovery"] or []], r["stun"], r["kestrelix"],
                _pair(r["pair"])))
    return 0 if all(r["agree"] is not False or r["why"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
