#!/usr/bin/env bash
# Checks the Debian package and the install tree of a release build: the
# file list with modes and owners, the date of every file, the control
# fields, the compressed manual page and changelog, the texts, that the packaged
# program runs, and lintian's verdict.
#
# usage: packaging/check-package.sh BUILD_DIR [ARCH]
# ARCH defaults to this machine's Debian architecture. The package is named
# by version and architecture, so that a stale or foreign .deb beside it
# is never the one checked.
set -euo pipefail
build=${1:?usage: check-package.sh BUILD_DIR [ARCH]}
arch=${2:-$(dpkg --print-architecture)}
src=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  printf 'check-package: %s\n' "$*" >&2
  exit 1
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ -n $version ]] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
deb=$build/package/dravel_${version}_${arch}.deb
[[ -f $deb ]] || fail "no package $deb"
echo "package: $deb"

[[ $(dpkg-deb -f "$deb" Package) == dravel ]] || fail "Package is not dravel"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version is not $version"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "Architecture is not $arch"

# Every entry, owned by root, with the modes an installed system expects.
expected_files="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/dravel
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/dravel/
-rw-r--r-- root/root ./usr/share/doc/dravel/LICENSE
-rw-r--r-- root/root ./usr/share/doc/dravel/NEWS
-rw-r--r-- root/root ./usr/share/doc/dravel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/dravel/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/dravel
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/dravel.1.gz"
listing=$(TZ=UTC0 dpkg-deb -c "$deb")
printf '%s\n' "$listing"
diff <(printf '%s\n' "$expected_files") \
  <(awk '{ print $1, $2, $6 }' <<<"$listing" | sort -k3) ||
  fail "the package's files differ from the list above (- expected, + found)"

# Every file is dated by the last commit (or by SOURCE_DATE_EPOCH where the
# caller set it), never by the time of the build.
# shellcheck source=packaging/tree.sh
source "$src/packaging/tree.sh"
epoch=$(tree_epoch "$src")
date=$(TZ=UTC0 date -d "@$epoch" '+%Y-%m-%d %H:%M')
awk -v date="$date" '$4 " " $5 != date { bad = 1; print "dated " $4 " " $5 ": " $6 }
  END { exit bad }' <<<"$listing" || fail "files not dated $date UTC"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree/deb"

# gzip -n output: no name, no time stamp, so its bytes follow the text.
check_gzip() {
  local gz=$1 text=$2
  [[ $(head -c 8 "$gz" | od -An -tx1 | tr -d ' \n') == 1f8b080000000000 ]] ||
    fail "$gz: gzip header holds a name or a time stamp"
  gzip -dc "$gz" | cmp - "$text" || fail "$gz: not $text"
}
check_gzip "$tree/deb/usr/share/man/man1/dravel.1.gz" "$src/man/dravel.1"
check_gzip "$tree/deb/usr/share/doc/dravel/changelog.gz" "$src/packaging/changelog"
cmp "$tree/deb/usr/share/doc/dravel/copyright" "$src/packaging/copyright"
cmp "$tree/deb/usr/share/doc/dravel/LICENSE" "$src/LICENSE"
cmp "$tree/deb/usr/share/doc/dravel/NEWS" "$src/NEWS"
head -n 1 "$src/packaging/changelog" | grep -q "^dravel ($version) " ||
  fail "packaging/changelog has no entry for $version at its top"

# The stripped program still runs, under its emulator where this machine
# cannot run it: without arguments it prints its usage and exits 1.
# shellcheck source=cmake/processors.sh
source "$src/cmake/processors.sh"
processor "$arch"
runs "$tree/deb/usr/bin/dravel" || fail "the packaged dravel does not run"

# A plain install is upstream's tree: the package's files less Debian's
# own (copyright, changelog, lintian's override).
DESTDIR=$tree/stage cmake --install "$build" --prefix /usr/local >/dev/null
expected_tree="usr/local/bin/dravel
usr/local/share/doc/dravel/LICENSE
usr/local/share/doc/dravel/NEWS
usr/local/share/man/man1/dravel.1.gz"
diff <(printf '%s\n' "$expected_tree") <(cd "$tree/stage" && find . ! -type d | sed 's|^\./||' | sort) ||
  fail "the install tree differs (- expected, + found)"
test -x "$tree/stage/usr/local/bin/dravel" || fail "installed dravel is not executable"

# Debian's policy checks, where lintian is installed (CI installs it).
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" || fail "lintian found faults"
else
  echo "lintian is not installed: policy checks skipped"
fi

echo "package and install tree as expected"
