#!/usr/bin/env bash
# The README's two quick-start commands, run as they stand on the machine a
# new user most often starts from: a minimal Debian root (what a slim
# container image holds), with nothing but its package archive. Each
# command must install everything it needs:
#   - the first must print the copy line;
#   - the second must end with every test passed, and skip no test that
#     this machine's own run of the suite does not skip.
#
#   tests/check-quick-start.sh [HOST_LOG]
#
# HOST_LOG is the output of `cmake --workflow --preset test` on this
# machine (for its skips); without it the suite is run here first. Needs
# root and the network to the Debian archive; installs debootstrap when it
# is missing. DEBIAN_MIRROR names another archive. The commit checked is
# HEAD: commit first.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
host_log=${1-}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# shellcheck disable=SC1091 # the machine's own
suite=$(. /etc/os-release && printf '%s' "$VERSION_CODENAME")

die() {
  printf 'check-quick-start: %s\n' "$*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || die "needs root (debootstrap, chroot and mounts)"
[[ -n $suite ]] || die "no VERSION_CODENAME in /etc/os-release"

# The two commands, read from the README so that the text and this check
# cannot drift: the shell blocks of its "Quick start" section, one line
# each.
mapfile -t commands < <(awk '
  /^## / { in_section = ($0 == "## Quick start") }
  in_section && /^```/ { in_block = !in_block; next }
  in_section && in_block { print }
' README.md)
((${#commands[@]} == 2)) || die "README.md: the Quick start section must hold two one-line shell blocks, not ${#commands[@]} lines"

# Everything lives under one directory, unmounted and removed on every way
# out. The bind mounts are slaves of the machine's: nothing done inside
# (the tests mount and unmount file systems) propagates back.
work=$(mktemp -d /var/tmp/dravel-quick-start.XXXXXX)
root=$work/root
cleanup() {
  local status=$? mounts m
  trap - EXIT INT TERM HUP
  # Deepest first; a busy one is detached lazily.
  mapfile -t mounts < <(awk -v w="$work/" 'index($5, w) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  if awk -v w="$work/" 'index($5, w) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "check-quick-start: mounts left under $work; not removing it" >&2
    status=1
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if ! command -v debootstrap >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
fi

skipped() { sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*(Skipped)$/\1/p' "$1" | sort -u; }

if [[ -z $host_log ]]; then
  host_log=$work/host.log
  echo "==== this machine's run of the suite, for its skips"
  cmake --workflow --preset test >"$host_log" 2>&1 ||
    { tail -n 20 "$host_log"; die "the suite fails on this machine: fix that first"; }
  tail -n 3 "$host_log"
fi
[[ -r $host_log ]] || die "cannot read $host_log"
grep -q 'tests passed' "$host_log" || die "$host_log holds no test summary"

started=$SECONDS
times=
phase_start=$SECONDS
phase() {
  times+="$1 $((SECONDS - phase_start))s, "
  phase_start=$SECONDS
}
echo "==== debootstrap --variant=minbase $suite"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; die "debootstrap failed"; }
# The root is a mount point of its own, as a container's is: the tests
# that mount make every mount private from "/" down, first thing in a mount
# namespace of their own, and that needs "/" to be a mount.
mount --bind "$root" "$root"
mount --make-private "$root"
for d in proc sys dev; do
  mount --rbind "/$d" "$root/$d"
  mount --make-rslave "$root/$d"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
phase debootstrap

commit=$(git rev-parse HEAD)
git clone --quiet --no-hardlinks "$repo" "$root/root/dravel"
git -C "$root/root/dravel" checkout --quiet --detach "$commit"
echo "commit under test: $commit"

# Runs one command in the minimal root, as a user would at a root shell in
# the clone, with no terminal; its output goes to the screen and to LOG.
run_in_root() {
  local log=$1 cmd=$2
  printf '\n==== in the minimal root: %s\n' "$cmd"
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/dravel && $cmd" </dev/null 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}

status=0
run_in_root "$work/first.log" "${commands[0]}" || status=$?
((status == 0)) || die "the first command failed with status $status"
grep -qE '^Copying .* \.\.\.  done\.$' "$work/first.log" || die "the first command printed no copy line"
phase "first command"

status=0
run_in_root "$work/second.log" "${commands[1]}" || status=$?
phase "second command"
fault=
if ((status != 0)) || ! grep -qE '^100% tests passed' "$work/second.log"; then
  printf '\nthe second command failed (status %s); its failed tests again, in full:\n' "$status"
  chroot "$root" /bin/sh -c 'cd /root/dravel && ctest --test-dir build/dev --rerun-failed --output-on-failure' </dev/null || true
  fault="the second command failed (a test above that says 'not found' names a command to install)"
fi

# A test skipped here but not on this machine wants a package the command
# does not install: run each again to print its skip message, which names
# what is missing, then the messages with how many tests gave each.
extra=$(comm -13 <(skipped "$host_log") <(skipped "$work/second.log"))
if [[ -n $extra ]]; then
  printf '\nskipped in the minimal root but not on this machine, and why:\n'
  while IFS= read -r t; do
    # shellcheck disable=SC2016 # $1 is the inner shell's
    why=$(chroot "$root" /bin/sh -c 'cd /root/dravel && ctest --test-dir build/dev -V -R "^$1( |\$)"' sh "$t" </dev/null |
      sed -n '/: Skipped$/{n;s/^[0-9]*: //p;q;}') || true
    printf '%s: %s\n' "$t" "${why:-(no message)}" | tee -a "$work/why"
  done <<<"$extra"
  printf '\nreasons, by number of tests:\n'
  sed 's/^[^:]*: //' "$work/why" | sort | uniq -c | sort -rn
  fault="${fault:+$fault; }the second command lacks what the skipped tests need"
fi
[[ -z $fault ]] || die "$fault. Add the package that holds a missing TOOL to the README's second command (on this machine: dpkg -S \"\$(command -v TOOL)\")"

echo
printf 'quick start passes on a minimal %s root in %ss (%s); skips: %s there, %s on this machine\n' \
  "$suite" "$((SECONDS - started))" "${times%, }" "$(skipped "$work/second.log" | wc -l)" "$(skipped "$host_log" | wc -l)"
