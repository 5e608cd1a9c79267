#!/usr/bin/env bash
# Builds the package of the current commit twice, each from a fresh export
# of the commit at its own path, with another time zone and locale, and
# checks that the two .deb files are the same bytes. A third build under
# umask 077 must hold the same archives; only the modes of the three ar
# members, which cpack takes from the umask, may differ there.
#
# usage: packaging/check-reproducible.sh [COMMIT]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$src" rev-parse --verify "${1:-HEAD}^{commit}")
arch=$(dpkg --print-architecture)
# An export has no history to date the files by: the commit's date is
# handed over, as a caller building from a release tarball would.
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'check-reproducible: %s\n' "$*" >&2
  exit 1
}

# build NAME UMASK TZ LOCALE: exports the commit to $work/NAME, runs the
# package workflow there and prints the path of the package.
build() {
  local dir=$work/$1
  mkdir -p "$dir"
  git -C "$src" archive "$commit" | tar -x -C "$dir"
  if ! (cd "$dir" && umask "$2" && TZ=$3 LC_ALL=$4 cmake --workflow --preset package) \
    >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    fail "package build $1 failed"
  fi
  local version
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$dir/build/release/CPackConfig.cmake")
  local deb=$dir/build/release/package/dravel_${version}_${arch}.deb
  [[ -f $deb ]] || fail "build $1 made no $deb"
  printf '%s\n' "$deb"
}

first=$(build a 022 UTC0 C)
second=$(build second-at-a-longer-path 022 NZST-12 C.UTF-8)
sha256sum "$first" "$second"
cmp "$first" "$second" || fail "two builds of $commit differ"

masked=$(build umask-077 077 UTC0 C)
for member in debian-binary control.tar.gz data.tar.gz; do
  cmp <(ar p "$first" "$member") <(ar p "$masked" "$member") ||
    fail "$member differs when built under umask 077"
done
echo "two builds of $commit are identical; under umask 077 the archives are too"
