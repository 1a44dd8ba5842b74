#!/usr/bin/env bash
# Runs stun_links_bench as on a capped host: a pids limit (a cgroup's pids controller,
# default 512 tasks) and a soft RLIMIT_NOFILE of 1024 under a high hard limit (default
# 32768; when this host does not let us raise the hard limit that far, the highest it
# allows, which the output shows). Needs root for the cgroup.
#
#   bench/stun_links_bench.sh BUILD/bench/stun_links_bench [--links=1024] [...]
#
# The cgroup is made for this run only and removed on every way out.
set -euo pipefail

bin=${1:?usage: $0 path/to/stun_links_bench [flags]}
shift
pids_max=${PIDS_MAX:-512}
want_hard=${HARD_NOFILE:-32768}

if [[ -d /sys/fs/cgroup/pids ]]; then
  parent=/sys/fs/cgroup/pids  # cgroup v1
else
  parent=/sys/fs/cgroup       # cgroup v2 (the pids controller must be enabled there)
fi
cg="$parent/kx_links_bench_$$"
mkdir "$cg"
cleanup() {
  # The bench and its fake servers have ended; move ourselves out before removing it.
  if [[ -f "$cg/cgroup.procs" ]]; then
    while read -r pid; do echo "$pid" >"$parent/cgroup.procs" 2>/dev/null || true; done \
      <"$cg/cgroup.procs"
  fi
  rmdir "$cg" 2>/dev/null || true
}
trap cleanup EXIT
echo "$pids_max" >"$cg/pids.max"

hard=$want_hard
if ! prlimit --nofile=1024:"$hard" true 2>/dev/null; then
  hard=$(ulimit -Hn)
  echo "note: the hard RLIMIT_NOFILE cannot be raised to $want_hard here; using $hard" >&2
fi

status=0
bash -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' _ "$cg" \
  prlimit --nofile=1024:"$hard" "$bin" "$@" || status=$?
echo "pids.max=$(cat "$cg/pids.max") pids.peak=$(cat "$cg/pids.peak" 2>/dev/null || echo -)" \
  "pids.events: $(tr '\n' ' ' <"$cg/pids.events")"
exit $status
