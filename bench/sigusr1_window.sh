#!/usr/bin/env bash
# The status-query window at start: how many runs a SIGUSR1 sent 0..50 ms after execve kills.
#   bash bench/sigusr1_window.sh path/to/kestrelix [launcher options: -n RUNS, -d MS,..., -b]
# Builds bench/sigusr1_window.c with cc and runs the binary in a fresh network namespace that
# holds loopback and one veth pair (eth0 10.9.0.2/24, up): with -no-nat-check -no-geolocation
# the run finds eth0 and searches for a UPnP gateway for 30 s, so it is still running when the
# signal comes; its search never leaves the namespace, and the launcher ends each run with
# SIGKILL once it has seen the outcome. Needs root; takes the machine-wide namespace lock.
# Works for any kestrelix binary (the package's, the static ones, another build).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 path/to/kestrelix [-n RUNS] [-d MS,...] [-g GRACE_MS] [-b]" >&2
  exit 2
fi
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -Wextra -Werror -o "$work/sigusr1_window" "$here/sigusr1_window.c"
# The namespace goes away with the unshare'd shell; nothing to remove afterwards.
flock /tmp/kx-netns.lock unshare -n -- sh -c '
  ip link set lo up &&
  ip link add eth0 type veth peer name veth-eth0 &&
  ip addr add 10.9.0.2/24 dev eth0 &&
  ip link set eth0 up && ip link set veth-eth0 up &&
  exec "$@"' sh "$work/sigusr1_window" "$@" -- "$binary" -no-nat-check -no-geolocation
