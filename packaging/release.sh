#!/usr/bin/env bash
# Builds the release artifacts of the source tree for each architecture
# asked for, and puts them in one directory with their SHA256SUMS:
#
#   dravel-VERSION.tar.gz              the source: the tree's tracked files
#   dravel-VERSION-linux-ARCH.tar.gz   the stripped static program, its
#                                      manual page, LICENSE, NEWS, README
#   dravel_VERSION_ARCH.deb            the Debian package
#   dravel-VERSION-1.RPMARCH.rpm       the RPM package
#
# It needs, besides what builds dravel (cmake, ninja-build, g++, musl-dev):
# dpkg-dev and rpm (cpack's two package formats), git where the tree is a
# checkout, and for each other processor its row's compiler package and
# musl (cmake/processors.txt; docs/packaging.md lists the commands).
# usage: packaging/release.sh [-o DIR] [-j JOBS] [ARCH...]
# ARCH is a Debian architecture name, a row of cmake/processors.txt: this
# machine's is built in build/release, any other in build/release-ARCH
# with -DDRAVEL_ARCH=ARCH. Without one, every architecture whose compiler
# and musl are installed is built. One asked for whose toolchain is
# missing stops the run. A processor whose musl comes from source
# (riscv64) is built with Debian's musl source package, found in
# $DRAVEL_MUSL_SOURCE_DIR (default build/debian-source;
# cmake/DebianMusl.cmake), in place of musl-dev:ARCH.
# JOBS architectures (default 1) are built side by side.
# DIR (default build/dist) is emptied first, so that it holds this run's
# artifacts alone. Every file is dated by SOURCE_DATE_EPOCH, by default
# the last commit's time: two runs on one commit give the same bytes
# (packaging/check-reproducible.sh checks that).
set -euo pipefail
# cpack writes the .deb's outer ar members with the modes of the files it
# creates, so through the caller's umask: one umask for every build, that
# of most systems, makes them 0644 as dpkg-deb would. Every other mode is
# set explicitly: the tarball's here, the staged package trees' (which
# the .rpm takes) in CMakeLists.txt.
umask 022
src=$(cd "$(dirname "$0")/.." && pwd)
dist=$src/build/dist
# shellcheck source=cmake/processors.sh
source "$src/cmake/processors.sh"
# shellcheck source=packaging/tree.sh
source "$src/packaging/tree.sh"
# Where cmake/DebianMusl.cmake looks for it too.
export DRAVEL_MUSL_SOURCE_DIR=${DRAVEL_MUSL_SOURCE_DIR:-$src/build/debian-source}
musl_source=$DRAVEL_MUSL_SOURCE_DIR

fail() {
  printf 'release: %s\n' "$*" >&2
  exit 1
}

jobs=1
while getopts o:j: opt; do
  case $opt in
  o) dist=$(realpath -m "$OPTARG") ;;
  j) jobs=$OPTARG ;;
  *) fail "usage: release.sh [-o DIR] [-j JOBS] [ARCH...]" ;;
  esac
done
shift $((OPTIND - 1))
[[ $jobs =~ ^[1-9][0-9]*$ ]] || fail "-j takes a number of builds, not '$jobs'"

host=$(dpkg --print-architecture)

