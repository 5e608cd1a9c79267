#!/usr/bin/env bash
# Builds the release artifacts of a commit (packaging/release.sh: tarball,
# .deb and .rpm per architecture, and SHA256SUMS) twice, each from a fresh
# export of the commit at its own path, with another time zone and locale,
# and checks that the two sets are the same files with the same bytes. A
# third build under umask 077 must give the same tarballs and .rpm files,
# and .deb files holding the same archives; only the modes of a .deb's
# three ar members, which cpack takes from the umask, may differ there.
#
# usage: packaging/check-reproducible.sh [COMMIT [ARCH...]]
# ARCH as for packaging/release.sh; by default, what it builds by default
# (every architecture whose toolchain is installed).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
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

# build NAME UMASK TZ LOCALE: exports the commit to $work/NAME, makes the
# release artifacts there and prints the directory that holds them.
build() {
  local dir=$work/$1
  mkdir -p "$dir"
  git -C "$src" archive "$commit" | tar -x -C "$dir"
  if ! (cd "$dir" && umask "$2" && TZ=$3 LC_ALL=$4 packaging/release.sh -o "$dir/dist" "${arches[@]}") \
    >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    fail "release build $1 failed"
  fi
  [[ -s $dir/dist/SHA256SUMS ]] || fail "build $1 made no $dir/dist/SHA256SUMS"
  printf '%s\n' "$dir/dist"
}

# The artifacts of a build, by name.
artifacts() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }

first=$(build a 022 UTC0 C)
second=$(build second-at-a-longer-path 022 NZST-12 C.UTF-8)
diff <(artifacts "$first") <(artifacts "$second") || fail "two builds made different files"
cat "$first/SHA256SUMS"
# SHA256SUMS last, so that a difference is reported by the artifact's name.
mapfile -t names < <(artifacts "$first" | grep -vx SHA256SUMS)
names+=(SHA256SUMS)
for name in "${names[@]}"; do
  cmp "$first/$name" "$second/$name" || fail "two builds of $commit differ in $name"
done

masked=$(build umask-077 077 UTC0 C)
diff <(artifacts "$first") <(artifacts "$masked") || fail "the build under umask 077 made different files"
for name in "${names[@]}"; do
  case $name in
  SHA256SUMS) ;; # lists the .deb files
  *.deb)
    for member in debian-binary control.tar.gz data.tar.gz; do
      cmp <(ar p "$first/$name" "$member") <(ar p "$masked/$name" "$member") ||
        fail "$name: $member differs when built under umask 077"
    done
    ;;
  *) cmp "$first/$name" "$masked/$name" || fail "$name differs when built under umask 077" ;;
  esac
done
echo "two builds of $commit give the same ${#names[@]} files; under umask 077 the tarballs and .rpm files are the same and the .deb archives too"
