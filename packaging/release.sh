#!/usr/bin/env bash
# Builds the release artifacts of the source tree for each architecture
# asked for, and puts them in one directory with their SHA256SUMS:
#
#   dravel-VERSION-linux-ARCH.tar.gz   the stripped static program, its
#                                      manual page, LICENSE, copyright, README
#   dravel_VERSION_ARCH.deb            the Debian package
#   dravel-VERSION-1.RPMARCH.rpm       the RPM package
#
# usage: packaging/release.sh [-o DIR] [ARCH...]
# ARCH is a Debian architecture name: amd64 (this machine's, preset
# package) or arm64, armel, armhf, i386, mips64el, ppc64el, riscv64, s390x
# (preset package-ARCH). Without one, every architecture whose compiler and
# musl are installed is built. One asked for whose toolchain or preset is
# missing stops the run. riscv64's musl is built from Debian's source
# package, found in $DRAVEL_MUSL_SOURCE_DIR (default build/debian-source;
# cmake/DebianMusl.cmake), in place of musl-dev:riscv64.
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
all=(amd64 arm64 armel armhf i386 mips64el ppc64el riscv64 s390x)
# Where cmake/DebianMusl.cmake looks for it too.
export DRAVEL_MUSL_SOURCE_DIR=${DRAVEL_MUSL_SOURCE_DIR:-$src/build/debian-source}
musl_source=$DRAVEL_MUSL_SOURCE_DIR

fail() {
  printf 'release: %s\n' "$*" >&2
  exit 1
}

while getopts o: opt; do
  case $opt in
  o) dist=$(realpath -m "$OPTARG") ;;
  *) fail "usage: release.sh [-o DIR] [ARCH...]" ;;
  esac
done
shift $((OPTIND - 1))

host=$(dpkg --print-architecture)

# The GNU triplet of each architecture's compiler.
triplet() {
  case $1 in
  amd64) echo x86_64-linux-gnu ;;
  arm64) echo aarch64-linux-gnu ;;
  armel) echo arm-linux-gnueabi ;;
  armhf) echo arm-linux-gnueabihf ;;
  i386) echo i686-linux-gnu ;;
  mips64el) echo mips64el-linux-gnuabi64 ;;
  ppc64el) echo powerpc64le-linux-gnu ;;
  riscv64) echo riscv64-linux-gnu ;;
  s390x) echo s390x-linux-gnu ;;
  *) return 1 ;;
  esac
}

# Why ARCH cannot be built here, or nothing when it can.
missing_toolchain() {
  local arch=$1 compiler lacks=()
  if [[ $arch == "$host" ]]; then compiler=g++; else compiler=$(triplet "$arch")-g++; fi
  command -v "$compiler" >/dev/null || lacks+=("no $compiler")
  if [[ $arch == riscv64 ]]; then
    compgen -G "$musl_source/musl_*.dsc" >/dev/null ||
      lacks+=("no musl source package in $musl_source")
  else
    dpkg-query -W -f='${Status}' "musl-dev:$arch" 2>/dev/null | grep -q 'install ok installed' ||
      lacks+=("no musl-dev:$arch")
  fi
  ((${#lacks[@]} == 0)) || printf "%s\n" "${lacks[*]}"
}

preset() { if [[ $1 == "$host" ]]; then echo package; else echo "package-$1"; fi; }
build_dir() { if [[ $1 == "$host" ]]; then echo "$src/build/release"; else echo "$src/build/release-$1"; fi; }

arches=("$@")
if ((${#arches[@]} == 0)); then
  for arch in "${all[@]}"; do
    why=$(missing_toolchain "$arch")
    if [[ -z $why ]]; then arches+=("$arch"); else echo "release: skipping $arch: $why"; fi
  done
  ((${#arches[@]})) || fail "no architecture's toolchain is installed"
fi
presets=$(cmake --workflow --list-presets)
for arch in "${arches[@]}"; do
  triplet "$arch" >/dev/null || fail "unknown architecture $arch (known: ${all[*]})"
  why=$(missing_toolchain "$arch")
  [[ -z $why ]] || fail "$arch: toolchain not installed: $why"
  grep -qF "\"$(preset "$arch")\"" <<<"$presets" ||
    fail "$arch: no workflow preset $(preset "$arch") in CMakePresets.json"
done

# One date for every file of every artifact.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null ||
    stat -c %Y "$src/CMakeLists.txt")
fi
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
  cp "$src/man/dravel.1" "$src/LICENSE" "$src/README.md" "$src/packaging/copyright" "$stage/$name/"
  chmod 0755 "$stage/$name" "$stage/$name/dravel"
  chmod 0644 "$stage/$name"/{dravel.1,LICENSE,README.md,copyright}
  LC_ALL=C tar --create --format=ustar --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner -C "$stage" "$name" |
    gzip -9n >"$dist/$name.tar.gz"
  rm -rf "$stage"
}

for arch in "${arches[@]}"; do
  build=$(build_dir "$arch")
  log=$build/release.log
  start=$SECONDS
  printf 'release: %s: cmake --workflow --preset %s --fresh (log %s)\n' "$arch" "$(preset "$arch")" "$log"
  # Packages left by an earlier build would be taken for this one's.
  rm -rf "$build/package"
  mkdir -p "$build"
  if ! (cd "$src" && cmake --workflow --preset "$(preset "$arch")" --fresh) >"$log" 2>&1; then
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
  version=$(dpkg-deb -f "${debs[0]}" Version)
  cp "${debs[0]}" "${rpms[0]}" "$dist/"
  tarball "$build" "$version" "$arch"
  printf 'release: %s: done in %d s\n' "$arch" $((SECONDS - start))
done

sums=$(cd "$dist" && find . -maxdepth 1 -type f -printf '%P\n' | LC_ALL=C sort | xargs sha256sum --)
printf '%s\n' "$sums" >"$dist/SHA256SUMS"
printf 'release: %s\n' "$dist"
(cd "$dist" && ls -l)
