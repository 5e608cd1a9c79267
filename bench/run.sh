#!/usr/bin/env bash
# Times dravel against cp and install -m 0755 on the same files, side by
# side in one run, and prints a Markdown table of medians and ratios.
#
#   bench/run.sh [DRAVEL] [WORKDIR]
#
# DRAVEL defaults to build/release/dravel (built when missing); WORKDIR, on
# the filesystem to measure, defaults to a fresh directory under /var/tmp.
# Each timed run writes a fresh destination; every copy is compared with
# cmp. The XFS case needs root (a loop mount) and is skipped without it.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v mkfs.xfs >/dev/null || need+=(xfsprogs)
command -v jq >/dev/null || need+=(jq)
[ -x /usr/bin/time ] || need+=(time)
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

dravel=${1:-build/release/dravel}
if [ ! -x "$dravel" ]; then cmake --workflow --preset release >/dev/null; fi
dravel=$(realpath "$dravel")
work=${2:-$(mktemp -d /var/tmp/dravel-bench.XXXXXX)}
mkdir -p "$work"
shm=$(mktemp -d /dev/shm/dravel-bench.XXXXXX)
xfs_mount=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [ -n "$xfs_mount" ]; then umount "$xfs_mount" 2>/dev/null || true; rmdir "$xfs_mount" 2>/dev/null || true; fi
  rm -rf "$work" "$shm"
}
trap cleanup EXIT

# The floor for start-up: a static program that does nothing, linked like
# dravel.
printf 'int main(void) { return 0; }\n' >"$work/empty.c"
cc -O2 -static-pie -o "$work/empty" "$work/empty.c"

rows=()
fail=0

# median_ms K JSON...: the median of command K's times over all the files,
# in milliseconds.
median_ms() {
  local k=$1
  shift
  jq -s -r --argjson k "$k" '[.[].results[$k].times[]] | sort | (.[length / 2 | floor] * 1000)' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf(a < 10 ? "%.3f ms" : "%.1f ms", a) }'; }

check() {  # check SRC DST...: every copy byte-identical
  local src=$1 dst
  shift
  for dst in "$@"; do
    if ! cmp -s "$src" "$dst"; then echo "MISMATCH: $dst differs from $src" >&2; fail=1; fi
  done
}

# bench NAME SRC DSTDIR RUNS [FLOOR]: times the three tools copying SRC into
# DSTDIR. FLOOR, a program that does nothing, runs beside them with the same
# preparation. The runs are made in five rounds that take the commands in
# turn, so that a machine that drifts (a VM, a busy host) weighs on every
# command alike. With settle=1 each run starts after sync, so that no run
# pays for writing back the previous run's data.
settle=0
bench() {
  local name=$1 src=$2 dir=$3 runs=$4 floor=${5:-} round jsons=()
  local d="$dir/dst.dravel" c="$dir/dst.cp" i="$dir/dst.install"
  prep() { if ((settle)); then echo "sh -c 'rm -f $1; sync'"; else echo "rm -f $1"; fi; }
  local extra=()
  [ -n "$floor" ] && extra=(--prepare "$(prep "$d")" "$floor")
  for round in 1 2 3 4 5; do
    jsons+=("$work/result.$round.json")
    hyperfine -N --style none --warmup 3 --runs $((runs / 5)) --export-json "$work/result.$round.json" \
      --prepare "$(prep "$d")" "$dravel $src $d" \
      --prepare "$(prep "$c")" "cp $src $c" \
      --prepare "$(prep "$i")" "install -m 0755 $src $i" "${extra[@]}" >/dev/null 2>&1
  done
  # The floor's preparation removed dravel's last copy: make it again.
  [ -n "$floor" ] && "$dravel" "$src" "$d" >/dev/null
  check "$src" "$d" "$c" "$i"
  local md mc mi
  md=$(median_ms 0 "${jsons[@]}") mc=$(median_ms 1 "${jsons[@]}") mi=$(median_ms 2 "${jsons[@]}")
  rows+=("| $name | $(ms "$md") | $(ms "$mc") | $(ms "$mi") | $(ratio "$md" "$mc") | $(ratio "$md" "$mi") |")
  if [ -n "$floor" ]; then
    local mf
    mf=$(median_ms 3 "${jsons[@]}")
    rows+=("| empty static program (floor) | $(ms "$mf") | | | dravel/floor $(ratio "$md" "$mf") | |")
  fi
  last_dsts=("$d" "$c" "$i")
}

