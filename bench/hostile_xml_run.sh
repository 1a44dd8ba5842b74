#!/usr/bin/env bash
# What documents made to cost memory cost a whole run: N links, each with a UPnP gateway
# serving a 1 MiB description of empty elements ("<a/>" repeated after one WANIPConnection
# service) and 1 MiB SOAP answers of the same kind, and a lookup service (HTTPS) answering
# every lookup with 64 KiB of hostile XML. Reports the run's exit status, wall and CPU time,
# peak RSS (/usr/bin/time -v), whether it wrote its document, and the gateway's counts.
#
#   [CGROUP_MIB=M] [PAD=names] bench/hostile_xml_run.sh BINARY N
#
# With PAD=names the description's padding is start tags of distinct attribute names
# (each tag under 60 KB) instead of empty elements: names the XML parser keeps.
#
# With CGROUP_MIB the run is started inside a memory cgroup of M MiB (cgroup v1, or v2
# where a v2 memory controller is mounted) and the cgroup's peak and failures are
# reported too. Needs root; run under `flock /tmp/kx-netns.lock`. Everything it creates
# (namespaces, cgroup, files) is removed on the way out, also on failure.
set -euo pipefail

BIN=$(realpath "$1")
N=$2
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS=$ROOT/tests/peers
tag=kxxb$$
ns_host=$tag-host
ns_gw=$tag-gw
out=$(mktemp -d /tmp/$tag.XXXX)
pids=()
cg=""

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$ns_host" 2>/dev/null
  ip netns del "$ns_gw" 2>/dev/null
  [[ -n $cg ]] && rmdir "$cg" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$ns_host" "$ns_gw"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
done
ip netns exec "$ns_host" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
# One socket joins the SSDP group on every link.
ip netns exec "$ns_gw" sysctl -qw net.ipv4.igmp_max_memberships=4096
ip -n "$ns_gw" addr add 203.0.113.10/32 dev lo

# Link K: host ethK 10.(100 + K/250).(K%250).2/24 with a universally administered MAC (a
# physical adapter to the interface filter), gateway gK .1; a routing table per link so
# that what leaves from a link's address leaves through it.
hb=$out/host.batch gb=$out/gw.batch
: >"$hb"
: >"$gb"
links=()
for ((k = 0; k < N; k++)); do
  a=$((100 + k / 250)) b=$((k % 250))
  echo "link add eth$k address 00:16:3e:7b:$(printf %02x $((k / 256))):$(printf %02x $((k % 256))) type veth peer name g$k netns $ns_gw" >>"$hb"
  echo "addr add 10.$a.$b.2/24 dev eth$k" >>"$hb"
  echo "link set eth$k up" >>"$hb"
  echo "rule add from 10.$a.$b.2 table $((1000 + k))" >>"$hb"
  echo "addr add 10.$a.$b.1/24 dev g$k" >>"$gb"
  echo "link set g$k up" >>"$gb"
  links+=("\"10.$a.$b.1\"")
done
ip -n "$ns_host" -batch "$hb"
ip -n "$ns_gw" -batch "$gb"
: >"$hb"
for ((k = 0; k < N; k++)); do
  echo "route add default via 10.$((100 + k / 250)).$((k % 250)).1 dev eth$k table $((1000 + k))" >>"$hb"
done
echo "route add default via 10.100.0.1 dev eth0" >>"$hb"
ip -n "$ns_host" -batch "$hb"

# Peers: the gateways of every link in one process, the lookup service (both services'
# hosts) on 203.0.113.10:443 with a test CA. STUN goes to 203.0.113.10:3478, where nothing
# listens: each exchange ends at once with a port unreachable.
mkdir "$out/pki"
bash "$PEERS/make-certs" "$out/pki"
python3 - "$out/geo.json" <<'EOF'
import json, sys
body = '<?xml version="1.0"?><r>' + "<a/>" * 16370 + "<ret>ok</ret></r>"
assert len(body) <= 65536
json.dump({"routes": {}, "default": {"status": 200, "body": body}}, open(sys.argv[1], "w"))
EOF
IFS=,
cat >"$out/gw.json" <<EOF
{"links": [${links[*]}], "body_bytes": 1048000, "pad": "${PAD:-empty}", "ready": "$out/gw.ready", "log": "$out/gw.log"}
EOF
unset IFS
ip netns exec "$ns_gw" python3 "$PEERS/xml_bomb_gateway.py" "$out/gw.json" >"$out/gw.out" 2>&1 &
pids+=("$!")
ip netns exec "$ns_gw" python3 "$PEERS/geo_server.py" --bind 203.0.113.10 --port 443 \
  --cert "$out/pki/server.pem" --key "$out/pki/server.key" --script "$out/geo.json" \
  --log "$out/geo.log" >"$out/geo.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  [[ -s $out/gw.ready ]] && grep -q PORT "$out/geo.out" && break
  sleep 0.1
