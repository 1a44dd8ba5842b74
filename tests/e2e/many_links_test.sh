#!/usr/bin/env bash
# A host with many links under tight limits: 128 PPPoE-like links (veth devices named
# pppK), a real RFC 5780 STUN server (coturn) on two addresses in a namespace of its own
# behind every link (each probe leaves through its link), and the run confined to a
# pids cgroup of 24 tasks and 160 descriptors. Every link gets its verdict, the run's
# threads stay few whatever the link count, and no document line speaks of a resource the
# system refused.
#
#   tests/e2e/many_links_test.sh BINARY
set -euo pipefail

BIN=$(realpath "$1")
LINKS=${LINKS:-128}
PIDS_MAX=24
NOFILE=160
MAX_THREADS=16
NS="kxmany$$"
NS_SRV="kxmany$$-s"
DIR=$(mktemp -d /tmp/kxmany.XXXXXX)
CG=""
TURN_PID=""
fails=0

cleanup() {
  [[ -n $TURN_PID ]] && kill "$TURN_PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  ip netns del "$NS_SRV" 2>/dev/null || true
  if [[ -n $CG && -d $CG ]]; then
    rmdir "$CG" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

check() { # check NAME CONDITION-RESULT(0/1) [DETAIL]
  if [[ $2 == 0 ]]; then
    echo "PASS $1"
  else
    echo "FAIL $1${3:+: $3}"
    fails=$((fails + 1))
  fi
}

ip netns add "$NS"
ip netns add "$NS_SRV"
ip -n "$NS" link set lo up
ip -n "$NS_SRV" link set lo up
ip -n "$NS_SRV" addr add 203.0.113.5/32 dev lo
ip -n "$NS_SRV" addr add 203.0.113.6/32 dev lo
: >"$DIR/batch"
: >"$DIR/batch-srv"
for ((k = 0; k < LINKS; k++)); do
  a="10.77.$((k / 200)).$((k % 200 + 1))"
  echo "link add ppp$k type veth peer name vethq$k netns $NS_SRV" >>"$DIR/batch"
  echo "addr add $a/32 dev ppp$k" >>"$DIR/batch"
  echo "link set ppp$k up" >>"$DIR/batch"
  echo "route add 203.0.113.0/24 dev ppp$k metric $((k + 1))" >>"$DIR/batch"
  echo "link set vethq$k up" >>"$DIR/batch-srv"
  echo "route add $a/32 dev vethq$k" >>"$DIR/batch-srv"
done
ip -n "$NS" -batch "$DIR/batch"
ip -n "$NS_SRV" -batch "$DIR/batch-srv"

ip netns exec "$NS_SRV" turnserver -n --no-cli --no-tls --no-dtls --no-auth --stun-only --no-tcp \
  --listening-port 3478 -L 203.0.113.5 -L 203.0.113.6 --no-stdout-log --simple-log \
  --log-file "$DIR/turn.log" --pidfile "$DIR/turn.pid" </dev/null >/dev/null 2>&1 &
TURN_PID=$!
for _ in $(seq 100); do
  ip netns exec "$NS_SRV" ss -Hlun 'sport = :3478' | grep -q 203.0.113.6 && break
  sleep 0.1
done

if [[ -d /sys/fs/cgroup/pids ]]; then parent=/sys/fs/cgroup/pids; else parent=/sys/fs/cgroup; fi
CG="$parent/kxmany$$"
mkdir "$CG"
echo "$PIDS_MAX" >"$CG/pids.max"

# The run: in the namespace, in the cgroup, with the descriptor limit, sampled every 50 ms.
bash -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' _ "$CG" \
  ip netns exec "$NS" env KESTRELIX_STUN_SERVERS_IPV4=203.0.113.5:3478,203.0.113.6:3478 \
  KESTRELIX_STUN_SERVERS_IPV6= prlimit --nofile=$NOFILE:$NOFILE "$BIN" -no-upnp -no-geolocation \
  >"$DIR/doc.json" 2>"$DIR/log" &
run=$!
peak=0
while kill -0 "$run" 2>/dev/null; do
  for pid in $(cat "$CG/cgroup.procs" 2>/dev/null); do
    t=$(awk '/^Threads:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    ((t > peak)) && peak=$t
  done
  sleep 0.05
done
wait "$run" && status=0 || status=$?
# The cgroup's own count of its peak tasks (threads) where the kernel keeps one; the
# samples above miss short peaks.
[[ -f $CG/pids.peak ]] && peak=$(cat "$CG/pids.peak")

check "exit status 0" "$([[ $status == 0 ]]; echo $?)" "got $status"
set +e
python3 - "$DIR/doc.json" "$LINKS" >"$DIR/verdicts" 2>&1 <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
want = int(sys.argv[2])
links = [i for i in doc["interfaces"] if i["name"].startswith("ppp")]
bad = [i["name"] for i in links if i.get("ipv4_nat_type") != "OpenInternet"
       or i.get("ipv4_confidence") != 100]
refused = [e for i in doc["interfaces"] for e in i.get("errors", [])
           if "Too many open files" in e or "Resource temporarily unavailable" in e]
print("%d records, %d not OpenInternet/100 %s, %d refusals %s" % (
    len(links), len(bad), bad[:5], len(refused), refused[:3]))
sys.exit(0 if len(links) == want and not bad and not refused else 1)
EOF
v=$?
set -e
check "every link's verdict, no refused resource in the document" "$v" "$(cat "$DIR/verdicts")"
check "threads stay at most $MAX_THREADS with $LINKS links" \
  "$([[ $peak -le $MAX_THREADS && $peak -gt 0 ]]; echo $?)" "peak $peak"
refusals=$(awk '/^max /{print $2}' "$CG/pids.events" 2>/dev/null || echo 0)
check "no thread start refused by the pids limit" "$([[ $refusals == 0 ]]; echo $?)" \
  "pids.events max $refusals"
echo "many_links: $LINKS links, peak threads $peak, pids.max $PIDS_MAX, nofile $NOFILE"
if ((fails > 0)); then
  tail -20 "$DIR/log"
  echo "many_links: $fails check(s) failed"
  exit 1
fi
echo "many_links: all checks passed"
