#!/usr/bin/env bash
# The host's side of a run end to end: the built binary in network namespaces under the
# conditions a host agent creates - a stderr reader that is gone or never reads, closed
# standard descriptors, a pids cgroup smaller than one thread per interface, a descriptor
# limit smaller than the interfaces. Every run must end with its document (or say by its
# exit status that the document did not reach the caller). No packet leaves the
# namespaces: the steps that send are off, or aimed at an address nothing answers.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
ns=kxhost-$$
ns_small=kxhost-s-$$
ns_peer=kxhost-p-$$
cg=""
out=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n $cg && -d $cg ]] && rmdir "$cg" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$ns_small" 2>/dev/null || true
  ip netns del "$ns_peer" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

n_ifaces=130
off=(-no-nat-check -no-upnp -no-geolocation)
# A STUN server nothing answers: the NAT step waits its full bound, and the packets stay
# in the namespace (the default route points at a neighbour that does not exist).
silent=(env KESTRELIX_STUN_SERVERS_IPV4=198.51.100.99:3478 KESTRELIX_STUN_SERVERS_IPV6=[2001:db8::99]:3478)

ip netns add "$ns"
ip netns add "$ns_small"
ip netns add "$ns_peer"
# n_ifaces veth links eth0..ethN-1 that pass the filter, up, one /24 each.
{
  for ((i = 0; i < n_ifaces; i++)); do
    echo "link add eth$i type veth peer name p$i netns $ns_peer"
    echo "addr add 10.64.$i.5/24 dev eth$i"
    echo "link set eth$i up"
  done
  echo "link set lo up"
  echo "route add default via 10.64.0.1 dev eth0"
} | ip -n "$ns" -batch -
ip -n "$ns_small" link set lo up
ip -n "$ns_small" link add eth0 type veth peer name s0 netns "$ns_peer"
ip -n "$ns_small" addr add 10.65.0.5/24 dev eth0
ip -n "$ns_small" link set eth0 up
ip -n "$ns_small" route add default via 10.65.0.1 dev eth0

in_ns() { ip netns exec "$ns" "$@"; }

# 1. Standard error handed over badly: the run ends in bounded time, the document on
#    stdout, exit status 0. The late reader also gets the count of dropped lines. A
#    stdout whose reader is gone: the run ends normally, with exit status 1.
while read -r mode limit steps; do
  echo "-- $mode"
  if [[ $steps == off ]]; then cmd=("$bin" "${off[@]}"); else cmd=("${silent[@]}" "$bin" -no-upnp -no-geolocation); fi
  python3 "$here/host_run.py" "$mode" "$n_ifaces" "$limit" -- \
    ip netns exec "$ns" "${cmd[@]}" -log-level debug
done <<'CASES'
reader-gone 60 off
never-read  60 off
late-reader 60 silent
stdout-gone 60 off
CASES

