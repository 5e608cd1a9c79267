#!/usr/bin/env bash
# Times dravel against cp and install -m 0755 on the same files, side by
# side in one run, and prints a Markdown table of medians and ratios.
#
#   bench/run.sh [DRAVEL] [WORKDIR]
#   BENCH_ONLY=replace bench/run.sh [DRAVEL] [WORKDIR]
#
# DRAVEL defaults to build/release/dravel (built when missing); WORKDIR, on
# the filesystem to measure, defaults to a fresh directory under /var/tmp.
# Most timed runs write a fresh destination; the replace rows write over
# one that exists, as a repeated install does. Every copy is compared with
# cmp. The XFS case and the disk rows need root (loop mounts) and are
# skipped without it. For the small copy it also builds, beside dravel, the
# same program linked with glibc (build/bench-glibc) and floors: an empty
# static program and the least work a copy can be. BENCH_ONLY=replace runs
# only the replace rows (under two minutes), to measure a new build
# quickly; BENCH_ONLY=disk only the rows that count what reaches the disk
# (space on a compressing Btrfs, sectors XFS writes while files are
# copied). BENCH_OLD=PATH, another build of dravel (an earlier commit's),
# is measured beside the others in the disk rows. On a host busy with other
# work, `nice -n -15 bench/run.sh` keeps the ratios steadier.
set -euo pipefail
cd "$(dirname "$0")/.."

only=${BENCH_ONLY:-}
case $only in
  "" | replace | disk) ;;
  *)
    echo "bench/run.sh: BENCH_ONLY must be empty, 'replace' or 'disk', not '$only'" >&2
    exit 2
    ;;
esac

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v jq >/dev/null || need+=(jq)
if [ "$only" != replace ]; then
  command -v mkfs.xfs >/dev/null || need+=(xfsprogs)
  command -v mkfs.btrfs >/dev/null || need+=(btrfs-progs)
fi
if [ -z "$only" ]; then
  [ -x /usr/bin/time ] || need+=(time)
  perf stat -e page-faults true >/dev/null 2>&1 || need+=(linux-perf)
fi
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

dravel=${1:-build/release/dravel}
if [ ! -x "$dravel" ]; then cmake --workflow --preset release >/dev/null; fi
dravel=$(realpath "$dravel")
old=${BENCH_OLD:-}
if [ -n "$old" ]; then old=$(realpath "$old"); fi
work=${2:-$(mktemp -d /var/tmp/dravel-bench.XXXXXX)}
mkdir -p "$work"
shm=$(mktemp -d /dev/shm/dravel-bench.XXXXXX)
xfs_mount=""
disk_mounts=()
unmount_images() {
  local m
  for m in "${disk_mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  disk_mounts=()
}
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [ -n "$xfs_mount" ]; then umount "$xfs_mount" 2>/dev/null || true; rmdir "$xfs_mount" 2>/dev/null || true; fi
  unmount_images
  rm -rf "$work" "$shm"
}
trap cleanup EXIT

# The floor for a copy: no C library and no start-up at all, only the
# system calls a copy cannot do without (open, open, copy_file_range,
# fchmod, exit). x86-64 Linux. OFLAGS is how DST is opened: `least` creates
# or cuts it to length 0 (O_WRONLY|O_CREAT|O_TRUNC); `least-inplace` writes
# over an existing DST from its first byte (O_WRONLY), the floor for
# replacing a file of the same size.
cat >"$work/least.c" <<'EOF_C'
static long sys(long n, long a, long b, long c, long d, long e) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long ret;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return ret;
}
__attribute__((used, noreturn)) void least(long *sp) {
  char **argv = (char **)(sp + 1);
  long in = sys(2, (long)argv[1], 0, 0, 0, 0);              /* open O_RDONLY */
  long out = sys(2, (long)argv[2], OFLAGS, 0666, 0, 0);      /* DST */
  long n = sys(326, in, 0, out, 0, 1L << 30);               /* copy_file_range */
  sys(91, out, 0755, 0, 0, 0);                              /* fchmod */
  sys(231, n < 0, 0, 0, 0, 0);                              /* exit_group */
  for (;;) {}
}
__asm__(".globl _start\n_start:\n mov %rsp, %rdi\n and $-16, %rsp\n call least\n hlt\n");
EOF_C
least_cc=(cc -O2 -fPIE -fno-stack-protector -fcf-protection=none -nostdlib -static-pie)
"${least_cc[@]}" -DOFLAGS='01 | 0100 | 01000' -o "$work/least" "$work/least.c"
"${least_cc[@]}" -DOFLAGS=01 -o "$work/least-inplace" "$work/least.c"

