#!/usr/bin/env bash
# Builds the release artifacts of a commit (packaging/release.sh: tarball,
# .deb and .rpm per architecture, and SHA256SUMS) twice, each from a fresh
# export of the commit at its own path, with another time zone and locale,
# and a third under umask 077 with another HOME, and checks that the
# three sets are the same files with the same bytes.
# (packaging/check-reprotest.sh varies more, for one architecture.)
#
# usage: packaging/check-reproducible.sh [--against DIR] [COMMIT [ARCH...]]
# ARCH as for packaging/release.sh; by default, what it builds by default
# (every architecture whose toolchain is installed). With --against, DIR
# holds artifacts of the commit made already (by packaging/release.sh in a
# checkout, as CI makes them), which stand for the first build: two more
# are made, and the three must still be the same bytes.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
against=""
if [[ ${1-} == --against ]]; then
  against=$(realpath "$2")
  shift 2
fi
commit=$(git -C "$src" rev-parse --verify "${1:-HEAD}^{commit}")
shift || true
arches=("$@")
# An export has no history to date the files by: the commit's date is
# handed over, as a caller building from a release tarball would.
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
# Nor does it hold Debian's musl source package that riscv64 is built
# with (cmake/DebianMusl.cmake): each build takes this tree's.
export DRAVEL_MUSL_SOURCE_DIR=${DRAVEL_MUSL_SOURCE_DIR:-$src/build/debian-source}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'check-reproducible: %s\n' "$*" >&2
  exit 1
}

# build NAME UMASK TZ LOCALE HOME: exports the commit to $work/NAME, makes
# the release artifacts there and prints the directory that holds them.
build() {
  local dir=$work/$1
  mkdir -p "$dir"
  git -C "$src" archive "$commit" | tar -x -C "$dir"
  if ! (cd "$dir" && umask "$2" && TZ=$3 LC_ALL=$4 HOME=$5 packaging/release.sh -o "$dir/dist" "${arches[@]}") \
    >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    fail "release build $1 failed"
  fi
  [[ -s $dir/dist/SHA256SUMS ]] || fail "build $1 made no $dir/dist/SHA256SUMS"
  printf '%s\n' "$dir/dist"
}

# The artifacts of a build, by name.
artifacts() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }

# same FIRST OTHER NAME: whether the artifact NAME is the same bytes in
# the two directories; where not, diffoscope (if installed) says how.
same() {
  cmp "$1/$3" "$2/$3" && return
  if command -v diffoscope >/dev/null; then diffoscope "$1/$3" "$2/$3" || true; fi
  return 1
}

if [[ -n $against ]]; then
  [[ -s $against/SHA256SUMS ]] || fail "no $against/SHA256SUMS to check against"
  first=$against
else
  first=$(build a 022 UTC0 C "$HOME")
fi
# The two builds are independent and each runs one compiler at a time:
# they run side by side. A HOME that does not exist for the second:
# nothing of the build may come from it (an ~/.rpmmacros, say).
build second-at-a-longer-path 022 NZST-12 C.UTF-8 "$HOME" >"$work/second" &
second_build=$!
third=$(build umask-077 077 UTC0 C "$work/no-home")
wait "$second_build" || exit 1
second=$(cat "$work/second")
cat "$first/SHA256SUMS"
# SHA256SUMS last, so that a difference is reported by the artifact's name.
mapfile -t names < <(artifacts "$first" | grep -vx SHA256SUMS)
names+=(SHA256SUMS)
for other in "$second" "$third"; do
  label=${other%/dist}
  label=${label##*/}
  diff <(artifacts "$first") <(artifacts "$other") || fail "builds a and $label made different files"
  for name in "${names[@]}"; do
    same "$first" "$other" "$name" || fail "builds a and $label of $commit differ in $name"
  done
done
echo "three builds of $commit give the same ${#names[@]} files, byte for byte"