# 2. Closed standard descriptors: held on /dev/null, never taken by the run's own
#    descriptors; the exit status says whether the document reached stdout.
#    closed  exit  document on stdout
while read -r closed want_status want_doc; do
  echo "-- closed at start: $closed"
  redir=""
  for fd in ${closed//,/ }; do redir+=" $fd>&-"; done
  ip netns exec "$ns_small" bash -c "exec \"\$@\" $redir" _ \
    "${silent[@]}" "$bin" -no-upnp -no-geolocation -log-level debug >"$out/doc" 2>"$out/log" &
  pid=$!
  pids+=("$pid")
  sleep 1
  for fd in ${closed//,/ }; do
    target=$(readlink "/proc/$pid/fd/$fd")
    [[ $target == /dev/null ]] || { echo "fd $fd during the run: $target"; exit 1; }
  done
  set +e
  wait "$pid"
  status=$?
  set -e
  [[ $status == "$want_status" ]] || { echo "exit status $status, want $want_status"; exit 1; }
  if [[ $want_doc == yes ]]; then
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["status"] == "success" and len(d["interfaces"]) == 1, d' "$out/doc"
    python3 "$here/../schema_check.py" "$out/doc"
  else
    [[ ! -s $out/doc ]]
  fi
done <<'CASES'
1,2  1  no
1    1  no
2    0  yes
0    0  yes
CASES

# The token must not land in a core dump: a process made non-dumpable has its /proc
# files owned by root, whoever runs it.
ip netns exec "$ns_small" setpriv --reuid=65534 --regid=65534 --clear-groups \
  "${silent[@]}" "$bin" -no-upnp -no-geolocation >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
sleep 1
[[ $(stat -c %u "/proc/$pid/status") == 0 && $(awk '/^Uid:/ {print $2}' "/proc/$pid/status") == 65534 ]] ||
  { echo "a run as uid 65534 is dumpable"; exit 1; }
grep -Eq '^Max core file size +0 +0 ' "/proc/$pid/limits"
wait "$pid" || true

# 3. A pids cgroup that allows fewer threads than interfaces: every interface reported.
#    With one task allowed no thread starts at all (not the signal receiver either); with
#    two the signal receiver starts but its watcher does not: the run goes on without them.
cgroup_dir() {
  if [[ -w /sys/fs/cgroup/pids ]]; then
    echo /sys/fs/cgroup/pids
    return
  fi
  local root
  for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [[ -f $root/cgroup.controllers ]] && grep -qw pids "$root/cgroup.controllers" && [[ -w $root/cgroup.subtree_control ]]; then
      grep -qw pids "$root/cgroup.subtree_control" || echo +pids >"$root/cgroup.subtree_control" || continue
      echo "$root"
      return
    fi
  done
}
cgroot=$(cgroup_dir || true)
if [[ -z $cgroot ]]; then
  echo "-- SKIPPED pids cgroup cases: neither a cgroup v1 pids hierarchy nor a cgroup v2 with the pids controller is writable"
else
  cg=$cgroot/kxhost-$$
  mkdir "$cg"
  for max in 10 2 1; do
    echo "-- pids.max $max ($cgroot)"
    echo "$max" >"$cg/pids.max"
    set +e
    # The shell joins the cgroup and then becomes the binary (exec): one task. It joins
    # before ip netns exec, which mounts a sysfs of the namespace over /sys.
    bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$cg" \
      ip netns exec "$ns" "$bin" "${off[@]}" -log-level info >"$out/doc" 2>"$out/log"
    status=$?
    set -e
    [[ $status == 0 ]] || { echo "exit status $status"; tail -5 "$out/log"; exit 1; }
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); n=int(sys.argv[2]); assert d["status"] == "success" and d["message"] == f"成功探测 {n} 个网络接口" and len(d["interfaces"]) == n, d["message"]' "$out/doc" "$n_ifaces"
    python3 "$here/../schema_check.py" "$out/doc"
    [[ $(grep -c 'msg=接口探测完成' "$out/log") == "$n_ifaces" ]]
    if ((max <= 2)); then grep -q 'level=ERROR msg=启动信号处理失败 error=' "$out/log"; fi
  done
  rmdir "$cg" && cg=""
fi

# 4. A descriptor limit far below one descriptor per interface: the lookups do not run
#    out, no interface is counted inactive. With the NAT step on, its sockets compete
#    for the same few descriptors while the lookups run. (Run the release binary: under
#    UBSan the vptr check probes memory through a pipe of its own and, with descriptors
#    gone, reports a fault that is not there.)
#    limit  steps
while read -r limit steps; do
  echo "-- descriptor limit $limit, steps $steps"
  if [[ $steps == off ]]; then cmd=("$bin" "${off[@]}"); else cmd=("${silent[@]}" "$bin" -no-upnp -no-geolocation); fi
  set +e
  in_ns bash -c 'ulimit -n "$1" && shift && exec "$@"' _ "$limit" "${cmd[@]}" -log-level info \
    >"$out/doc" 2>"$out/log"
  status=$?
  set -e
  [[ $status == 0 ]] || { echo "exit status $status"; exit 1; }
  if grep -q 'msg=获取接口信息失败' "$out/log"; then
    grep -m3 'msg=获取接口信息失败' "$out/log"
    exit 1
  fi
  if [[ $steps == off ]] && grep -q 'Too many open files' "$out/log"; then
    echo "$(grep -c 'Too many open files' "$out/log") lines say: Too many open files"
    exit 1
  fi
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); n=int(sys.argv[2]); assert d["message"] == f"成功探测 {n} 个网络接口" and len(d["interfaces"]) == n, d["message"]' "$out/doc" "$n_ifaces"
  python3 "$here/../schema_check.py" "$out/doc"
done <<'CASES'
16 off
64 nat
CASES

echo "host: all checks passed"
