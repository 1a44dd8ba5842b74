#!/usr/bin/env bash
# -output end to end, as root with the confinement on (the run continues as user and group
# 65534 and may write the output directory alone): a directory user 65534 cannot write ends
# the run at once with exit status 1 and the reason; one it can write gets the final
# document, replacing the previous one only when complete, while standard output gets the
# status document of a SIGUSR1 and nothing else; the Prometheus form passes a format check
# (promtool's when it is installed, tests/e2e/prom_check.py always) and carries the vote's
# counts; a full disk ends the run with exit status 1, the previous document and no
# temporary file. No packet leaves the
# namespaces: the one STUN server is an address nothing answers.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
ns=kfout-$$
ns_peer=kfoutp-$$
work=$(mktemp -d)
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$ns_peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip netns add "$ns_peer"
ip -n "$ns" link set lo up
ip -n "$ns" link add eth0 type veth peer name p0 netns "$ns_peer"
ip -n "$ns" addr add 10.66.0.5/24 dev eth0
ip -n "$ns" link set eth0 up
ip -n "$ns" route add default via 10.66.0.1 dev eth0
silent=(env KESTRELIX_STUN_SERVERS_IPV4=198.51.100.99:3478)
run() { # run ARGS...: the binary in the namespace, NAT against the silent server only
  timeout -k 5 60 ip netns exec "$ns" "${silent[@]}" "$bin" -no-upnp -no-geolocation "$@"
}
fail=0
expect() { # expect DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

# 1. A directory that user 65534 cannot write (root's, 0755): exit status 1 within a
#    moment, the ERROR line with the reason, no file left behind.
mkdir -m 0755 "$work/root-only"
start=$SECONDS
set +e
run -output "$work/root-only/doc.json" >"$work/out1" 2>"$work/err1"
status=$?
set -e
took=$((SECONDS - start))
expect "unwritable directory: exit status 1 (got $status) in $took s" \
  test "$status" = 1 -a "$took" -lt 5
expect "unwritable directory: ERROR line with the reason" \
  grep -q 'level=ERROR msg=写入结果文件失败 error=".*doc.json.tmp-[0-9]*: Permission denied"' "$work/err1"
expect "unwritable directory: nothing on stdout, no file" \
  test ! -s "$work/out1" -a -z "$(ls -A "$work/root-only")"

# 2. A directory the service's way (group 65534, 0775) holding an older document: a status
#    query mid-run goes to stdout, the file keeps the old document until the run publishes
#    the new one whole.
mkdir -m 0775 "$work/out"
chgrp 65534 "$work/out"
printf old >"$work/out/doc.json"
# ip netns exec and env exec the binary: $! is the run's own PID, which SIGUSR1 must reach.
ip netns exec "$ns" "${silent[@]}" "$bin" -no-upnp -no-geolocation -output "$work/out/doc.json" \
  -log-level info >"$work/out2" 2>"$work/err2" &
pid=$!
pids+=("$pid")
sleep 1.5
kill -USR1 "$pid"
sleep 0.5
mid=$(cat "$work/out/doc.json")
tmp_mid=$(ls -A "$work/out" | grep -c '^\.doc\.json\.tmp-' || true)
# Bounded: the run's own bound is S x 3 + 5 s with one server; SIGKILL after 60 s.
for _ in $(seq 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
kill -KILL "$pid" 2>/dev/null || true
set +e
wait "$pid"
status=$?
set -e
expect "mid-run: the old document in place, one hidden temporary file beside it" \
  test "$mid" = old -a "$tmp_mid" = 1
expect "run with -output: exit status 0 (got $status)" test "$status" = 0
expect "stdout holds the status document alone" \
  python3 -c '
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
doc, end = json.JSONDecoder().raw_decode(text)
sys.exit(0 if end == len(text) and doc["status"] == "running" and "interfaces" not in doc else 1)
' "$work/out2"
expect "the file is one whole final document, valid for the schema" \
  python3 "$repo/tests/schema_check.py" "$work/out/doc.json"
expect "only the document is left, user 65534's, mode 644" \
  test "$(ls -A "$work/out")" = doc.json -a "$(stat -c '%u %a' "$work/out/doc.json")" = "65534 644"

# 3. The Prometheus form into the collector's kind of file.
set +e
run -output "$work/out/kestrelix.prom" -output-format prometheus >"$work/out3" 2>"$work/err3"
status=$?
set -e
expect "prometheus: exit status 0 (got $status), nothing on stdout" test "$status" = 0 -a ! -s "$work/out3"
expect "prometheus: the text format holds (prom_check.py)" python3 "$here/prom_check.py" "$work/out/kestrelix.prom"
if command -v promtool >/dev/null; then
  expect "prometheus: promtool check metrics" bash -c 'promtool check metrics <"$1"' _ "$work/out/kestrelix.prom"
else
  echo "note: promtool not installed (Debian's prometheus package); prom_check.py alone"
fi
expect "prometheus: the failed vote's counts (one server asked, none usable)" test "$(grep -cxF \
  -e 'kestrelix_nat_vote_servers{interface="eth0",family="ipv4"} 1' \
  -e 'kestrelix_nat_vote_usable{interface="eth0",family="ipv4"} 0' "$work/out/kestrelix.prom")" = 2
grep -E '^kestrelix_(run_success|nat_type|nat_vote_servers|interfaces)[ {]' "$work/out/kestrelix.prom" || true

# 4. A full disk (a 64 KiB tmpfs, filled, in a mount namespace of this case's own): the
#    write fails, exit status 1 with the reason, the old document in place and no
#    temporary file left, though the run ends without running destructors.
mkdir -m 0777 "$work/full"
set +e
full=$(unshare -m --propagation private bash -c '
  dir=$1
  shift
  mount -t tmpfs -o size=64k,mode=0777 kr-full "$dir" || exit 99
  printf old >"$dir/doc.json"
  dd if=/dev/zero of="$dir/fill" bs=4k 2>/dev/null
  "$@" -output "$dir/doc.json" >/dev/null 2>"$dir/../err4"
  echo "status=$? left=$(ls -A "$dir" | tr "\n" " ")doc=$(cat "$dir/doc.json")"
' _ "$work/full" timeout -k 5 60 ip netns exec "$ns" "${silent[@]}" "$bin" -no-upnp -no-geolocation)
set -e
expect "full disk: exit status 1, the old document alone left (got '$full')" \
  test "$full" = "status=1 left=doc.json fill doc=old"
expect "full disk: ERROR line with the reason" \
  grep -q 'level=ERROR msg=写入结果文件失败 error=".*doc.json.tmp-[0-9]*: No space left on device"' "$work/err4"

((fail == 0)) && echo "output_file_test: ok"
exit "$fail"
