#!/usr/bin/env bash
# The shipped examples (docs/examples/) as a host's tools see them, without running them
# (tests/lab/e2e.py runs them):
#   - systemd-analyze verify finds nothing to say about the service and the timer (it exits 0
#     even on unknown keys, so its output must be empty);
#   - the cgroup v1 drop-in's MemoryLimit= is the service's MemoryMax=;
#   - the agents the guide shows are the files that ship.
#   bash tests/examples_check.sh
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ex="$repo/docs/examples"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0

# verify resolves Documentation=man:kestrelix(1) with man(1): point it at the source's page.
mkdir -p "$work/man/man1"
cp "$repo/man/kestrelix.1" "$work/man/man1/"
cp "$ex/kestrelix.service" "$ex/kestrelix.timer" "$work/"
out="$(cd "$work" && MANPATH="$work/man" systemd-analyze verify ./kestrelix.service \
  ./kestrelix.timer 2>&1)" || { echo "systemd-analyze verify failed"; fail=1; }
if [[ -n $out ]]; then
  echo "systemd-analyze verify has something to say:"
  echo "$out"
  fail=1
fi

max="$(sed -n 's/^MemoryMax=//p' "$ex/kestrelix.service")"
limit="$(sed -n 's/^MemoryLimit=//p' "$ex/kestrelix-cgroup-v1.conf")"
if [[ -z $max || $max != "$limit" ]]; then
  echo "MemoryMax=$max in kestrelix.service, MemoryLimit=$limit in kestrelix-cgroup-v1.conf"
  fail=1
fi
# The guide quotes the unit's figures; they must be the unit's.
for key in MemoryMax TasksMax LimitNOFILE TimeoutStartSec TimeoutStopSec; do
  unit_value="$(sed -n "s/^$key=//p" "$ex/kestrelix.service")"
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
