#!/usr/bin/env bash
# Whole runs of the binary on a host with many PPPoE-like links, in the simulated network
# (tests/lab): N links named pppK, each a /30 of its own behind one port-restricted NAT
# router with source routing per link, beside the lab's own interfaces. Reports the run's
# wall time, CPU time, peak RSS, peak threads and descriptors, and the verdicts.
#
#   [KEEP=DIR] bench/many_links_run.sh BINARY N [-no-upnp -no-geolocation ...]
#
# Needs root. Builds the lab with its own prefix, adds the router and the links, runs the
# binary once and takes everything down again (also on failure).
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

cleanup() {
  [[ -n $RUN_PID ]] && kill "$RUN_PID" 2>/dev/null || true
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

# One run, sampled every 100 ms for threads and descriptors.
bash "$LAB" exec /usr/bin/time -f "%e %U %S %M" -o "$OUT/time" "$BIN" "$@" \
  >"$OUT/doc.json" 2>"$OUT/log" &
RUN_PID=$!
peak_threads=0
peak_fds=0
while kill -0 "$RUN_PID" 2>/dev/null; do
  pid=$(pgrep -n -f "^$BIN" || true)
  if [[ -n $pid ]]; then
    t=$(awk '/^Threads:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    f=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l || echo 0)
    ((t > peak_threads)) && peak_threads=$t
    ((f > peak_fds)) && peak_fds=$f
  fi
  sleep 0.1
done
wait "$RUN_PID" && status=0 || status=$?
RUN_PID=""
read -r wall user sys rss <"$OUT/time"
# KEEP=DIR keeps the document and the log for a closer look.
if [[ -n ${KEEP:-} ]]; then cp "$OUT/doc.json" "$OUT/log" "$KEEP"/; fi
python3 - "$OUT/doc.json" "$N" "$status" "$wall" "$user" "$sys" "$rss" "$peak_threads" \
  "$peak_fds" <<'EOF'
import collections, json, sys
doc_path, n, status, wall, user, sys_s, rss, threads, fds = sys.argv[1:]
doc = json.load(open(doc_path))
links = [i for i in doc.get("interfaces", []) if i.get("name", "").startswith("ppp")]
types = collections.Counter(i.get("ipv4_nat_type", "-") for i in links)
print(f"links={n} exit={status} wall_s={wall} cpu_s={float(user) + float(sys_s):.2f} "
      f"peak_rss_mib={int(rss) / 1024:.1f} peak_threads={threads} peak_fds={fds} "
      f"ppp_records={len(links)} verdicts={dict(types)} status={doc.get('status')}")
EOF