# many COMMAND... SRCDIR DSTDIR: COMMAND SRC DST for every file of SRCDIR,
# into DSTDIR, made new; the copies of many small files as one timed run.
cat >"$work/many" <<'EOF_SH'
#!/usr/bin/env bash
set -eu
src=${*: -2:1} dst=${*: -1}
set -- "${@:1:$#-2}"
mkdir -p "$dst"
for f in "$src"/*; do "$@" "$f" "$dst/${f##*/}" >/dev/null; done
EOF_SH
chmod +x "$work/many"

if [ -z "$only" ]; then
  # The floor for start-up: a static program that does nothing, linked
  # like dravel (a static PIE against musl).
  musl=/usr/lib/x86_64-linux-musl
  printf 'int main(void) { return 0; }\n' >"$work/empty.c"
  cc -O2 -fPIE -nostdinc -isystem /usr/include/x86_64-linux-musl -c -o "$work/empty.o" "$work/empty.c"
  cc -nostdlib -static-pie -o "$work/empty" "$musl/rcrt1.o" "$musl/crti.o" "$work/empty.o" "$musl/libc.a" "$musl/crtn.o"

  # The same program linked with glibc, as a static PIE, for comparison.
  glibc_dravel=build/bench-glibc/dravel
  cmake -S . -B build/bench-glibc -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_TESTS=OFF \
    -DDRAVEL_LIBC=glibc >/dev/null
  cmake --build build/bench-glibc >/dev/null
  glibc_dravel=$(realpath "$glibc_dravel")
fi

rows=()
fail=0

# median_ms K JSON...: the median of command K's times over all the files,
# in milliseconds.
median_ms() {
  local k=$1
  shift
  jq -s -r --argjson k "$k" '[.[].results[$k].times[]] | sort | (.[length / 2 | floor] * 1000)' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) printf "-"; else printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf(a < 10 ? "%.3f ms" : "%.1f ms", a) }'; }

check() {  # check SRC DST...: every copy byte-identical (a directory: file by file)
  local src=$1 dst
  shift
  for dst in "$@"; do
    if [ -d "$src" ]; then
      diff -rq "$src" "$dst" >/dev/null && continue
    elif cmp -s "$src" "$dst"; then
      continue
    fi
    echo "MISMATCH: $dst differs from $src" >&2
    fail=1
  done
}

