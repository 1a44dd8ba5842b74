#!/usr/bin/env bash
# A multi-homed host as NetworkManager, ifupdown and systemd-networkd leave it: one default
# route per uplink in the main table, each at its own metric, and no source rules. The
# built binary runs there against real nftables NATs (the lab's routers) and coturn; every
# link's verdicts and external addresses must be that link's own, and the link without a
# route out must say why. Then the same with the lab's source rules: the same verdicts.
#
#   eth3  port-restricted cone (masquerade, NAT66)  default metric 100: the main table's pick
#   eth1  full cone (IPv6 routed, no NAT)           default metric 200
#   eth4  symmetric (masquerade fully-random, NAT66) default metric 300
#   eth5  no NAT, on the "internet" bridge           default metric 400
#   eth6  a LAN with no way out: no route of its own
#
# Usage: multihomed_test.sh path/to/kestrelix [out-dir]   (root; iproute2, nftables, coturn)
# With out-dir the two documents are kept there (the figures of docs/user-readme.md).
set -euo pipefail
bin=$(realpath "$1")
keep=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
for t in ip nft turnserver python3; do
  command -v "$t" >/dev/null || {
    echo "multihomed: skipped (no $t)"
    exit 0
  }
done

export KXLAB_PREFIX="kb$$" KXLAB_STATE
KXLAB_STATE=$(mktemp -d)
# shellcheck source=../lab/lab
source "$here/../lab/lab"
NS_HOST="$P-host"
ns_dead="$P-dead"
cleanup() {
  stop_daemons
  local ns
  for ns in "$NS_HOST" "$ns_dead" "$P-fc" "$P-prc" "$P-sym" "$NS_INET"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$KXLAB_STATE"
}
trap cleanup EXIT

make_inet
make_host
#           name wan4          lan4        hostdev host4      lan6          host6         wan6
make_router fc  198.51.100.11 10.1.0.1    eth1 10.1.0.2    2001:db8:1::1 2001:db8:1::2 2001:db8:ff::11
make_router prc 198.51.100.13 192.168.3.1 eth3 192.168.3.2 fd00:3::1     fd00:3::2     2001:db8:ff::13
make_router sym 198.51.100.14 10.4.0.1    eth4 10.4.0.2    fd00:4::1     fd00:4::2     2001:db8:ff::14
nat_full_cone "$P-fc" 198.51.100.11 10.1.0.2
nat_masquerade "$P-prc"
nat_masquerade "$P-sym" fully-random
attach "$NS_HOST" eth5 198.51.100.50 2001:db8:ff::50
ip netns add "$ns_dead"
ip -n "$ns_dead" link add lan type veth peer name eth6 netns "$NS_HOST"
ip -n "$ns_dead" addr add 10.6.0.1/24 dev lan
ip -n "$ns_dead" addr add 2001:db8:6::1/64 dev lan nodad
ip -n "$ns_dead" link set lan up
ip -n "$NS_HOST" addr add 10.6.0.2/24 dev eth6
ip -n "$NS_HOST" addr add 2001:db8:6::2/64 dev eth6 nodad
ip -n "$NS_HOST" link set eth6 up

h="ip -n $NS_HOST"
$h route add default via 192.168.3.1 dev eth3 metric 100
$h route add default via 10.1.0.1 dev eth1 metric 200
$h route add default via 10.4.0.1 dev eth4 metric 300
$h route add default via 198.51.100.1 dev eth5 metric 400
$h -6 route add default via fd00:3::1 dev eth3 metric 100
$h -6 route add default via 2001:db8:1::1 dev eth1 metric 200
$h -6 route add default via fd00:4::1 dev eth4 metric 300
$h -6 route add default via 2001:db8:ff::1 dev eth5 metric 400

# Three of the lab's RFC 5780 servers (coturn), each on its primary and alternate addresses
# (three: the vote's bound, 3 s a server + 5 s, then outlasts a detection that times out in
# every method, 12 s, so no line is cut should the routeless link ever wait).
base=(turnserver -n --no-cli --no-tls --no-dtls --no-auth --stun-only --no-tcp
  --listening-port "$STUN_PORT" --no-stdout-log --simple-log)
for i in 1 2 3; do
  v4="STUN${i}_V4[@]" v6="STUN${i}_V6[@]"
  args=()
  for a in "${!v4}" "${!v6}"; do args+=(-L "$a"); done
  start_daemon "stun$i" "$NS_INET" "${base[@]}" "${args[@]}" --log-file "$STATE/stun$i.turn.log" \
    --pidfile /dev/null
