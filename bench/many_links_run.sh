#!/usr/bin/env bash
# Whole runs of the binary on a host with many PPPoE-like links, in the simulated network
# (tests/lab): N links named pppK, each a /30 of its own behind one port-restricted NAT
# router with source routing per link, beside the lab's own interfaces. Reports the run's
# wall time, CPU time, peak RSS, peak threads and descriptors, the verdicts, the ramp (from
# the first STUN request to the last filtering Test II reaching the servers' bridge, kernel
# timestamps; bench/stun_ramp.py) and the CPU time and voluntary context switches of the
# lab's three RFC 5780 servers (coturn) during the run.
#
#   [KEEP=DIR] [RUNS=K] [VS=BINARY2] [RFC5780_ONLY=1] bench/many_links_run.sh BINARY N [-no-upnp ...]
#
# RUNS runs the binary K times (default 1) on the same network, one line each; with VS, each
# time BINARY and then BINARY2 (A/B in one sitting).
# RFC5780_ONLY=1 gives the binary the three RFC 5780 servers only (the lab's list also has
# one without RFC 5780 and one that never answers).
#
# Needs root. Builds the lab with its own prefix, adds the router and the links, runs the
# binary and takes everything down again (also on failure).
set -euo pipefail

BIN=$(realpath "$1")
N=$2
shift 2
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LAB="$ROOT/tests/lab/lab"
export KXLAB_PREFIX="kxml$$"
P=$KXLAB_PREFIX
NS_HOST="$P-host"
NS_R="$P-many"
OUT=$(mktemp -d /tmp/kxml.XXXXXX)
RUN_PID=""
SNIFF_PID=""

cleanup() {
  [[ -n $RUN_PID ]] && kill "$RUN_PID" 2>/dev/null || true
  [[ -n $SNIFF_PID ]] && kill "$SNIFF_PID" 2>/dev/null || true
  if [[ -n ${OLD_GC3:-} ]]; then
    echo "$OLD_GC1" >$NEIGH/gc_thresh1
    echo "$OLD_GC2" >$NEIGH/gc_thresh2
    echo "$OLD_GC3" >$NEIGH/gc_thresh3
  fi
  bash "$LAB" down >/dev/null 2>&1 || true  # removes every "$P-" namespace, ours too
  rm -rf "$OUT"
}
trap cleanup EXIT

bash "$LAB" up >"$OUT/up.log" 2>&1 || {
  cat "$OUT/up.log" >&2
  exit 1
}

# The router: WAN on the lab's "internet" bridge, masquerade (port-restricted cone).
ip netns add "$NS_R"
ip -n "$NS_R" link set lo up
ip link add "$P-mw" type veth peer name wan netns "$NS_R"
ip link set "$P-mw" netns "$P-inet"
ip -n "$P-inet" link set "$P-mw" master br0 up
ip -n "$NS_R" addr add 198.51.100.60/24 dev wan
ip -n "$NS_R" link set wan up
ip -n "$NS_R" route add default via 198.51.100.1
ip netns exec "$NS_R" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$NS_R" nft -f - <<EOF
table ip kxmany {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
}
EOF

# A neighbour (ARP) entry per link on both sides: the kernel's table limit is one for all
# namespaces (gc_thresh3, 1024 by default) and would cut the last links off. Raised for the
# run, restored on the way out.
NEIGH=/proc/sys/net/ipv4/neigh/default
OLD_GC1=$(cat $NEIGH/gc_thresh1)
OLD_GC2=$(cat $NEIGH/gc_thresh2)
OLD_GC3=$(cat $NEIGH/gc_thresh3)
echo 4096 >$NEIGH/gc_thresh1
echo 8192 >$NEIGH/gc_thresh2
echo 16384 >$NEIGH/gc_thresh3

# Link K: host pppK 10.(128 + K/64).((K%64)*4).2/30, router rK .1; a routing table per
# link so that what leaves from a link's address leaves through that link.
host_batch="$OUT/host.batch"
router_batch="$OUT/router.batch"
: >"$host_batch"
: >"$router_batch"
for ((k = 0; k < N; k++)); do
  a=$((128 + k / 64))
  b=$(((k % 64) * 4))
  echo "link add ppp$k type veth peer name r$k netns $NS_R" >>"$host_batch"
  echo "addr add 10.$a.$b.2/30 dev ppp$k" >>"$host_batch"
  echo "link set ppp$k up" >>"$host_batch"
  echo "rule add from 10.$a.$b.2 table $((1000 + k))" >>"$host_batch"
  echo "addr add 10.$a.$b.1/30 dev r$k" >>"$router_batch"
  echo "link set r$k up" >>"$router_batch"