# bench NAME SRC DSTDIR RUNS: times the three tools copying SRC into
# DSTDIR. Each entry "LABEL|COMMAND|RATIO" of `extra` runs beside them with
# the same preparation (a COMMAND ending in a path is given SRC and a
# destination of its own) and gets a row with dravel/it as RATIO. The runs
# are made in `rounds` rounds (5 unless set) that take the commands in turn,
# so that a machine that drifts (a VM, a busy host) weighs on every command
# alike. Each run writes a fresh destination (removed before it), unless
# replace=1. With settle=1 each run starts after sync, so that no run pays
# for writing back the previous run's data; with fresh=SEED, the source is
# then written anew from SEED, so that each run starts with the whole source
# not yet written back, as just after a build step made it. With via=PROG,
# every command is run through PROG (`PROG COMMAND... SRC DST`): with
# $work/many, SRC is a directory whose every file is copied into DST, a
# new directory, by one run of the command each.
#
# With replace=1 every destination first holds other bytes of SRC's size,
# mode 0755, as an earlier install left it, and each run writes over it.
# The first warm-up run gives it SRC's bytes, so every timed run writes the
# same size and the same bytes again, as when an unchanged file is
# installed again; and since the destinations started different, the cmp
# at the end shows that every command wrote. Before each run the
# destination alone is synced (`sync DST`, an fsync, which also fails and
# stops the bench if DST is missing), so that every run, whatever the
# command, starts from a destination whose data is on disk and in the page
# cache, and pays only for the write-back its own run starts; settle and
# fresh are not used.
settle=0
fresh=""
via=""
replace=0
rounds=5
warmup=3
extra=()
bench() {
  local name=$1 src=$2 dir=$3 runs=$4 round jsons=() e k start=$SECONDS
  local d="$dir/dst.dravel" c="$dir/dst.cp" i="$dir/dst.install" xs=() v=${via:+$via }
  prep() {
    if ((replace)); then
      echo "sync $1"
      return
    fi
    local cmd="rm -rf $1"
    ((settle)) && cmd+="; sync"
    [ -n "$fresh" ] && cmd+="; dd if=$fresh of=$src bs=4M status=none"
    if ((settle)) || [ -n "$fresh" ]; then echo "sh -c '$cmd'"; else echo "$cmd"; fi
  }
  local more=()
  k=0
  for e in "${extra[@]}"; do
    local cmd x="$dir/dst.extra$k"
    IFS="|" read -r _ cmd _ <<<"$e"
    more+=(--prepare "$(prep "$x")" "$v$cmd $src $x")
    xs+=("$x")
    k=$((k + 1))
  done
  if ((replace)); then
    ((warmup >= 1)) || { echo "bench: replace=1 needs a warm-up run" >&2; exit 2; }
    head -c "$(stat -c %s "$src")" /dev/urandom >"$work/other"
    for e in "$d" "$c" "$i" "${xs[@]}"; do install -m 0755 "$work/other" "$e"; done
    rm -f "$work/other"
    sync "$src" "$d" "$c" "$i" "${xs[@]}"
  fi
  for ((round = 1; round <= rounds; round++)); do
    jsons+=("$work/result.$round.json")
    hyperfine -N --style none --warmup "$warmup" --runs $((runs / rounds)) --export-json "$work/result.$round.json" \
      --prepare "$(prep "$d")" "$v$dravel $src $d" \
      --prepare "$(prep "$c")" "${v}cp $src $c" \
      --prepare "$(prep "$i")" "${v}install -m 0755 $src $i" "${more[@]}" >/dev/null 2>&1
  done
  # A rewritten source may differ from the one the first copies saw: make
  # them again from the last.
  if [ -n "$fresh" ]; then
    "$dravel" "$src" "$d" >/dev/null
    cp "$src" "$c"
    install -m 0755 "$src" "$i"
  fi
  check "$src" "$d" "$c" "$i"
  if ((replace)) || [ -n "$via" ]; then check "$src" "${xs[@]}"; fi
  local md mc mi
  md=$(median_ms 0 "${jsons[@]}") mc=$(median_ms 1 "${jsons[@]}") mi=$(median_ms 2 "${jsons[@]}")
  rows+=("| $name | $(ms "$md") | $(ms "$mc") | $(ms "$mi") | $(ratio "$md" "$mc") | $(ratio "$md" "$mi") |")
  k=3
  for e in "${extra[@]}"; do
    local label ratio_name mx
    IFS='|' read -r label _ ratio_name <<<"$e"
    mx=$(median_ms "$k" "${jsons[@]}")
    rows+=("| $label | $(ms "$mx") | | | $ratio_name $(ratio "$md" "$mx") | |")
    k=$((k + 1))
  done
  rm -rf "${xs[@]}"
  last_dsts=("$d" "$c" "$i")
  echo "$name: $((SECONDS - start)) s" >&2
}