done
# Each server listens on all four of its addresses before the first run (~10 s at most).
for _ in $(seq 200); do
  up=$(ip netns exec "$NS_INET" ss -Hlnu "sport = :$STUN_PORT" | awk '{print $4}')
  missing=0
  for a in "${STUN1_V4[@]}" "${STUN2_V4[@]}" "${STUN3_V4[@]}" "${STUN1_V6[@]/#/[}" \
    "${STUN2_V6[@]/#/[}" "${STUN3_V6[@]/#/[}"; do
    [[ $a == \[* ]] && a="$a]"
    grep -qxF "$a:$STUN_PORT" <<<"$up" || missing=1
  done
  ((missing == 0)) && break
  sleep 0.05
done
((missing == 0)) || die "coturn did not start; see $STATE/stun*.log"

run() { # run NAME: one run of the binary in the host namespace, its document to $STATE/NAME
  ip netns exec "$NS_HOST" env \
    KESTRELIX_STUN_SERVERS_IPV4="${STUN1_V4[0]}:$STUN_PORT,${STUN2_V4[0]}:$STUN_PORT,${STUN3_V4[0]}:$STUN_PORT" \
    KESTRELIX_STUN_SERVERS_IPV6="[${STUN1_V6[0]}]:$STUN_PORT,[${STUN2_V6[0]}]:$STUN_PORT,[${STUN3_V6[0]}]:$STUN_PORT" \
    "$bin" -no-upnp -no-geolocation >"$STATE/$1.json" 2>"$STATE/$1.log"
  [[ -z $keep ]] || cp "$STATE/$1.json" "$keep/$1.json"
}

run main-table
# The lab's source rules: a table per uplink, chosen by source address and by device.
HOST_NS=$NS_HOST
uplink eth1 101 10.1.0.2 10.1.0.1 2001:db8:1::2 2001:db8:1::1
uplink eth3 103 192.168.3.2 192.168.3.1 fd00:3::2 fd00:3::1
uplink eth4 104 10.4.0.2 10.4.0.1 fd00:4::2 fd00:4::1
uplink eth5 105 198.51.100.50 198.51.100.1 2001:db8:ff::50 2001:db8:ff::1
run source-rules

python3 - "$STATE/main-table.json" "$STATE/source-rules.json" <<'EOF'
import json
import sys

UNREACHABLE = "sendto: Network is unreachable"
# link -> family -> (type, external address or None)
WANT = {
    "eth1": {"ipv4": ("FullCone", "198.51.100.11"), "ipv6": ("OpenInternet", "2001:db8:1::2")},
    "eth3": {"ipv4": ("PortRestrictedCone", "198.51.100.13"),
             "ipv6": ("PortRestrictedCone", "2001:db8:ff::13")},
    "eth4": {"ipv4": ("Symmetric", "198.51.100.14"), "ipv6": ("Symmetric", "2001:db8:ff::14")},
    "eth5": {"ipv4": ("OpenInternet", "198.51.100.50"),
             "ipv6": ("OpenInternet", "2001:db8:ff::50")},
    "eth6": {"ipv4": ("Inconclusive", None), "ipv6": ("Inconclusive", None)},
}
bad = []
for path in sys.argv[1:]:
    doc = json.load(open(path))
    got = {r["name"]: r for r in doc["interfaces"]}
    if sorted(got) != sorted(WANT):
        bad.append(f"{path}: links {sorted(got)}")
        continue
    for link, fams in WANT.items():
        r = got[link]
        for fam, (kind, external) in fams.items():
            seen = (r.get(fam + "_nat_type"), r.get(fam + "_external_ip"))
            if seen != (kind, external):
                bad.append(f"{path}: {link} {fam}: {seen}, want {(kind, external)}")
        if link != "eth6" and r.get("errors"):
            bad.append(f"{path}: {link} errors {r['errors']}")
    # The routeless link says why, in both families, for every server and method.
    errors = got["eth6"].get("errors", [])
    v4 = [e for e in errors if "203.0.113." in e and e.startswith("RFC")]
    v6 = [e for e in errors if "2001:db8:100::" in e and e.startswith("RFC")]
    if len(v4) != 9 or not all(e.endswith(UNREACHABLE) and " 10.6.0.2:" in e for e in v4):
        bad.append(f"{path}: eth6 IPv4 lines {v4}")
    if len(v6) != 9 or not all(e.endswith(UNREACHABLE) and "[2001:db8:6::2]:" in e for e in v6):
        bad.append(f"{path}: eth6 IPv6 lines {v6}")
    if "IPv4 NAT检测失败: inconclusive: no valid results" not in errors:
        bad.append(f"{path}: eth6 {errors}")
if bad:
    print("\n".join(bad))
    sys.exit(1)
EOF
echo "multihomed: all checks passed"
