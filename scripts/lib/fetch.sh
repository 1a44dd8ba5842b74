# shellcheck shell=bash
# Fetching from Debian's archive, shared by the scripts that build, test and package:
#   kx_retry CMD...        runs CMD up to KX_RETRY_TRIES times (5), waiting 5, 15, 45, 135 s
#                          between tries; returns CMD's last status
#   kx_apt_repos SUITE...  "URI SUITE" for each suite named that the machine's apt sources
#                          fetch binary packages of (apt's own reading of sources.list and
#                          sources.list.d, both formats)
#   kx_debian_mirror       the URI of the machine's Debian archive (the one its stable or
#                          oldstable suite comes from, not the security archive): where roots
#                          of other releases are made from
# No host name is written here: every URI comes from the machine's apt configuration, so a
# machine that uses a proxy or a local mirror is fetched from there.

kx_retry() {
  # Bounded: KX_RETRY_TRIES tries (default 5), the waits growing threefold from 5 s (at most
  # 200 s of waiting: a mirror outage of about two minutes was seen to outlast 65 s).
  local tries=${KX_RETRY_TRIES:-5} wait=${KX_RETRY_WAIT:-5} i rc
  for ((i = 1; ; i++)); do
    rc=0
    "$@" && return 0 || rc=$?
    if ((i >= tries)); then
      echo "retry: '$*' failed $i times (last status $rc)" >&2
      return "$rc"
    fi
    echo "retry: '$*' failed (status $rc, try $i of $tries); again in ${wait} s" >&2
    sleep "$wait"
    wait=$((wait * 3))
  done
}

kx_apt_repos() {
  local want=" $* "
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE)' 2>/dev/null |
    while read -r type uri suite; do
      [[ $type == deb && $want == *" $suite "* ]] && echo "$uri $suite"
    done | sort -u
}

kx_debian_mirror() {
  local uri
  uri=$(apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(LABEL)' 2>/dev/null |
    awk '$1 == "deb" && $4 == "Debian" && $3 !~ /-(security|updates|backports)$/ { print $2; exit }')
  if [[ -z $uri ]]; then
    echo "no Debian archive in this machine's apt sources (apt-get indextargets)" >&2
    return 1
  fi
  echo "${uri%/}"
}