# faults CMD...: page faults of one run of CMD as perf counts them (from
# the exec on), the median of 21 runs; each run writes a fresh destination
# (the last argument).
faults() {
  local out=${*: -1} all=()
  for _ in $(seq 21); do
    rm -f "$out"
    all+=("$(perf stat -x, -e page-faults -- "$@" 2>&1 >/dev/null | awk -F, '/page-faults/ { print $1 }')")
  done
  printf '%s\n' "${all[@]}" | sort -n | sed -n 11p
}

stripped_size() {
  local s
  s=$(mktemp)
  strip -o "$s" "$1"
  stat -c %s "$s"
  rm -f "$s"
}

blocks() { stat -c %b "$1"; }
fstype() { findmnt -n -o FSTYPE -T "$1"; }

echo "dravel: $dravel" >&2
echo "work:   $work ($(fstype "$work"))" >&2

# 6. Replacing an existing destination of the same size with the same
# bytes, as a repeated `make install` does, on the work directory's
# filesystem, beside the least work a copy can be there: writing over DST
# in place, and, for reference, cutting it to length 0 first (on ext4, a
# file cut to 0 and written again starts its write-back at close).
replace_rows() {
  # Finer rounds than elsewhere: these rows are compared with each other
  # to a tenth, and a busy host drifts within seconds.
  replace=1 rounds=20 warmup=3
  extra=("least-work copy in place (floor)|$work/least-inplace|dravel/in-place least-work"
    "least-work copy, O_TRUNC|$work/least|dravel/least-work O_TRUNC")
  [ -f "$work/small" ] || head -c 4096 /dev/urandom >"$work/small"
  bench "4 KiB, replacing the same bytes, per call" "$work/small" "$work" 400
  head -c 16M /dev/urandom >"$work/mid"
  bench "16 MiB, replacing the same bytes, same $(fstype "$work")" "$work/mid" "$work" 100
  rm -f "$work/mid" "$work"/dst.*
  extra=()
  replace=0 rounds=5 warmup=3
}