done
ip -n "$NS_HOST" -batch "$host_batch"
ip -n "$NS_R" -batch "$router_batch"
: >"$host_batch"
for ((k = 0; k < N; k++)); do
  echo "route add default via 10.$((128 + k / 64)).$(((k % 64) * 4)).1 dev ppp$k table $((1000 + k))" >>"$host_batch"
done
ip -n "$NS_HOST" -batch "$host_batch"

# The three RFC 5780 servers' PIDs (coturn), for their CPU time and switches.
STATE=/run/$P
COTURNS=()
for i in 1 2 3; do COTURNS+=("$(cat "$STATE/stun$i.pid")"); done
ENV_ARGS=()
if [[ -n ${RFC5780_ONLY:-} ]]; then
  ENV_ARGS=(env "KESTRELIX_STUN_SERVERS_IPV4=203.0.113.1:3478,203.0.113.11:3478,203.0.113.21:3478"
    "KESTRELIX_STUN_SERVERS_IPV6=[2001:db8:100::1]:3478,[2001:db8:100::11]:3478,[2001:db8:100::21]:3478")
fi

# CPU ticks (user + system) and voluntary switches of every thread of the coturns.
coturn_usage() {
  local pid ticks=0 vol=0 t
  for pid in "${COTURNS[@]}"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    ticks=$((ticks + t))
    t=$(cat /proc/"$pid"/task/*/status | awk '/^voluntary_ctxt_switches/{s += $2} END {print s}')
    vol=$((vol + t))
  done
  echo "$ticks $vol"
}

BINS=("$BIN")
[[ -n ${VS:-} ]] && BINS+=("$(realpath "$VS")")
for ((run = 0; run < ${RUNS:-1}; run++)); do
for BIN in "${BINS[@]}"; do
ip netns exec "$P-inet" python3 "$ROOT/bench/stun_ramp.py" br0 "$OUT/ramp.json" &
SNIFF_PID=$!
sleep 0.5
read -r ticks0 vol0 < <(coturn_usage)
# One run, sampled every 100 ms for threads and descriptors.
bash "$LAB" exec "${ENV_ARGS[@]}" /usr/bin/time -f "%e %U %S %M" -o "$OUT/time" "$BIN" "$@" \
  >"$OUT/doc.json" 2>"$OUT/log" &
RUN_PID=$!
peak_threads=0
peak_fds=0
while kill -0 "$RUN_PID" 2>/dev/null; do
  pid=$(pgrep -n -f "^$BIN" || true)
  if [[ -n $pid ]]; then
    t=$(awk '/^Threads:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    f=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l) || f=0
    t=${t:-0}  # the process may have ended between pgrep and the reads
    ((t > peak_threads)) && peak_threads=$t
    ((f > peak_fds)) && peak_fds=$f
  fi
  sleep 0.1
done
wait "$RUN_PID" && status=0 || status=$?
RUN_PID=""
read -r ticks1 vol1 < <(coturn_usage)
kill -TERM "$SNIFF_PID"
wait "$SNIFF_PID" || true
SNIFF_PID=""
coturn_cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}')
coturn_vol=$((vol1 - vol0))
read -r wall user sys rss <"$OUT/time"
# KEEP=DIR keeps the document and the log for a closer look.
if [[ -n ${KEEP:-} ]]; then cp "$OUT/doc.json" "$OUT/log" "$KEEP"/; fi
python3 - "$OUT/doc.json" "$N" "$status" "$wall" "$user" "$sys" "$rss" "$peak_threads" \
  "$peak_fds" "$OUT/ramp.json" "$coturn_cpu" "$coturn_vol" "$BIN" <<'EOF'
import collections, json, sys
doc_path, n, status, wall, user, sys_s, rss, threads, fds, ramp_path, ccpu, cvol, bin_path = sys.argv[1:]
ramp = json.load(open(ramp_path))
doc = json.load(open(doc_path))
links = [i for i in doc.get("interfaces", []) if i.get("name", "").startswith("ppp")]
types = collections.Counter(i.get("ipv4_nat_type", "-") for i in links)
print(f"bin={bin_path} links={n} exit={status} wall_s={wall} cpu_s={float(user) + float(sys_s):.2f} "
      f"peak_rss_mib={int(rss) / 1024:.1f} peak_threads={threads} peak_fds={fds} "
      f"ppp_records={len(links)} verdicts={dict(types)} status={doc.get('status')} "
      f"ramp_s={ramp['ramp_s'] or 0:.3f} packets={ramp['packets']} requests={ramp['requests']} answers={ramp['answers']} "
      f"coturn_cpu_s={ccpu} coturn_voluntary_switches={cvol}")
EOF
done
done
