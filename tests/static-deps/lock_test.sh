#!/usr/bin/env bash
# scripts/static-deps --check and --update-lock against stand-ins for apt-get and apt-cache
# (no network, no system state: the cache and the lock live in a temporary folder):
#   - apt-get update fails while indexes of an earlier run are still in place: --check
#     says the suites could not be read (status 2), never "nothing is behind" from the old
#     indexes, and RELEASE=1's refusal rests on that status;
#   - --update-lock writes the sha256 of the file apt fetched, never of a file someone left
#     in the download folder under the same name.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/../../scripts/static-deps
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

mkdir -p "$tmp/bin"
# apt-get: the machine's repositories, update (fails when STUB_UPDATE=fail), download (a
# file whose content is "genuine"); apt-cache madison: every package at STUB_VERSION.
cat >"$tmp/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
case " $* " in
  *" indextargets "*) echo "deb http://mirror.test/debian bookworm-security" ;;
  *" update ") [[ ${STUB_UPDATE:-ok} == ok ]] ;;
  *" download "*) pkgver=${*: -1}; name=${pkgver%%:*}; ver=${pkgver##*=}
    echo genuine >"${name}_${ver}_amd64.deb" ;;
  *) exit 100 ;;
esac
STUB
cat >"$tmp/bin/apt-cache" <<'STUB'
#!/usr/bin/env bash
for a in "$@"; do
  case $a in -o | -q | madison) continue ;; *=* | Dir* | APT*) continue ;; esac
  echo " ${a%%:*}:amd64 | $STUB_VERSION | http://mirror.test/debian bookworm-security/main amd64 Packages"
done
STUB
chmod +x "$tmp/bin/apt-get" "$tmp/bin/apt-cache"

run() { # ENV... -- ARGS: static-deps with the stand-ins, its own cache and lock
  env PATH="$tmp/bin:$PATH" KESTRELIX_STATIC_CACHE="$tmp/cache" \
    KESTRELIX_STATIC_LOCK="$tmp/lock" KX_RETRY_TRIES=1 "$@"
}
expect() { # WHAT COND
  if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1 ($2)" >&2; fail=1; fi
}

echo "deb  libfoo-dev  amd64  1.0-1  $(printf x | sha256sum | cut -d' ' -f1)" >"$tmp/lock"

# The update fails; the old indexes (as the stand-in answers) say 1.0-1 is the newest.
rc=0
run STUB_UPDATE=fail STUB_VERSION=1.0-1 bash "$script" --check >"$tmp/out" 2>&1 || rc=$?
expect "--check with a failed update exits 2" '((rc == 2))'
expect "--check with a failed update says so" 'grep -q "apt-get update failed" "$tmp/out"'
expect "--check with a failed update claims nothing" '! grep -q "every lock line" "$tmp/out"'

# 1.1-1 is offered; a file of that name is already in the download folder.
mkdir -p "$tmp/cache/debs"
echo planted >"$tmp/cache/debs/libfoo-dev_1.1-1_amd64.deb"
rc=0
run STUB_VERSION=1.1-1 bash "$script" --update-lock >"$tmp/out" 2>&1 || rc=$?
expect "--update-lock succeeds" '((rc == 0))'
genuine=$(echo genuine | sha256sum | cut -d' ' -f1)
expect "--update-lock pins what apt fetched" 'grep -q "1.1-1 *$genuine" "$tmp/lock"'

((fail == 0)) || { cat "$tmp/out" >&2; exit 1; }
echo "static-deps lock tests: all passed"
