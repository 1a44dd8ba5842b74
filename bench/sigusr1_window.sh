#!/usr/bin/env bash
# The status-query window at start: how many runs a SIGUSR1 sent 0..50 ms after execve kills.
#   bash bench/sigusr1_window.sh path/to/kestrelix [launcher options, e.g. -n 20 or -b]
# Builds bench/sigusr1_window.c with cc, then runs the binary with every step off
# (-no-nat-check -no-upnp -no-geolocation: it only lists interfaces) inside a fresh network
# namespace holding nothing but loopback, so no run sends a packet. Needs root; takes the
# machine-wide namespace lock. Works for any kestrelix binary (package, static, another build).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 path/to/kestrelix [-n RUNS] [-d MS,...] [-b]" >&2
  exit 2
fi
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -Wextra -Werror -o "$work/sigusr1_window" "$here/sigusr1_window.c"
flock /tmp/kx-netns.lock unshare -n -- "$work/sigusr1_window" "$@" -- \
  "$binary" -no-nat-check -no-upnp -no-geolocation