if [ -z "$only" ]; then
  # 1. Small files, where start-up is the cost.
  head -c 4096 /dev/urandom >"$work/small"
  extra=("empty static program (floor)|$work/empty|dravel/floor"
    "least-work copy (floor)|$work/least|dravel/least-work"
    "dravel linked with glibc|$glibc_dravel|dravel/glibc-build")
  bench "4 KiB, per call" "$work/small" "$work" 1000
  extra=()
  f_d=$(faults "$dravel" "$work/small" "$work/dst.f")
  f_c=$(faults cp "$work/small" "$work/dst.f")
  f_i=$(faults install -m 0755 "$work/small" "$work/dst.f")
  f_l=$(faults "$work/least" "$work/small" "$work/dst.f")
  f_e=$(faults "$work/empty" "$work/small" "$work/dst.f")
  f_g=$(faults "$glibc_dravel" "$work/small" "$work/dst.f")
  rm -f "$work/dst.f"
  rows+=("| page faults, 4 KiB run | $f_d | $f_c | $f_i | $(ratio "$f_d" "$f_c") | $(ratio "$f_d" "$f_i") |")
  rows+=("| page faults: least-work copy, empty program, glibc build | $f_l, $f_e, $f_g | | | dravel - least-work $((f_d - f_l)) | |")
  rows+=("| stripped size | $(stripped_size "$dravel") B | | | glibc build $(stripped_size "$glibc_dravel") B | |")

  # 2. A large file on the same filesystem. From here on every run starts
  # with no dirty data of an earlier run left to write back.
  settle=1
  head -c 256M /dev/urandom >"$work/big"
  bench "256 MiB, same $(fstype "$work")" "$work/big" "$work" 20
  # The same, with the source just written.
  cp "$work/big" "$shm/seed"
  fresh=$shm/seed
  bench "256 MiB just written, same $(fstype "$work")" "$work/big" "$work" 20
  fresh=""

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
    # A clone must first write back what is not yet on disk.
    fresh=$shm/seed
    bench "256 MiB just written, XFS with reflink" "$xfs_mount/big" "$xfs_mount" 20
    fresh=""
    rm -f "$xfs_mount"/dst.*
    umount "$xfs_mount"
    rmdir "$xfs_mount"
    xfs_mount=""
  else
    echo "XFS case skipped: cannot make and mount an XFS image here" >&2
    [ -n "$xfs_mount" ] && rmdir "$xfs_mount"
    xfs_mount=""
    rows+=("| 256 MiB, XFS with reflink | skipped | | | | |")
    rows+=("| 256 MiB just written, XFS with reflink | skipped | | | | |")
  fi
  rm -f "$work/xfs.img" "$work/big"

  # 5. A mostly empty sparse file: 2 GiB long, 1 MiB of data in 4 pieces.
  truncate -s 2G "$work/sparse"
  for off in 0 600 1300 2047; do
    head -c 256K /dev/urandom | dd of="$work/sparse" bs=1M seek="$off" conv=notrunc status=none
  done
  bench "2 GiB sparse, 1 MiB data" "$work/sparse" "$work" 20
  rows+=("| allocated blocks, sparse copy (source $(blocks "$work/sparse")) | $(blocks "${last_dsts[0]}") | $(blocks "${last_dsts[1]}") | $(blocks "${last_dsts[2]}") | | |")
fi
# mount_image NAME OPTIONS MKFS...: a fresh 1 GiB image $work/NAME.img,
# made by MKFS and loop-mounted with OPTIONS at $work/NAME; false when any
# step fails.
mount_image() {
  local name=$1 opts=$2
  shift 2
  truncate -s 1G "$work/$name.img" && "$@" "$work/$name.img" >/dev/null 2>&1 &&
    mkdir -p "$work/$name" && mount -o "loop,$opts" "$work/$name.img" "$work/$name" 2>/dev/null &&
    disk_mounts+=("$work/$name")
}

# used_kib DIR: the space DIR's filesystem has in use once all is on disk,
# in KiB, as statvfs(3) tells it.
used_kib() {
  sync
  stat -f -c '%b %f %S' "$1" | awk '{ printf "%d", ($1 - $2) * $3 / 1024 }'
}

# space SRC DIR COMMAND...: the space the copy of SRC into DIR by COMMAND
# adds to DIR's filesystem, its metadata included, into `got`; the median of
# 3 copies, each into a new file.
got=""
space() {
  local src=$1 dir=$2 all=() k before
  shift 2
  for k in 1 2 3; do
    before=$(used_kib "$dir")
    "$@" "$src" "$dir/space.$k" >/dev/null
    all+=($(($(used_kib "$dir") - before)))
    check "$src" "$dir/space.$k"
  done
  rm -f "$dir"/space.*
  got=$(printf '%s\n' "${all[@]}" | sort -n | sed -n 2p)
}

# sectors SRCDIR DIR COMMAND...: the sectors DIR's loop device writes while
# COMMAND copies every file of SRCDIR into a new directory under DIR, with
# no sync between the copies (field 7 of its /sys/block stat), into `got`;
# the median of 3 runs, each after sync.
sectors() {
  local src=$1 dir=$2 dev all=() k before
  shift 2
  dev=$(basename "$(findmnt -n -o SOURCE -T "$dir")")
  for k in 1 2 3; do
    rm -rf "$dir/sectors"
    sync
    before=$(awk '{ print $7 }' "/sys/block/$dev/stat")
    "$work/many" "$@" "$src" "$dir/sectors"
    all+=($(($(awk '{ print $7 }' "/sys/block/$dev/stat") - before)))
    check "$src" "$dir/sectors"
  done
  rm -rf "$dir/sectors"
  got=$(printf '%s\n' "${all[@]}" | sort -n | sed -n 2p)
}

