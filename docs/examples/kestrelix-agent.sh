#!/bin/sh
# One run of kestrelix for a host agent: the final document on standard output, exit status
# as kestrelix gave it. Standard error goes to a file, so only standard output is a pipe.
#   sh kestrelix-agent.sh [kestrelix flags...]
# LIMIT_S  when the run is asked to stop (SIGTERM). kestrelix then ends its geolocation
#          lookups at once, still finishes the NAT and UPnP steps to their own limits and
#          writes the whole document, with exit status 0.
# KILL_S   how long after SIGTERM the run may still take before SIGKILL, which loses the
#          document. It must exceed what a run can still need: the worst case of a run
#          (127.5 s with the built-in server lists) plus 2 s of logging.
# KESTRELIX  the binary (default: kestrelix from PATH).
LIMIT_S=${LIMIT_S:-200}
KILL_S=${KILL_S:-140}
KESTRELIX=${KESTRELIX:-kestrelix}

log=$(mktemp) || exit 1
doc=$(mktemp) || { rm -f "$log"; exit 1; }
trap 'rm -f "$log" "$doc"' EXIT
# --preserve-status: timeout's own 124 would say "limit reached" although the run caught
# SIGTERM and wrote a good document; this way the run's own status comes back.
timeout --preserve-status -k "$KILL_S" "$LIMIT_S" "$KESTRELIX" "$@" </dev/null >"$doc" 2>"$log"
status=$?
# Standard output may also hold status documents (one per SIGUSR1 answered), before or
# right after the final one; their text is fixed, so they are cut out whole. What remains
# is the final document.
final() {
  sed 's/{"status":"running","message":"插件正在运行","timestamp":"[^"]*","plugin":{"name":"[^"]*","version":"[^"]*"}}//g' "$doc"
}
case $status in
  0) final ;;                                       # the document (no trailing line feed)
  1) echo "kestrelix: run failed or document lost:" >&2; final >&2 ;;
  2) echo "kestrelix: bad arguments:" >&2; cat "$log" >&2 ;;
  *) echo "kestrelix: ended by signal $((status - 128)), no document" >&2 ;;
esac
exit "$status"
