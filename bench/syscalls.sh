#!/usr/bin/env bash
# Counts the system calls dravel makes in each case docs/benchmarks.md's
# "System calls" section tells, after execve and exit_group included, as
# `strace -f -o trace DRAVEL SRC DST` logs them, and prints a Markdown
# table: the count, the calls by name, and, for OLD, another build (an
# earlier commit's), when given, its count and its calls where they are
# not the same.
#
#   bench/syscalls.sh [DRAVEL [OLD]] [WORKDIR via BENCH_WORK]
#
# DRAVEL defaults to build/release/dravel (built when missing). The work
# directory's filesystem (a fresh directory under /var/tmp, or BENCH_WORK)
# holds every case but the clones, which go on a loop-mounted XFS with
# reflink, one sparse copy on a loop-mounted Btrfs (those need root and are
# skipped without it), and the copies
# across filesystems, whose source is on tmpfs (/dev/shm; skipped where
# that is not a tmpfs of its own). Each replaced destination first holds
# other bytes, mode 0755, as an earlier install leaves it, so no case pays
# for fchmod but the new ones.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in strace mkfs.xfs; do
  command -v "$tool" >/dev/null || {
    echo "bench/syscalls.sh: needs $tool (strace, xfsprogs)" >&2
    exit 2
  }
done
dravel=${1:-build/release/dravel}
if [ ! -x "$dravel" ]; then cmake --workflow --preset release >/dev/null; fi
dravel=$(realpath "$dravel")
old=${2:-}
if [ -n "$old" ]; then old=$(realpath "$old"); fi
work=${BENCH_WORK:-$(mktemp -d /var/tmp/dravel-calls.XXXXXX)}
mkdir -p "$work"
xfs=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [ -n "$xfs" ]; then umount "$xfs" 2>/dev/null || true; fi
  if [ -n "${btrfs:-}" ]; then umount "$btrfs" 2>/dev/null || true; fi
  rm -rf "$work" "${shm:-}"
}
trap cleanup EXIT

