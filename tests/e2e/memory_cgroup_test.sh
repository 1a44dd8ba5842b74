#!/usr/bin/env bash
# A run under a host agent's memory limit, against gateways whose documents are made to cost
# memory: the built binary joins a memory cgroup of LIMIT_MIB before it enters its network
# namespace, with LINKS links, each behind a gateway serving a 1 MiB description of empty
# elements and 1 MiB SOAP answers, and a lookup service answering 64 KiB of them; then again
# with descriptions of distinct attribute names, which the XML parser keeps (PAD=names)
# (bench/hostile_xml_run.sh builds the namespaces, the cgroup and the peers, and removes them).
#
# Checks: exit status 0, one document with status success and a record per link, and no
# OOM kill in the cgroup. The cgroup is v2 where a v2 memory controller is mounted; where
# there is none the v2 case is reported as skipped and the v1 controller is used.
#
# Usage: tests/e2e/memory_cgroup_test.sh path/to/kestrelix   (root; python3, openssl, time)
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
LINKS=4
LIMIT_MIB=24

v2=/sys/fs/cgroup/unified
[[ -d /sys/fs/cgroup/memory ]] || v2=/sys/fs/cgroup
if [[ -f $v2/cgroup.controllers ]] && grep -qw memory "$v2/cgroup.controllers"; then
  echo "memory cgroup: v2 at $v2"
else
  echo "SKIP memory cgroup v2: no v2 memory controller here; using v1"
  [[ -d /sys/fs/cgroup/memory ]] || { echo "SKIP memory cgroup: no memory controller at all"; exit 0; }
fi

failed=0
for pad in empty names; do
  line=$(CGROUP_MIB=$LIMIT_MIB PAD=$pad bash "$here/../../bench/hostile_xml_run.sh" "$bin" "$LINKS" | tail -1)
  echo "memory cgroup ($pad): $line"
  check() {  # check NAME PATTERN
    if [[ $line == *"$2"* ]]; then echo "PASS $1 ($pad)"; else echo "FAIL $1 ($pad)"; failed=1; fi
  }
  check "exit status 0" " exit=0 "
  check "one document, status success, a record per link" "document=yes status=success records=$LINKS "
  check "no OOM kill in the ${LIMIT_MIB} MiB cgroup" "oom_kills=0"
done
exit $failed