# Why ARCH cannot be built here, or nothing when it can.
missing_toolchain() {
  local lacks=()
  processor "$1" || return 0
  command -v "$triplet-g++" >/dev/null || lacks+=("no $triplet-g++ ($compiler)")
  if [[ $musl_from == source ]]; then
    compgen -G "$musl_source/musl_*.dsc" >/dev/null ||
      lacks+=("no musl source package in $musl_source")
  else
    dpkg-query -W -f='${Status}' "musl-dev:$1" 2>/dev/null | grep -q 'install ok installed' ||
      lacks+=("no musl-dev:$1")
  fi
  ((${#lacks[@]} == 0)) || printf "%s\n" "${lacks[*]}"
}

build_dir() { if [[ $1 == "$host" ]]; then echo "$src/build/release"; else echo "$src/build/release-$1"; fi; }

arches=("$@")
if ((${#arches[@]} == 0)); then
  for arch in "${processors[@]}"; do
    why=$(missing_toolchain "$arch")
    if [[ -z $why ]]; then arches+=("$arch"); else echo "release: skipping $arch: $why"; fi
  done
  ((${#arches[@]})) || fail "no architecture's toolchain is installed"
fi
for arch in "${arches[@]}"; do
  processor "$arch" || fail "unknown architecture $arch"
  why=$(missing_toolchain "$arch")
  [[ -z $why ]] || fail "$arch: toolchain not installed: $why"
done

# One date for every file of every artifact.
SOURCE_DATE_EPOCH=$(tree_epoch "$src")
export SOURCE_DATE_EPOCH

rm -rf "$dist"
mkdir -p "$dist"

# tarball BUILD_DIR VERSION ARCH: the stripped program and its texts, as
# dravel-VERSION-linux-ARCH.tar.gz in the dist directory. Modes, owners,
# times and order are set here, not taken from the umask, the user or the
# file system.
tarball() {
  local build=$1 version=$2 arch=$3
  local name=dravel-$version-linux-$arch
  local stage=$build/tarball
  rm -rf "$stage"
  mkdir -p "$stage/$name"
  DESTDIR=$stage/install cmake --install "$build" --strip --prefix /usr >/dev/null
  cp "$stage/install/usr/bin/dravel" "$stage/$name/dravel"
  cp "$src/man/dravel.1" "$src/LICENSE" "$src/NEWS" "$src/README.md" "$stage/$name/"
  chmod 0755 "$stage/$name" "$stage/$name/dravel"
  chmod 0644 "$stage/$name"/{dravel.1,LICENSE,NEWS,README.md}
  LC_ALL=C tar --create --format=ustar --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner -C "$stage" "$name" |
    gzip -9n >"$dist/$name.tar.gz"
  rm -rf "$stage"
}

# The tree's tracked files, NUL-terminated, sorted: git's list in a
# checkout; in a tree without history (an export of a commit, or this
# source tarball unpacked) every file there is one, less the build trees
# and the dist directory.
tracked_files() {
  if [[ -e $src/.git ]]; then
    git -C "$src" ls-files -z
  else
    local skip=(-path ./build)
    [[ $dist != "$src"/* ]] || skip+=(-o -path "./${dist#"$src"/}")
    (cd "$src" && find . \( "${skip[@]}" \) -prune -o -type f -printf '%P\0')
  fi | LC_ALL=C sort -z
}

# source_tarball VERSION: dravel-VERSION.tar.gz, what distributions fetch
# and build from: the tracked files under dravel-VERSION/, with modes,
# owners, times and order set here, not taken from the checkout.
source_tarball() {
  local name=dravel-$1
  tracked_files | LC_ALL=C tar --create --format=ustar -C "$src" --transform="s|^|$name/|" \
    --mode='u+rw,go=rX' --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --null --files-from=- | gzip -9n >"$dist/$name.tar.gz"
}

# release_one ARCH: builds ARCH afresh and puts its three artifacts in the
# dist directory.
release_one() {
  local arch=$1 build log start=$SECONDS cross=() debs rpms
  build=$(build_dir "$arch")
  log=$build/release.log
  [[ $arch == "$host" ]] || cross=(-DDRAVEL_ARCH="$arch")
  printf 'release: %s: cmake --preset release --fresh -B %s %s, build, cpack (log %s)\n' \
    "$arch" "$build" "${cross[*]}" "$log"
  # Packages left by an earlier build would be taken for this one's.
  rm -rf "$build/package"
  mkdir -p "$build"
  if ! (cd "$src" && cmake --preset release --fresh -B "$build" "${cross[@]}" &&
    cmake --build "$build" && cd "$build" && cpack) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "$arch: package build failed"
  fi
  debs=("$build"/package/*.deb)
  rpms=("$build"/package/*.rpm)
  ((${#debs[@]} == 1 && ${#rpms[@]} == 1)) ||
    fail "$arch: expected one .deb and one .rpm in $build/package, found: ${debs[*]} ${rpms[*]}"
  [[ -f ${debs[0]} && -f ${rpms[0]} ]] || fail "$arch: no .deb or no .rpm in $build/package"
  [[ $(dpkg-deb -f "${debs[0]}" Architecture) == "$arch" ]] ||
    fail "$arch: ${debs[0]} is for $(dpkg-deb -f "${debs[0]}" Architecture)"
  [[ $(dpkg-deb -f "${debs[0]}" Version) == "$version" ]] ||
    fail "$arch: ${debs[0]} is of version $(dpkg-deb -f "${debs[0]}" Version), not $version"
  cp "${debs[0]}" "${rpms[0]}" "$dist/"
  tarball "$build" "$version" "$arch"
  printf 'release: %s: done in %d s\n' "$arch" $((SECONDS - start))
}

version=$(tree_version "$src")
[[ -n $version ]] || fail "no VERSION in the project() of CMakeLists.txt"
source_tarball "$version"

# Each architecture's build is one compiler and one packager at a time:
# JOBS of them run side by side, each in its own build tree.
running=0
failed=0
for arch in "${arches[@]}"; do
  if ((running == jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  release_one "$arch" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
((failed == 0)) || fail "a build failed (see above)"

sums=$(cd "$dist" && find . -maxdepth 1 -type f -printf '%P\n' | LC_ALL=C sort | xargs sha256sum --)
printf '%s\n' "$sums" >"$dist/SHA256SUMS"
printf 'release: %s\n' "$dist"
(cd "$dist" && ls -l)
