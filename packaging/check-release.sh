#!/usr/bin/env bash
# Checks the release artifacts that packaging/release.sh made: that
# SHA256SUMS covers exactly the files there and matches them, and for each
# architecture
#   the tarball: its entries in order, with modes, numeric owner 0:0 and
#     one date, gzip without name or time, the texts as in the source, and
#     a stripped static PIE for the right machine that runs (under its
#     emulator when foreign);
#   the .deb: its ar members and their modes, its fields, entries, owners,
#     modes and dates, and lintian;
#   the .rpm: its fields, requirements (none but rpm's own features), file
#     list with modes, owners and dates, and an install into a scratch root
#     with rpm itself: the files land with their modes, rpm verifies them,
#     and erasing removes them;
#   the same program bytes in all three.
#
# usage: packaging/check-release.sh [DIST_DIR [ARCH...]]
# DIST_DIR defaults to build/dist; ARCH, to every architecture whose
# tarball is there (at least one must be). The date expected is
# SOURCE_DATE_EPOCH, by default the last commit's, as for release.sh.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dist=${1:-$src/build/dist}
shift || true
export LC_ALL=C TZ=UTC0

fail() {
  printf 'check-release: %s\n' "$*" >&2
  exit 1
}

# shellcheck source=cmake/processors.sh
source "$src/cmake/processors.sh"
# shellcheck source=packaging/tree.sh
source "$src/packaging/tree.sh"

