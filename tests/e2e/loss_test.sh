#!/usr/bin/env bash
# NAT verdicts survive ordinary packet loss: the simulated network (tests/lab) with its
# real NAT routers and coturn servers, 5 % of the datagrams dropped at random each way at
# the STUN servers (nftables, tests/e2e/loss_lab.sh), the lab's server list (three RFC 5780
# servers, one plain, one silent). RUNS runs in the host namespace, each judging its paths
# (tests/lab/topology.py; ten today): full cone, restricted, port-restricted, symmetric and
# open IPv4; NAT66, NAT66 symmetric and three open IPv6 paths. Every verdict must be right (type and confidence 100) but
# one over all runs.
#
# Why one wrong verdict may pass, and what a false failure costs (5 % each way):
# - one send of an exchange gets its answer with (0.95)^2 = 0.9025; each request goes out
#   at most three times inside the 3 s wait (0, 0.5, 1.5 s), so an exchange is lost with
#   0.0975^3 = 9.3e-4;
# - an RFC 5780 server needs at most four answered exchanges per path (mapping Tests I-III
#   and filtering Test I for a symmetric NAT; mapping I-II and filtering I plus II or III for
#   the cones), so it gives a wrong result with p <= 4 x 9.3e-4 = 3.7e-3;
# - one failing RFC 5780 server cannot turn the vote: the two others still back the right
#   type, the plain server and the failed one's fallback at most tie it, and a tie goes to
#   the type an RFC 5780 result backs. Two must fail: <= 3 p^2 = 4.1e-5 per path and run;
# - RUNS=3 gives 30 path-runs; two or more wrong: <= C(30,2) x (4.1e-5)^2 = 7e-7 per suite
#   run. Requiring all right would be 30 x 4.1e-5 = 1.2e-3: one suite run in 800.
# A binary that sends each request once loses an exchange with 0.0975; measured, it read
# 1.25 of the ten paths wrong per run (cones and NAT66 as Symmetric), so the test fails it
# in about nine suite runs of ten (Poisson, 3.75 expected: P(<= 1) = 0.11).
#
#   tests/e2e/loss_test.sh BINARY
# Needs root. Builds the lab with its own prefix and takes it down again (also on failure).
set -euo pipefail

BIN=$(realpath "$1")
RUNS=${RUNS:-3}
LOSS=5
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB="$HERE/../lab/lab"
# shellcheck source-path=SCRIPTDIR source=loss_lab.sh
source "$HERE/loss_lab.sh"
export KXLAB_PREFIX="klt$$"
P=$KXLAB_PREFIX
OUT=$(mktemp -d /tmp/klt.XXXXXX)

cleanup() {
  bash "$LAB" down >/dev/null 2>&1 || true  # ends the lab's daemons by PID, removes "$P-*"
  rm -rf "$OUT"
}
trap cleanup EXIT

bash "$LAB" up >"$OUT/up.log" 2>&1 || {
  cat "$OUT/up.log" >&2
  exit 1
}
fails=0
for ((run = 1; run <= RUNS; run++)); do
  loss_set "$P-inet" "$LOSS"
  status=0
  bash "$LAB" exec "$BIN" -no-upnp -no-geolocation >"$OUT/doc$run.json" 2>"$OUT/log$run" ||
    status=$?
  read -r sent _ answers dropped < <(loss_counters "$P-inet")
  echo "run $run: exit $status, $sent datagrams to the servers, $answers answers, $dropped dropped"
  if [[ $status != 0 ]]; then
    echo "FAIL run $run: exit status $status"
    fails=$((fails + 1))
  fi
  # Without drops the run tested nothing.
  if ((dropped == 0)); then
    echo "FAIL run $run: the loss rule dropped nothing"
    fails=$((fails + 1))
  fi
  python3 "$HERE/loss_verdicts.py" "$OUT/doc$run.json" >"$OUT/verdicts$run.json"
done
loss_clear "$P-inet"

set +e
python3 - "$OUT" "$RUNS" <<'EOF'
import json, sys
out, runs = sys.argv[1], int(sys.argv[2])
seen, wrong, kinds = 0, [], set()
for run in range(1, runs + 1):
    for v in json.load(open("%s/verdicts%d.json" % (out, run))):
        seen += 1
        kinds.add(v["kind"])
        if not v["right"]:
            wrong.append("run %d %s (%s): %s, vote %s" % (run, v["path"], v["kind"], v["got"],
                                                         json.dumps(v["vote"])))
print("%d of %d verdicts right at 5 %% loss each way" % (seen - len(wrong), seen))
for w in wrong:
    print("  wrong:", w)
needed = {"full cone", "restricted", "port-restricted", "symmetric"}
if not needed <= kinds:
    print("  paths missing from the lab:", sorted(needed - kinds))
sys.exit(0 if needed <= kinds and len(wrong) <= 1 else 1)
EOF
v=$?
set -e
if ((v != 0)); then
  echo "FAIL verdicts under loss (at most one wrong over all runs)"
  fails=$((fails + 1))
fi
if ((fails > 0)); then
  echo "loss: $fails check(s) failed"
  exit 1
fi
echo "loss: all checks passed"