done
[[ -s $out/gw.ready ]] || { cat "$out/gw.out" >&2; exit 1; }

env_run=(
  KESTRELIX_STUN_SERVERS_IPV4=203.0.113.10:3478
  "KESTRELIX_STUN_SERVERS_IPV6=[2001:db8:100::1]:3478"
  KESTRELIX_ZONE_HOST=203.0.113.10
  KESTRELIX_IPDATA_HOST=203.0.113.10
  KESTRELIX_IPDATA_TOKEN=0123456789abcdef0123456789abcdef
  SSL_CERT_FILE="$out/pki/ca.pem"
)
run=(ip netns exec "$ns_host" env "${env_run[@]}" /usr/bin/time -v -o "$out/time" "$BIN")
cgnote=""
if [[ -n ${CGROUP_MIB:-} ]]; then
  # The cgroup is joined before the namespace is entered: everything the run does is
  # charged to it. v2 where a v2 memory controller is mounted, v1 otherwise.
  v2=/sys/fs/cgroup/unified
  [[ -d /sys/fs/cgroup/memory ]] || v2=/sys/fs/cgroup
  if [[ -f $v2/cgroup.controllers ]] && grep -qw memory "$v2/cgroup.controllers"; then
    echo +memory >"$v2/cgroup.subtree_control" 2>/dev/null || true
    cg=$v2/$tag
    mkdir "$cg"
    echo $((CGROUP_MIB << 20)) >"$cg/memory.max"
    echo 0 >"$cg/memory.swap.max" 2>/dev/null || true
  else
    cgnote="(v2: no v2 memory controller, skipped) "
    cg=/sys/fs/cgroup/memory/$tag
    mkdir "$cg"
    echo $((CGROUP_MIB << 20)) >"$cg/memory.limit_in_bytes"
    [[ -f $cg/memory.memsw.limit_in_bytes ]] &&
      echo $((CGROUP_MIB << 20)) >"$cg/memory.memsw.limit_in_bytes"
  fi
  set +e
  bash -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' _ "$cg" "${run[@]}" >"$out/doc" 2>"$out/log"
  status=$?
  set -e
  if [[ -f $cg/memory.max_usage_in_bytes ]]; then
    cgnote+="cgroup_v1_mib=$CGROUP_MIB cg_peak_mib=$(awk '{printf "%.1f", $1 / 1048576}' "$cg/memory.max_usage_in_bytes") cg_failcnt=$(cat "$cg/memory.failcnt") oom_kills=$(awk '/oom_kill /{print $2}' "$cg/memory.oom_control")"
  else
    cgnote+="cgroup_v2_mib=$CGROUP_MIB cg_peak_mib=$(awk '{printf "%.1f", $1 / 1048576}' "$cg/memory.peak" 2>/dev/null || echo '?') oom_kills=$(awk '/oom_kill /{print $2}' "$cg/memory.events")"
  fi
else
  set +e
  "${run[@]}" >"$out/doc" 2>"$out/log"
  status=$?
  set -e
fi
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
sleep 0.3
python3 - "$out" "$N" "$status" "$cgnote" <<'EOF'
import json, re, sys
out, n, status, cgnote = sys.argv[1:]
try:
    t = open(out + "/time").read()
except OSError:
    t = ""
def field(name):
    m = re.search(re.escape(name) + r": (.*)", t)
    return m.group(1).strip() if m else "?"
sig = re.search(r"Command terminated by signal (\d+)", t)
if sig:
    status = "signal " + sig.group(1)
elif "Exit status" in t:
    status = field("Exit status")
try:
    cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
    rss = int(field("Maximum resident set size (kbytes)")) / 1024
except ValueError:
    cpu, rss = -1, -1
try:
    doc = json.load(open(out + "/doc"))
    written = "yes status=%s records=%d" % (doc.get("status"), len(doc.get("interfaces", [])))
except (OSError, ValueError):
    written = "NO"
try:
    counts = open(out + "/gw.log").read().strip()
except OSError:
    counts = "?"
print("links=%s exit=%s wall=%s cpu_s=%.2f peak_rss_mib=%.1f document=%s %sgateway=%s" % (
    n, status, field("Elapsed (wall clock) time (h:mm:ss or m:ss)"), cpu, rss, written, cgnote + " " if cgnote else "", counts))
EOF
