#!/usr/bin/env bash
# The shipped units (packaging/systemd/) and examples (docs/examples/) as a host's tools see
# them, without running them (packaging/systemd-test runs the units, tests/lab/e2e.py the
# agents):
#   - systemd-analyze verify finds nothing to say about the service and the timer, with the
#     package's paths and with the tarball's, on a host without the manual page (it exits 0
#     even on unknown keys, so its output must be empty);
#   - the service starts the binary itself with -output, SyslogIdentifier=kestrelix, and
#     only the timer has an [Install] section;
#   - the cgroup v1 drop-in's MemoryLimit= is the service's MemoryMax=;
#   - the agents the guide shows are the files that ship.
#   bash tests/examples_check.sh
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ex="$repo/docs/examples"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0

units="$repo/packaging/systemd"
# verify checks that ExecStart='s program exists: a stub stands in for the binary, at the
# package's path and at the tarball's (scripts/dist writes those copies with sed).
mkdir -p "$work/pkg" "$work/tarball" "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/kestrelix"
chmod +x "$work/bin/kestrelix"
for unit in kestrelix.service kestrelix.timer; do
  sed "s|/usr/bin/kestrelix|$work/bin/kestrelix|g" "$units/$unit" >"$work/pkg/$unit"
  sed -e 's|/usr/bin/kestrelix|/usr/local/bin/kestrelix|g' \
    -e 's|/usr/share/doc/kestrelix|/usr/local/share/doc/kestrelix|g' "$units/$unit" |
    sed "s|/usr/local/bin/kestrelix|$work/bin/kestrelix|g" >"$work/tarball/$unit"
done
# Documentation= names files, not man:kestrelix(1): verify runs man(1) for a man: link and
# fails on a host without the page (a minimal image, a tarball install).
for variant in pkg tarball; do
  out="$(cd "$work/$variant" && MANPATH=/nonexistent systemd-analyze verify ./kestrelix.service \
    ./kestrelix.timer 2>&1)" || { echo "systemd-analyze verify failed ($variant)"; fail=1; }
  if [[ -n $out ]]; then
    echo "systemd-analyze verify has something to say ($variant):"
    echo "$out"
    fail=1
  fi
done
if ! diff <(sed -e 's|/usr/local/|/usr/|g' "$work/tarball/kestrelix.service") \
  "$work/pkg/kestrelix.service" >/dev/null; then
  echo "the tarball's service differs from the package's in more than its paths"
  fail=1
fi

# What a fleet relies on: the binary itself (no shell, so SIGUSR1 and SIGTERM reach it
# alone) publishing its file, the journal's identifier, the file kept after the run.
service="$units/kestrelix.service"
for line in 'ExecStart=/usr/bin/kestrelix -output /run/kestrelix/document.json' \
  'SyslogIdentifier=kestrelix' 'RuntimeDirectory=kestrelix' 'RuntimeDirectoryPreserve=yes' \
  'Group=65534' 'Type=oneshot'; do
  grep -qxF "$line" "$service" || { echo "kestrelix.service lacks $line"; fail=1; }
done
if grep -q '^ExecStart=.*\(/bin/sh\|bash\)' "$service" "$ex"/*.conf; then
  echo "a unit or drop-in starts kestrelix through a shell"
  fail=1
fi
if grep -q '^\[Install\]' "$service" || ! grep -qxF 'WantedBy=timers.target' "$units/kestrelix.timer"; then
  echo "the timer, not the service, is what an operator enables"
  fail=1
fi
if ! grep -qxF 'ExecStart=/usr/bin/kestrelix -output /run/kestrelix/kestrelix.prom -output-format prometheus' \
  "$ex/kestrelix-prometheus.conf"; then
  echo "kestrelix-prometheus.conf does not write the service's directory"
  fail=1
fi

max="$(sed -n 's/^MemoryMax=//p' "$service")"
limit="$(sed -n 's/^MemoryLimit=//p' "$ex/kestrelix-cgroup-v1.conf")"
if [[ -z $max || $max != "$limit" ]]; then
  echo "MemoryMax=$max in kestrelix.service, MemoryLimit=$limit in kestrelix-cgroup-v1.conf"
  fail=1
fi
# The guide quotes the unit's figures; they must be the unit's.
for key in MemoryMax TasksMax LimitNOFILE TimeoutStartSec TimeoutStopSec; do
  unit_value="$(sed -n "s/^$key=//p" "$service")"
  for quoted in $(grep -o "\b$key=[0-9A-Za-z]*" "$repo/docs/agent-guide.md" | sed 's/.*=//' | sort -u); do
    if [[ $quoted != "$unit_value" ]]; then
      echo "agent-guide.md quotes $key=$quoted, kestrelix.service has $key=$unit_value"
      fail=1
    fi
  done
done

# The guide's fenced block that follows a line naming the file must be the file.
python3 - "$repo/docs/agent-guide.md" "$ex" <<'PY' || fail=1
import os, re, sys
guide, ex = open(sys.argv[1], encoding="utf-8").read(), sys.argv[2]
bad = 0
for name in ("kestrelix-agent.sh", "kestrelix-agent.py"):
    m = re.search(r"\(examples/%s\)[^\n]*\n+```[a-z]*\n(.*?)```" % re.escape(name), guide, re.S)
    with open(os.path.join(ex, name), encoding="utf-8") as f:
        want = f.read()
    if not m:
        print("agent-guide.md shows no block after a link to examples/%s" % name)
        bad = 1
    elif m.group(1) != want:
        print("agent-guide.md shows another %s than docs/examples/%s" % (name, name))
        bad = 1
sys.exit(bad)
PY
((fail == 0)) && echo "examples_check: ok"
exit $fail
