#!/usr/bin/env bash
# STUN datagrams one run sends, per interface and family, counted by nftables in the lab's
# host namespace (tests/lab/lab: 3 RFC 5780 servers, one plain, one silent per family; behind
# full cone, restricted, port-restricted, symmetric NATs and none).
#   [LOSS=N] bash bench/stun_datagrams.sh path/to/kestrelix [RUNS]
# Runs the binary RUNS times (default 1) with -no-upnp -no-geolocation and prints, per run,
# one line per interface and family: the datagrams sent to the STUN servers and the NAT type
# the document reports. LOSS=N drops N % of the STUN datagrams each way at the servers
# (nftables numgen; default 0, a clean path). Needs root; builds the lab (KXLAB_PREFIX,
# default kxlab) under its lock and takes it down on every way out. Works for any kestrelix
# binary.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab="$here/../tests/lab/lab"
if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 path/to/kestrelix [RUNS]" >&2
  exit 2
fi
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
runs="${2:-1}"
P="${KXLAB_PREFIX:-kxlab}"
table="stun_datagrams"

exec 9>"/run/$P.lock"
flock -w 600 9 || { echo "$0: another lab run holds /run/$P.lock" >&2; exit 1; }
work="$(mktemp -d)"
trap 'bash "$lab" down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
bash "$lab" up >/dev/null

loss="${LOSS:-0}"
if ((loss > 0)); then
  # The servers listen in the "internet" namespace on ports 3478 and 3479.
  ip netns exec "$P-inet" nft -f - <<EOF
table inet $table {
  chain in { type filter hook input priority 0; policy accept;
    udp dport { 3478, 3479 } numgen random mod 100 < $loss drop; }
  chain out { type filter hook output priority 0; policy accept;
    udp sport { 3478, 3479 } numgen random mod 100 < $loss drop; }
}
EOF
fi

ifaces=(eth1 eth2 eth3 eth4 eth5 eth7)
# One counter per interface and family: every UDP datagram but DNS leaving by that link
# (-no-upnp: no SSDP; the lookups are TCP).
rules=""
for i in "${ifaces[@]}"; do
  for f in ipv4 ipv6; do
    rules+="add rule inet $table out meta nfproto $f oifname \"$i\" udp dport != 53 counter comment \"$i $f\""$'\n'
  done
done

for ((run = 1; run <= runs; run++)); do
  ip netns exec "$P-host" nft -f - <<EOF
table inet $table
delete table inet $table
table inet $table {
  chain out { type filter hook output priority 0; policy accept; }
}
$rules
EOF
  start=$SECONDS
  bash "$lab" exec "$binary" -no-upnp -no-geolocation >"$work/doc.json" 2>/dev/null || true
  took=$((SECONDS - start))
  ip netns exec "$P-host" nft -j list table inet "$table" >"$work/counters.json"
  python3 - "$work/doc.json" "$work/counters.json" "$run" "$took" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
recs = {r["name"]: r for r in doc.get("interfaces", [])}
total = 0
for item in json.load(open(sys.argv[2]))["nftables"]:
    rule = item.get("rule")
    if not rule:
        continue
    name, fam = rule["comment"].split()
    packets = next(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
    rec = recs.get(name, {})
    if fam not in rec:
        continue  # no address of the family: no vote
    total += packets
    vote = rec.get(fam + "_vote", {})
    print("run %s %s %s: %d datagrams, %s, vote %s" % (
        sys.argv[3], name, fam, packets, rec.get(fam + "_nat_type"),
        json.dumps(vote, separators=(",", ":")) if vote else "-"))
print("run %s: %d datagrams in all, %s s" % (sys.argv[3], total, sys.argv[4]))
EOF
done
