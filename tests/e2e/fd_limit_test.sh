#!/usr/bin/env bash
# The run under small descriptor limits (soft = hard = 16, 32, 64, 100): four PPPoE-like
# links, a real RFC 5780 STUN server (coturn) on two addresses in a namespace of its own
# behind every link (each probe leaves through its link), and short server lists with
# silent servers that hold their associations for the whole wait. Every run ends within the
# README's bound and writes its document; every link reads the verdict of an unlimited run,
# or the run said at WARN that its budget is smaller than one interface's vote; no document
# line carries the system's descriptor error, and a server never asked says why.
#
#   tests/e2e/fd_limit_test.sh BINARY
# Prints one row per limit: verdicts, wall time, the WARN.
set -euo pipefail

BIN=$(realpath "$1")
LIMITS=${LIMITS:-"16 32 64 100"}
LINKS=4
NS="kxfd$$"
NS_SRV="kxfd$$-s"
DIR=$(mktemp -d /tmp/kxfd.XXXXXX)
TURN_PID=""
fails=0
# IPv4: the two good addresses and four silent ones (routed to links whose peer is down, so
# every request is dropped); IPv6: two addresses with no route (fail at once).
# V4, V6 and BOUND_S may be given to measure other lists.
V4=${V4:-"203.0.113.5:3478,203.0.113.6:3478,198.51.100.50:3478,198.51.100.51:3478,198.51.100.52:3478,198.51.100.53:3478"}
V6=${V6:-"[2001:db8::50]:3478,[2001:db8::51]:3478"}
# The README's bound for this run (-no-upnp -no-geolocation): the two votes,
# min(6 x 3 + 5, 31) + min(2 x 3 + 5, 31) = 34 s, and 3 s for start, log and document.
BOUND_S=${BOUND_S:-37}
WARN_MSG="文件描述符不足，NAT检测可能不完整"

cleanup() {
  [[ -n $TURN_PID ]] && kill "$TURN_PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  ip netns del "$NS_SRV" 2>/dev/null || true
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
# Every link reaches the server over its own veth; the silent servers' addresses are
# routed to the links too, where nothing answers for them (the server side forwards none).
for ((k = 0; k < LINKS; k++)); do
  ip -n "$NS" link add "ppp$k" type veth peer name "vethq$k" netns "$NS_SRV"
  ip -n "$NS" addr add "10.78.0.$((k + 1))/32" dev "ppp$k"
  ip -n "$NS" link set "ppp$k" up
  ip -n "$NS_SRV" link set "vethq$k" up
  ip -n "$NS_SRV" route add "10.78.0.$((k + 1))/32" dev "vethq$k"
  ip -n "$NS" route add 203.0.113.0/24 dev "ppp$k" metric $((k + 1))
  ip -n "$NS" route add 198.51.100.0/24 dev "ppp$k" metric $((k + 1))
done

ip netns exec "$NS_SRV" turnserver -n --no-cli --no-tls --no-dtls --no-auth --stun-only --no-tcp \
  --listening-port 3478 -L 203.0.113.5 -L 203.0.113.6 --no-stdout-log --simple-log \
  --log-file "$DIR/turn.log" --pidfile "$DIR/turn.pid" </dev/null >/dev/null 2>&1 &
TURN_PID=$!
for _ in $(seq 100); do
  ip netns exec "$NS_SRV" ss -Hlun 'sport = :3478' | grep -q 203.0.113.6 && break
  sleep 0.1
done

run() { # run LABEL [NOFILE]: the document to $DIR/LABEL.json, the log to $DIR/LABEL.log
  local label=$1 start end
  local -a limit=()
  [[ -n ${2:-} ]] && limit=(prlimit "--nofile=$2:$2")
  start=$(date +%s.%N)
  ip netns exec "$NS" env KESTRELIX_STUN_SERVERS_IPV4="$V4" KESTRELIX_STUN_SERVERS_IPV6="$V6" \
    "${limit[@]}" "$BIN" -no-upnp -no-geolocation -log-level warn >"$DIR/$label.json" 2>"$DIR/$label.log" &&
    echo 0 >"$DIR/$label.rc" || echo $? >"$DIR/$label.rc"
  end=$(date +%s.%N)
  awk "BEGIN { print $end - $start }" >"$DIR/$label.wall"
}

run free
for n in $LIMITS; do
  run "n$n" "$n"
  set +e
  row=$(python3 - "$DIR" "$n" "$BOUND_S" "$WARN_MSG" <<'EOF'
import json, sys
d, n, bound, warn_msg = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
def verdicts(label):
    doc = json.load(open("%s/%s.json" % (d, label)))
    return doc, {i["name"]: i.get("ipv4_nat_type") for i in doc["interfaces"]
                 if i["name"].startswith("ppp")}
rc = int(open("%s/n%s.rc" % (d, n)).read())
wall = float(open("%s/n%s.wall" % (d, n)).read())
warned = warn_msg in open("%s/n%s.log" % (d, n)).read()
problems = []
try:
    _, want = verdicts("free")
    doc, got = verdicts("n" + n)
except (ValueError, OSError) as e:
    print("nofile %s: no document (%s), exit %d, wall %.1f s" % (n, e, rc, wall))
    sys.exit(1)
errors = [e for i in doc["interfaces"] for e in i.get("errors", [])]
right = sum(1 for k, v in want.items() if got.get(k) == v)
if rc != 0: problems.append("exit %d" % rc)
if wall > bound: problems.append("wall %.1f s over %.0f s" % (wall, bound))
if len(want) != 4 or any(v != "OpenInternet" for v in want.values()):
    problems.append("the unlimited run's verdicts %r" % want)
if right != len(want) and not warned: problems.append("verdicts %r without the WARN" % got)
if any("Too many open files" in e for e in errors): problems.append("Too many open files")
print("nofile %-3s  verdicts right %d/%d  wall %5.1f s  WARN %-3s  no-slot lines %d%s" % (
    n, right, len(want), wall, "yes" if warned else "no",
    sum("no descriptor free" in e for e in errors),
    ("  PROBLEMS: " + "; ".join(problems)) if problems else ""))
sys.exit(1 if problems else 0)
EOF
  )
  v=$?
  set -e
  echo "$row"
  check "nofile $n: document, bound, verdicts or the WARN" "$v" "$row"
done
echo "fd_limit: unlimited run $(cat "$DIR/free.wall" | cut -c1-5) s, verdicts" \
  "$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(sorted((i["name"], i.get("ipv4_nat_type")) for i in d["interfaces"]))' "$DIR/free.json")"
if ((fails > 0)); then
  for n in $LIMITS; do
    echo "---- nofile $n: last log lines"
    tail -5 "$DIR/n$n.log"
  done
  echo "fd_limit: $fails check(s) failed"
  exit 1
fi
echo "fd_limit: all checks passed"
