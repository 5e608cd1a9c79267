#!/usr/bin/env bash
# Builds the release of a commit (packaging/release.sh) with Debian's
# reprotest, a control build and one that varies what a rebuilder's
# machine may vary, and fails unless the artifacts are the same bytes;
# where they differ, reprotest prints diffoscope's report.
#
# usage: packaging/check-reprotest.sh [COMMIT [ARCH...]]
# COMMIT defaults to HEAD, ARCH (as for packaging/release.sh) to amd64.
# Needs root, the packages reprotest, diffoscope-minimal, disorderfs,
# faketime and sudo, and the et_EE.UTF-8 locale, that of reprotest's
# locales variation (locales-all, or `localedef -i et_EE -f UTF-8
# et_EE.UTF-8` of the package locales).
#
# reprotest's virtual server "null" runs both builds on this machine. Two
# runs of it cover every variation it has, since on Debian 12 not all of
# them go together:
#   1. all but user_group: environment, build_path, kernel, aslr,
#      num_cpus, time, fileordering (disorderfs), domain_host (in a user
#      namespace), home, locales, exec_path, timezone, umask;
#   2. the same with user_group (the build as nobody:nogroup) in place of
#      domain_host and fileordering: with a user to change to, reprotest
#      changes host names through sudo too, inside the sudo that changes
#      user, where this script's sudo (below) is no longer on the PATH;
#      and disorderfs runs as that user, who cannot open a /dev/fuse
#      that is root's alone (it is kept where /dev/fuse is open to all).
# docs/packaging.md lists what each variation does.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$src" rev-parse --verify "${1:-HEAD}^{commit}")
shift || true
arches=("$@")
((${#arches[@]})) || arches=(amd64)

fail() {
  printf 'check-reprotest: %s\n' "$*" >&2
  exit 1
}

((EUID == 0)) || fail "run as root: reprotest changes user, host name and file system order"
lacks=()
for tool in reprotest:reprotest diffoscope:diffoscope-minimal disorderfs:disorderfs \
  faketime:faketime sudo:sudo; do
  command -v "${tool%%:*}" >/dev/null || lacks+=("${tool#*:}")
done
((${#lacks[@]} == 0)) || fail "missing packages: ${lacks[*]}"
locale -a | grep -qix 'et_EE\.utf-\?8' ||
  fail "no et_EE.UTF-8 locale: localedef -i et_EE -f UTF-8 et_EE.UTF-8, or install locales-all"
[[ -c /dev/fuse ]] || fail "no /dev/fuse: disorderfs cannot vary the file order"

# The build sees an export of the commit, as a rebuilder's would be, with
# the commit's date handed over (an export has no history).
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
export DRAVEL_MUSL_SOURCE_DIR=${DRAVEL_MUSL_SOURCE_DIR:-$src/build/debian-source}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
git -C "$src" archive "$commit" | tar -x -C "$work/tree"

# reprotest 0.7.23 calls `sudo -h localhost ...`, which Debian 12's sudo
# (1.9.13) refuses outside `sudo -l`; sudo without it does the same.
mkdir "$work/bin"
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
if [ "$1" = -h ] && [ "$2" = localhost ]; then shift 2; fi
exec /usr/bin/sudo "$@"
EOF
chmod 0755 "$work/bin/sudo"

fuse_for_all=-fileordering
if [[ $(stat -c %a /dev/fuse) == 666 ]]; then fuse_for_all=+fileordering; fi

build="packaging/release.sh -o \"\$PWD/dist\" ${arches[*]}"
runs=("-user_group"
  "-domain_host,$fuse_for_all,user_group.available+=nobody:nogroup")
for vary in "${runs[@]}"; do
  printf 'check-reprotest: reprotest --vary=%s\n' "$vary"
  status=0
  (cd "$work/tree" && PATH=$work/bin:$PATH reprotest --verbosity 1 --vary="$vary" \
    -c "$build" . 'dist/*') || status=$?
  case $status in
  0) ;;
  1) fail "the release of $commit differs under --vary=$vary (diffoscope's report above)" ;;
  *) fail "reprotest --vary=$vary failed with status $status (see above)" ;;
  esac
done
echo "check-reprotest: the release of $commit for ${arches[*]} is the same under every variation of reprotest"