# calls PROG SRC DST [BEFORE]: the system calls of one run of PROG copying
# SRC into DST, which first holds BEFORE (mode 0755), or is missing when
# BEFORE is not given; into `n` (the count) and `names` (each call's name
# with how many times it came, in the order they first came). Each word of
# `faults` is given to strace (-e inject=... makes a call fail). With
# reserve=LENGTH, the old DST holds LENGTH bytes of blocks reserved past its
# end (fallocate -n), as XFS leaves a file that grew.
faults=()
reserve=""
calls() {
  local prog=$1 src=$2 dst=$3 before=${4:-}
  rm -f "$dst"
  if [ -n "$before" ]; then install -m 0755 "$before" "$dst"; fi
  if [ -n "$reserve" ]; then fallocate -n -o "$(stat -c %s "$dst")" -l "$reserve" "$dst"; fi
  strace -f -o "$work/trace" "${faults[@]}" "$prog" "$src" "$dst" >/dev/null
  cmp -s "$src" "$dst" || { echo "bench/syscalls.sh: $dst differs from $src" >&2; exit 1; }
  grep -v -e '^[0-9]* *execve(' -e '+++' "$work/trace" | sed -E 's/^[0-9]+ +//; s/\(.*//' >"$work/names"
  n=$(grep -c . "$work/names")
  names=$(awk '{ if (!($0 in c)) o[++k] = $0; c[$0]++ }
    END { for (i = 1; i <= k; i++) printf "%s%s%s", (i > 1 ? ", " : ""), o[i], (c[o[i]] > 1 ? " ×" c[o[i]] : "") }' \
    "$work/names")
}

# row NAME SRC DST [OLD]: the table's row of one case.
row() {
  local name=$1 mine mine_names then=""
  shift
  calls "$dravel" "$@"
  mine=$n mine_names=$names
  if [ -n "$old" ]; then
    calls "$old" "$@"
    then=" $n |"
    if [ "$names" = "$mine_names" ]; then names="the same"; fi
    echo "| $name | $mine |$then $mine_names | $names |"
  else
    echo "| $name | $mine | $mine_names |"
  fi
}

head -c 4096 /dev/urandom >"$work/small"
head -c 4096 /dev/urandom >"$work/other"
head -c 8192 /dev/urandom >"$work/longer"
head -c 2048 /dev/urandom >"$work/shorter"
# A 4 MiB source with 64 KiB of data: at its end, and, ending in a hole,
# at 1 MiB; the old destinations as long (data throughout) and shorter.
truncate -s 4M "$work/sparse" "$work/sparse-hole"
head -c 64K /dev/urandom | dd of="$work/sparse" bs=64K seek=63 conv=notrunc status=none
head -c 64K /dev/urandom | dd of="$work/sparse-hole" bs=64K seek=16 conv=notrunc status=none
head -c 4M /dev/urandom >"$work/sparse-equal"
head -c 1M /dev/urandom >"$work/sparse-shorter"
head -c 256M /dev/urandom >"$work/big"

if [ -n "$old" ]; then
  echo "| case | calls | old build | the calls | the old build's calls |"
  echo "|---|---|---|---|---|"
else
  echo "| case | calls | the calls |"
  echo "|---|---|---|"
fi
fs=$(findmnt -n -o FSTYPE -T "$work")
row "4 KiB, new DST ($fs)" "$work/small" "$work/dst"
row "4 KiB, replacing a DST as long" "$work/small" "$work/dst" "$work/other"
reserve=1M
row "4 KiB, replacing a DST as long, 1 MiB reserved past its end" "$work/small" "$work/dst" "$work/other"
reserve=""
row "4 KiB, replacing a longer DST (8 KiB)" "$work/small" "$work/dst" "$work/longer"
row "4 KiB, replacing a shorter DST (2 KiB)" "$work/small" "$work/dst" "$work/shorter"
row "256 MiB, new DST" "$work/big" "$work/dst"
row "4 MiB sparse, 64 KiB data at its end, new DST" "$work/sparse" "$work/dst"
row "4 MiB sparse, same, over a DST as long" "$work/sparse" "$work/dst" "$work/sparse-equal"
row "4 MiB sparse, same, over a shorter DST (1 MiB)" "$work/sparse" "$work/dst" "$work/sparse-shorter"
# A filesystem that cannot punch (the punch refused here) has the old
# bytes under the first hole cut instead. Whether DST may be SRC seen
# another way is asked only where one of them is on a filesystem that
# shows other files (overlayfs, FUSE, NFS and the like), so not here;
# builds before 158acfa tested it by growing DST one byte before the cut.
faults=(-e inject=fallocate:error=EOPNOTSUPP)
row "4 MiB sparse, same, over a DST as long, punch refused" "$work/sparse" "$work/dst" "$work/sparse-equal"
faults=()
row "4 MiB sparse ending in a hole (64 KiB data at 1 MiB), new DST" "$work/sparse-hole" "$work/dst"
# Across filesystems: copy_file_range refuses (EXDEV), and the bytes go
# by read and write (builds before 158acfa: sendfile).
shm=""
tmpfs=0
if shm=$(mktemp -d /dev/shm/dravel-calls.XXXXXX) && [ "$(stat -f -c %T "$shm")" = tmpfs ] &&
  [ "$(stat -c %d "$shm")" != "$(stat -c %d "$work")" ]; then
  tmpfs=1
  cp "$work/small" "$work/big" "$shm/"
  cp --sparse=always "$work/sparse" "$shm/"
  rm -f "$work/big"
  row "4 KiB, tmpfs to $fs, new DST" "$shm/small" "$work/dst"
  row "256 MiB, tmpfs to $fs, new DST" "$shm/big" "$work/dst"
  rm -f "$shm/big"
else
  echo "cases across filesystems skipped: /dev/shm is not a tmpfs apart from $work" >&2
fi
rm -f "$work/big" "$work/dst"
if [ "$(id -u)" = 0 ] && truncate -s 1G "$work/xfs.img" && mkfs.xfs -q -m reflink=1 -f "$work/xfs.img" &&
  mkdir -p "$work/xfs" && mount -o loop "$work/xfs.img" "$work/xfs" 2>/dev/null; then
  xfs=$work/xfs
  cp "$work/small" "$work/other" "$work/longer" "$xfs/"
  row "4 KiB, XFS clone, new DST" "$xfs/small" "$xfs/dst"
  row "4 KiB, XFS clone, replacing a DST as long" "$xfs/small" "$xfs/dst" "$xfs/other"
  row "4 KiB, XFS clone, replacing a longer DST (8 KiB)" "$xfs/small" "$xfs/dst" "$xfs/longer"
  reserve=1M
  row "4 KiB, XFS clone, replacing a DST as long, 1 MiB reserved past its end" "$xfs/small" "$xfs/dst" "$xfs/other"
  reserve=""
  umount "$xfs"
  xfs=""
else
  echo "clone cases skipped: cannot make and mount an XFS image here" >&2
fi
# On Btrfs a sparse copy that punched old bytes starts its write-back as
# it closes (sync_file_range), as a cut to length 0 has Btrfs do. Its
# source is on tmpfs: on Btrfs itself it would be cloned.
if ((tmpfs)) && [ "$(id -u)" = 0 ] && command -v mkfs.btrfs >/dev/null && truncate -s 1G "$work/btrfs.img" &&
  mkfs.btrfs -q -f "$work/btrfs.img" >/dev/null && mkdir -p "$work/btrfs" &&
  mount -o loop "$work/btrfs.img" "$work/btrfs" 2>/dev/null; then
  btrfs=$work/btrfs
  row "4 MiB sparse, same, tmpfs to Btrfs, over a DST as long" "$shm/sparse" "$btrfs/dst" "$work/sparse-equal"
  umount "$btrfs"
  btrfs=""
else
  echo "Btrfs case skipped: needs root, tmpfs and a Btrfs image mounted here" >&2
fi
echo
echo "Linux $(uname -r), $(findmnt -n -o FSTYPE -T "$work") work directory, $dravel at commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
