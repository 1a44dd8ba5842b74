#!/usr/bin/env bash
# NAT verdicts under packet loss, in the simulated network (tests/lab): the lab's server
# list (three RFC 5780 servers, one plain STUN server, one silent address), loss made with
# nftables at the STUN servers, the same percentage each way (tests/e2e/loss_lab.sh).
# Each run is one kestrelix run in the host namespace (full cone, restricted,
# port-restricted, symmetric, open IPv4; NAT66, NAT66 symmetric, open IPv6) and, at the
# same time, one in the zoo namespace for its IPv6 firewall without NAT; both with
# -no-upnp -no-geolocation, so the wall time is the NAT step's.
#
#   [RUNS=6] [LOSSES="0 5 20"] [KEEP=DIR] bench/loss_run.sh BINARY [BINARY2]
#
# Prints one line per run, then per binary and loss the table "NAT kind -> right/runs
# (wrong verdicts)", the host run's wall time (mean, max) and the datagrams it sent to the
# STUN servers (counted as they reach the internet, before the drop; retransmissions and
# the silent address included) and the answers the servers sent. With BINARY2 the two
# binaries alternate run by run (A/B in one sitting). KEEP=DIR keeps every document and
# log and runs.jsonl (every run's verdicts, with the vote counts where the binary writes them).
#
# Needs root. Builds the lab with its own prefix and takes it down again (also on failure).
set -euo pipefail

BINS=("$(realpath "$1")")
[[ $# -gt 1 ]] && BINS+=("$(realpath "$2")")
RUNS=${RUNS:-6}
LOSSES=${LOSSES:-"0 5 20"}
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LAB="$ROOT/tests/lab/lab"
# shellcheck source-path=SCRIPTDIR source=../tests/e2e/loss_lab.sh
source "$ROOT/tests/e2e/loss_lab.sh"
export KXLAB_PREFIX="klb$$"
P=$KXLAB_PREFIX
OUT=$(mktemp -d /tmp/klb.XXXXXX)
RUN_PIDS=()

cleanup() {
  local pid
  for pid in "${RUN_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash "$LAB" down >/dev/null 2>&1 || true  # removes every "$P-" namespace
  rm -rf "$OUT"
}
trap cleanup EXIT

bash "$LAB" up >"$OUT/up.log" 2>&1 || {
  cat "$OUT/up.log" >&2
  exit 1
}
eval "$(bash "$LAB" env)"
FLAGS=(-no-upnp -no-geolocation)

: >"$OUT/runs.jsonl"
for loss in $LOSSES; do
  for ((run = 0; run < RUNS; run++)); do
    for b in "${!BINS[@]}"; do
      bin=${BINS[$b]}
      loss_set "$P-inet" "$loss"
      ip netns exec "$P-zoo" "$bin" "${FLAGS[@]}" >"$OUT/zoo.json" 2>"$OUT/zoo.log" &
      RUN_PIDS=($!)
      t0=$(date +%s.%N)
      ip netns exec "$P-host" "$bin" "${FLAGS[@]}" >"$OUT/host.json" 2>"$OUT/host.log" || true
      t1=$(date +%s.%N)
      wait "${RUN_PIDS[0]}" || true
      RUN_PIDS=()
      read -r host_sent zoo_sent answers dropped < <(loss_counters "$P-inet")
      if [[ -n ${KEEP:-} ]]; then
        for f in host.json host.log zoo.json zoo.log; do
          cp "$OUT/$f" "$KEEP/b$b-loss$loss-run$run-$f"
        done
      fi
      python3 - "$OUT" "$b" "$bin" "$loss" "$run" "$t0" "$t1" "$host_sent" "$zoo_sent" \
        "$answers" "$dropped" "$ROOT/tests/e2e" <<'EOF'
import json, sys
out, b, bin_path, loss, run, t0, t1, host_sent, zoo_sent, answers, dropped, e2e = sys.argv[1:]
sys.path.insert(0, e2e)
import loss_verdicts
verdicts = loss_verdicts.paths(loss_verdicts.load(out + "/host.json"),
                               loss_verdicts.load(out + "/zoo.json"))
print(json.dumps({"bin": int(b), "path": bin_path, "loss": int(loss), "run": int(run),
                  "wall_s": round(float(t1) - float(t0), 2), "host_sent": int(host_sent),
                  "zoo_sent": int(zoo_sent), "answers": int(answers), "dropped": int(dropped),
                  "wrong": {v["path"]: v["got"] for v in verdicts if not v["right"]},
                  "verdicts": verdicts}), file=open(out + "/runs.jsonl", "a"))
print("bin=%s loss=%s%% run=%s wall_s=%.2f sent=%s answers=%s dropped=%s wrong=%s" % (
    b, loss, run, float(t1) - float(t0), host_sent, answers, dropped,
    ",".join("%s:%s" % (v["path"].replace(" ", "/"), v["got"]) for v in verdicts
             if not v["right"]) or "-"))
EOF
    done
  done
done
loss_clear "$P-inet"
[[ -n ${KEEP:-} ]] && cp "$OUT/runs.jsonl" "$KEEP/"

python3 - "$OUT/runs.jsonl" "${BINS[@]}" <<'EOF'
import collections, json, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
bins = sys.argv[2:]
kinds = ["full cone", "restricted", "port-restricted", "symmetric", "open", "NAT66",
         "NAT66 symmetric", "open v6", "IPv6 firewall, no NAT"]
for b, path in enumerate(bins):
    print("\n## %s" % path)
    print("| each way | " + " | ".join(kinds) + " | all | wall s mean/max | datagrams sent / answers per run |")
    print("|---" * (len(kinds) + 4) + "|")
    for loss in sorted({r["loss"] for r in runs}):
        cell = [r for r in runs if r["bin"] == b and r["loss"] == loss]
        row, right_all, n_all = [], 0, 0
        for k in kinds:
            paths = [v for r in cell for v in r["verdicts"] if v["kind"] == k]
            right = sum(v["right"] for v in paths)
            wrong = collections.Counter(v["got"].split("/")[0] for v in paths if not v["right"])
            right_all += right
            n_all += len(paths)
            text = "%d/%d" % (right, len(paths))
            if wrong:
                text += " (" + ", ".join("%s x%d" % w for w in wrong.most_common()) + ")"
            row.append(text)
        walls = [r["wall_s"] for r in cell]
        sent = [r["host_sent"] for r in cell]
        ans = [r["answers"] for r in cell]
        row.append("%d/%d (%.1f %%)" % (right_all, n_all, 100.0 * right_all / max(n_all, 1)))
        row.append("%.1f/%.1f" % (sum(walls) / len(walls), max(walls)))
        row.append("%.0f (%d-%d) / %.0f" % (sum(sent) / len(sent), min(sent), max(sent),
                                          sum(ans) / len(ans)))
        print("| %d %% | " % loss + " | ".join(row) + " |")
EOF