[[ -d $dist ]] || fail "no directory $dist"
version=$(tree_version "$src")
[[ -n $version ]] || fail "no VERSION in the project() of CMakeLists.txt"
epoch=$(tree_epoch "$src")
date=$(date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')

arches=("$@")
if ((${#arches[@]} == 0)); then
  mapfile -t arches < <(find "$dist" -maxdepth 1 -name "dravel-$version-linux-*.tar.gz" -printf '%f\n' |
    sort | sed "s/^dravel-$version-linux-\(.*\)\.tar\.gz$/\1/")
  ((${#arches[@]})) || fail "no dravel-$version-linux-ARCH.tar.gz in $dist"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Exactly the files listed, and each as listed.
expected=(SHA256SUMS "dravel-$version.tar.gz")
for arch in "${arches[@]}"; do
  processor "$arch" || fail "no row for $arch"
  expected+=("dravel-$version-linux-$arch.tar.gz" "dravel_${version}_$arch.deb"
    "dravel-$version-1.$rpm_arch.rpm")
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$dist" && find . -mindepth 1 -printf '%P\n' | sort) ||
  fail "$dist holds other files than those of ${arches[*]} (- expected, + found)"
diff <(printf '%s\n' "${expected[@]}" | grep -vx SHA256SUMS | sort) \
  <(sed 's/^[0-9a-f]\{64\}  //' "$dist/SHA256SUMS") ||
  fail "SHA256SUMS does not list every artifact once, in order (- expected, + listed)"
(cd "$dist" && sha256sum --check --strict --quiet SHA256SUMS) || fail "SHA256SUMS does not match"
echo "SHA256SUMS: ${#expected[@]} files, all listed and matching"

# gzip -n output: no name, no time stamp, so its bytes follow the input.
check_gzip_header() {
  [[ $(head -c 8 "$1" | od -An -tx1 | tr -d ' \n') == 1f8b080000000000 ]] ||
    fail "$1: gzip header holds a name or a time stamp"
}

check_tarball() {
  local arch=$1 name=dravel-$version-linux-$1
  local tgz=$dist/$name.tar.gz listing
  echo "== $tgz"
  check_gzip_header "$tgz"
  listing=$(tar -tvzf "$tgz" --numeric-owner --full-time)
  printf '%s\n' "$listing"
  # In this order: tar sorted the names.
  diff <(printf '%s\n' "drwxr-xr-x 0/0 $name/" "-rw-r--r-- 0/0 $name/LICENSE" \
    "-rw-r--r-- 0/0 $name/NEWS" "-rw-r--r-- 0/0 $name/README.md" \
    "-rwxr-xr-x 0/0 $name/dravel" "-rw-r--r-- 0/0 $name/dravel.1") \
    <(awk '{ print $1, $2, $6 }' <<<"$listing") ||
    fail "$tgz: entries differ (- expected, + found)"
  awk -v date="$date" '$4 " " $5 != date { bad = 1; print "dated " $4 " " $5 ": " $6 }
    END { exit bad }' <<<"$listing" || fail "$tgz: entries not dated $date UTC"
  mkdir "$work/$arch"
  tar -xzf "$tgz" -C "$work/$arch"
  local top=$work/$arch/$name
  cmp "$top/LICENSE" "$src/LICENSE"
  cmp "$top/README.md" "$src/README.md"
  cmp "$top/NEWS" "$src/NEWS"
  cmp "$top/dravel.1" "$src/man/dravel.1"
  local what
  what=$(file -b "$top/dravel")
  echo "dravel: $what"
  [[ $what == "$machine"* ]] || fail "$tgz: the program is not '$machine...'"
  [[ $what == *"static-pie linked"* ]] || fail "$tgz: the program is not a static PIE"
  [[ $what == *", stripped" ]] || fail "$tgz: the program is not stripped"
  if [[ -n $abi ]]; then
    readelf -h "$top/dravel" | grep -q "Flags:.*, $abi ABI" || fail "$tgz: the program does not use the $abi ABI"
  fi
  runs "$top/dravel" || fail "$tgz: its program does not run"
}

# The source tarball: the tracked files of the tree (git's list, where it
# is a checkout), each as in the tree, under dravel-VERSION/, 0644 or
# 0755, owned by 0:0 and dated alike; and it builds alone, with the
# plain configure and build a packager runs, a program that runs.
check_source() {
  local name=dravel-$version tgz=$dist/dravel-$version.tar.gz listing
  echo "== $tgz"
  check_gzip_header "$tgz"
  listing=$(tar -tvzf "$tgz" --numeric-owner --full-time)
  if [[ -e $src/.git ]]; then
    diff <(git -C "$src" ls-files | LC_ALL=C sort | sed "s|^|$name/|") <(awk '{ print $6 }' <<<"$listing") ||
      fail "$tgz: its files are not the tracked ones (- tracked, + in the tarball)"
  fi
  awk -v date="$date" '($1 != "-rw-r--r--" && $1 != "-rwxr-xr-x") || $2 != "0/0" ||
    $4 " " $5 != date { bad = 1; print "mode, owner or date: " $0 } END { exit bad }' <<<"$listing" ||
    fail "$tgz: entries not 0644 or 0755, 0:0 and dated $date UTC"
  mkdir "$work/source"
  tar -xzf "$tgz" -C "$work/source"
  (cd "$work/source/$name" && git -C "$src" ls-files -z 2>/dev/null |
    xargs -0 -r -I{} cmp -- {} "$src/{}") || fail "$tgz: a file differs from the tree's"
  if ! { cmake -S "$work/source/$name" -B "$work/source/build" -G Ninja &&
    cmake --build "$work/source/build"; } >"$work/source.log" 2>&1; then
    cat "$work/source.log"
    fail "$tgz: does not build alone"
  fi
  processor "$(dpkg --print-architecture)"
  runs "$work/source/build/dravel" || fail "$tgz: the program built from it does not run"
  echo "$tgz: the tracked files; builds alone"
}

check_deb() {
  local arch=$1 deb=$dist/dravel_${version}_$1.deb listing
  echo "== $deb"
  dpkg-deb -I "$deb"
  [[ $(dpkg-deb -f "$deb" Package) == dravel ]] || fail "$deb: Package is not dravel"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$deb: Version is not $version"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb: Architecture is not $arch"
  [[ -z $(dpkg-deb -f "$deb" Depends Pre-Depends) ]] || fail "$deb: depends on something"
  # The outer ar members, as dpkg-deb writes them: their modes would
  # otherwise follow the builder's umask.
  diff <(printf 'rw-r--r-- 0/0 %s\n' debian-binary control.tar.gz data.tar.gz) \
    <(ar tv "$deb" | awk '{ print $1, $2, $NF }') ||
    fail "$deb: ar members differ (- expected, + found)"
  listing=$(dpkg-deb -c "$deb")
  printf '%s\n' "$listing"
  # Directories 0755; files as in the RPM, and Debian's own.
  diff <(printf '%s\n' "${files[@]}" "${deb_files[@]}" | sort -k2) \
    <(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $6 }' <<<"$listing" | sort -k2) ||
    fail "$deb: files differ (- expected, + found)"
  awk -v date="$date" '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
    $4 " " $5 != substr(date, 1, 16) { bad = 1; print "owner, mode or date: " $0 }
    END { exit bad }' <<<"$listing" || fail "$deb: entries not owned by root, 0755 and dated $date"
  dpkg-deb -x "$deb" "$work/$arch-deb"
  cmp "$work/$arch-deb/usr/bin/dravel" "$work/$arch/dravel-$version-linux-$arch/dravel" ||
    fail "$deb: its program differs from the tarball's"
  check_gzip_header "$work/$arch-deb/usr/share/man/man1/dravel.1.gz"
  gzip -dc "$work/$arch-deb/usr/share/man/man1/dravel.1.gz" | cmp - "$src/man/dravel.1"
}

check_rpm() {
  local arch=$1 rpmfile=$dist/dravel-$version-1.$rpm_arch.rpm fields requires
  echo "== $rpmfile"
  rpm -qpil "$rpmfile"
  fields=$(rpm -qp --queryformat '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{OS} %{LICENSE} %{BUILDHOST} %{BUILDTIME}' "$rpmfile")
  [[ $fields == "dravel $version 1 $rpm_arch linux MIT reproducible $epoch" ]] ||
    fail "$rpmfile: name version release arch os licence host time: $fields"
  [[ $(rpm -qp --licensefiles "$rpmfile") == /usr/share/doc/dravel/LICENSE ]] ||
    fail "$rpmfile: LICENSE is not marked as the licence"
  [[ $(rpm -qp --queryformat '%{PREFIXES}' "$rpmfile") == "(none)" ]] ||
    fail "$rpmfile: relocatable (prefixes $(rpm -qp --queryformat '[%{PREFIXES} ]' "$rpmfile"))"
  requires=$(rpm -qpR "$rpmfile")
  printf 'requires:\n%s\n' "$requires"
  ! grep -v '^rpmlib(' <<<"$requires" || fail "$rpmfile: requires more than rpm's own features"
  diff <(printf '%s\n' "${files[@]}" "drwxr-xr-x /usr/share/doc/dravel" | sort -k2 |
    sed "s| | root:root $epoch |") \
    <(rpm -qp --queryformat '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMTIMES} %{FILENAMES}\n]' "$rpmfile") ||
    fail "$rpmfile: files differ (- expected, + found)"

  # Installed into an empty root by rpm, for any processor.
  local root=$work/$arch-rpmroot
  local rpm_in=(rpm --root "$root" --dbpath /var/lib/rpm)
  mkdir "$root"
  "${rpm_in[@]}" --initdb
  "${rpm_in[@]}" -i --nodeps --noscripts --notriggers --ignorearch "$rpmfile"
  diff <(printf '%s\n' "${files[@]}" "drwxr-xr-x /usr/share/doc/dravel" | sort -k2) \
    <(cd "$root" && find usr \( ! -type d -o -path usr/share/doc/dravel \) -printf '%M /%p\n' |
      sort -k2) ||
    fail "$rpmfile: installed files differ (- expected, + found)"
  "${rpm_in[@]}" -V dravel || fail "$rpmfile: rpm -V finds the installed files changed"
  cmp "$root/usr/bin/dravel" "$work/$arch/dravel-$version-linux-$arch/dravel" ||
    fail "$rpmfile: its program differs from the tarball's"
  runs "$root/usr/bin/dravel" || fail "$rpmfile: its installed program does not run"
  "${rpm_in[@]}" -e --noscripts dravel
  [[ -z $(find "$root/usr" ! -type d) ]] || fail "$rpmfile: rpm -e left files behind"
}

# The files of both packages, and those of the .deb alone.
files=("-rwxr-xr-x /usr/bin/dravel"
  "-rw-r--r-- /usr/share/doc/dravel/LICENSE"
  "-rw-r--r-- /usr/share/doc/dravel/NEWS"
  "-rw-r--r-- /usr/share/man/man1/dravel.1.gz")
deb_files=("-rw-r--r-- /usr/share/doc/dravel/changelog.gz"
  "-rw-r--r-- /usr/share/doc/dravel/copyright"
  "-rw-r--r-- /usr/share/lintian/overrides/dravel")

check_source
for arch in "${arches[@]}"; do
  processor "$arch"
  check_tarball "$arch"
  check_deb "$arch"
  check_rpm "$arch"
  echo "$arch: tarball, .deb and .rpm as expected"
done
# Debian's policy checks, of every .deb in one run: lintian's own start-up
# is most of its time.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$dist"/*.deb || fail "lintian found faults in $dist/*.deb"
else
  echo "lintian is not installed: policy checks skipped"
fi
echo "release artifacts of ${arches[*]} in $dist as expected"