blocks() { stat -c %b "$1"; }
fstype() { findmnt -n -o FSTYPE -T "$1"; }

echo "dravel: $dravel" >&2
echo "work:   $work ($(fstype "$work"))" >&2

# 1. Small files, where start-up is the cost.
head -c 4096 /dev/urandom >"$work/small"
bench "4 KiB, per call" "$work/small" "$work" 1000 "$work/empty"

# 2. A large file on the same filesystem. From here on every run starts
# with no dirty data of an earlier run left to write back.
settle=1
head -c 256M /dev/urandom >"$work/big"
bench "256 MiB, same $(fstype "$work")" "$work/big" "$work" 20

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
rm -f "$work"/dst.*
mem_d=$(peak "$dravel" "$work/big" "$work/dst.dravel")
mem_c=$(peak cp "$work/big" "$work/dst.cp")
mem_i=$(peak install -m 0755 "$work/big" "$work/dst.install")
check "$work/big" "$work/dst.dravel" "$work/dst.cp" "$work/dst.install"
rows+=("| peak RSS, 256 MiB copy | ${mem_d} KiB | ${mem_c} KiB | ${mem_i} KiB | $(ratio "$mem_d" "$mem_c") | $(ratio "$mem_d" "$mem_i") |")
rm -f "$work"/dst.*

# 3. Across filesystems: tmpfs to the work directory.
cp "$work/big" "$shm/big"
bench "256 MiB, tmpfs to $(fstype "$work")" "$shm/big" "$work" 20
rm -f "$shm/big" "$work"/dst.*

# 4. Copy-on-write: XFS with reflink on a loop device.
if [ "$(id -u)" = 0 ] && truncate -s 1G "$work/xfs.img" && mkfs.xfs -q -m reflink=1 -f "$work/xfs.img" 2>/dev/null &&
  xfs_mount=$(mktemp -d) && mount -o loop "$work/xfs.img" "$xfs_mount" 2>/dev/null; then
  cp "$work/big" "$xfs_mount/big"
  sync
  bench "256 MiB, XFS with reflink" "$xfs_mount/big" "$xfs_mount" 20
  rm -f "$xfs_mount"/dst.*
  umount "$xfs_mount"
  rmdir "$xfs_mount"
  xfs_mount=""
else
  echo "XFS case skipped: cannot make and mount an XFS image here" >&2
  [ -n "$xfs_mount" ] && rmdir "$xfs_mount"
  xfs_mount=""
  rows+=("| 256 MiB, XFS with reflink | skipped | | | | |")
fi
rm -f "$work/xfs.img" "$work/big"

# 5. A mostly empty sparse file: 2 GiB long, 1 MiB of data in 4 pieces.
truncate -s 2G "$work/sparse"
for off in 0 600 1300 2047; do
  head -c 256K /dev/urandom | dd of="$work/sparse" bs=1M seek="$off" conv=notrunc status=none
done
bench "2 GiB sparse, 1 MiB data" "$work/sparse" "$work" 20
rows+=("| allocated blocks, sparse copy (source $(blocks "$work/sparse")) | $(blocks "${last_dsts[0]}") | $(blocks "${last_dsts[1]}") | $(blocks "${last_dsts[2]}") | | |")

echo
echo "| case | dravel | cp | install -m 0755 | dravel/cp | dravel/install |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "$(nproc) cores, $(uname -r), $(cp --version | head -n 1), hyperfine medians"
exit "$fail"