# disk_row NAME FIGURE...: a row of what dravel, cp, install and (when
# BENCH_OLD is set) the old build leave on disk.
disk_row() {
  local name=$1 d=$2 c=$3 i=$4
  rows+=("| $name | $d | $c | $i | $(ratio "$d" "$c") | $(ratio "$d" "$i") |")
  if [ -n "$old" ]; then rows+=("| old build (BENCH_OLD) | $5 | | | dravel/old build $(ratio "$d" "$5") | |"); fi
}

# 7. What reaches the disk, on filesystems where a copy's way of writing
# changes it: a compressing Btrfs, which never compresses blocks reserved
# ahead of the bytes, and XFS, which writes a file back when it is closed
# after a cut.
disk_rows() {
  if [ "$(id -u)" != 0 ]; then
    echo "disk rows skipped: making and mounting loop images needs root" >&2
    rows+=("| compressing Btrfs, XFS write-back at close | skipped (not root) | | | | |")
    return
  fi
  local tools=("$dravel" cp "install -m 0755") t figures=()
  [ -n "$old" ] && tools+=("$old")
  extra=()
  [ -n "$old" ] && extra=("old build (BENCH_OLD)|$old|dravel/old build")
  settle=1

  # Text compresses well: the numbers 1 to 6000000, 45 MB (44.7 MiB).
  seq 6000000 >"$shm/seq"
  if mount_image btrfs-zstd compress=zstd mkfs.btrfs -f; then
    for t in "${tools[@]}"; do
      # shellcheck disable=SC2086  # "install -m 0755" is three words
      space "$shm/seq" "$work/btrfs-zstd" $t
      figures+=("$got KiB")
    done
    disk_row "disk space, 45 MB of text, tmpfs to Btrfs compress=zstd" "${figures[@]}"
    bench "45 MB of text, tmpfs to Btrfs compress=zstd" "$shm/seq" "$work/btrfs-zstd" 20
  else
    echo "Btrfs rows skipped: cannot make and mount a Btrfs image here" >&2
    rows+=("| 45 MB of text, tmpfs to Btrfs compress=zstd | skipped | | | | |")
  fi
  unmount_images
  rm -rf "$shm/seq" "$work"/btrfs-zstd*

  # 100 new files of 512 KiB, as an install of a tree makes them.
  mkdir "$shm/many"
  for k in $(seq 100); do head -c 512K /dev/urandom >"$shm/many/$k"; done
  figures=()
  if mount_image xfs-wb defaults mkfs.xfs -f; then
    for t in "${tools[@]}"; do
      # shellcheck disable=SC2086  # "install -m 0755" is three words
      sectors "$shm/many" "$work/xfs-wb" $t
      figures+=("$got")
    done
    disk_row "sectors written, 100 new 512 KiB files, tmpfs to XFS" "${figures[@]}"
    via=$work/many
    bench "100 new 512 KiB files, tmpfs to XFS" "$shm/many" "$work/xfs-wb" 20
    via=""
  else
    echo "XFS write-back rows skipped: cannot make and mount an XFS image here" >&2
    rows+=("| 100 new 512 KiB files, tmpfs to XFS | skipped | | | | |")
  fi
  unmount_images
  rm -rf "$shm/many" "$work"/xfs-wb*
  settle=0 extra=()
}
if [ "$only" != replace ]; then disk_rows; fi
if [ "$only" != disk ]; then replace_rows; fi

echo
echo "| case | dravel | cp | install -m 0755 | dravel/cp | dravel/install |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "$(nproc) cores, $(uname -r), $(cp --version | head -n 1), hyperfine medians"
exit "$fail"
