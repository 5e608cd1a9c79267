#!/usr/bin/env bash
# Times dravel against cp and install -m 0755 on the same files, side by
# side in one run, and prints a Markdown table of medians and ratios.
#
#   bench/run.sh [DRAVEL] [WORKDIR]
#   BENCH_ONLY=replace|disk|cross bench/run.sh [DRAVEL] [WORKDIR]
#
# DRAVEL defaults to build/release/dravel (built when missing); WORKDIR, on
# the filesystem to measure, defaults to a fresh directory under /var/tmp.
# Most timed runs write a fresh destination; the replace rows write over
# one that exists, as a repeated install does. Every copy is compared with
# cmp. The XFS case, the disk rows, the shape table and the rows across
# filesystems need root (loop mounts) and are skipped without it, saying
# so. For the small copy it also builds, beside dravel, the same program
# linked with glibc (build/bench-glibc) and floors: an empty static
# program and the least work a copy can be. BENCH_ONLY=replace runs
# only the replace rows (under two minutes), to measure a new build
# quickly; BENCH_ONLY=disk only the rows that count what reaches the disk
# (space on a compressing Btrfs, sectors XFS writes while files are
# copied, and the second table: what one copy of each shape of file costs
# the disk); BENCH_ONLY=cross only the large copies from tmpfs onto
# loop-mounted ext4, XFS and Btrfs, in BENCH_PAIRS interleaved rounds
# (15 unless set). BENCH_OLD=PATH, another build of dravel (an earlier
# commit's), is measured beside the others in the disk rows, the second
# table and the rows across filesystems. On a host busy with other
# work, `nice -n -15 bench/run.sh` keeps the ratios steadier.
set -euo pipefail
cd "$(dirname "$0")/.."

only=${BENCH_ONLY:-}
case $only in
  "" | replace | disk | cross) ;;
  *)
    echo "bench/run.sh: BENCH_ONLY must be empty, 'replace', 'disk' or 'cross', not '$only'" >&2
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

# paired K JSON...: where every round ran each command once, the median of
# the rounds' ratios of dravel's time to command K's, and in how many of
# them dravel took less: " (per round R, less in N of M)"; else nothing.
paired() {
  local k=$1
  shift
  jq -s -r --argjson k "$k" 'if all(.[]; .results[0].times | length == 1) then
      [.[] | .results[0].times[0] / .results[$k].times[0]] | sort |
      "\(.[length / 2 | floor]) \(map(select(. < 1)) | length) \(length)"
    else empty end' "$@" | awk '{ printf " (per round %.2f, less in %d of %d)", $1, $2, $3 }'
}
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
#
# With before=FILE (and replace=0), each run's destination is first made
# anew holding FILE's bytes, mode 0755, as an earlier install left it, and
# the run writes over it; with settle=1 that happens before the sync.
#
# Commands of `extra` are floors that need not copy every byte (the empty
# program copies none): they are compared with SRC only with replace=1, via
# set, or check_extra=1, for commands that copy.
settle=0
fresh=""
before=""
check_extra=0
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
    [ -n "$before" ] && cmd+="; install -m 0755 $before $1"
    ((settle)) && cmd+="; sync"
    [ -n "$fresh" ] && cmd+="; dd if=$fresh of=$src bs=4M status=none"
    if ((settle)) || [ -n "$fresh" ] || [ -n "$before" ]; then echo "sh -c '$cmd'"; else echo "$cmd"; fi
  }
  local preps=("$(prep "$d")" "$(prep "$c")" "$(prep "$i")")
  local cmds=("$v$dravel $src $d" "${v}cp $src $c" "${v}install -m 0755 $src $i")
  k=0
  for e in "${extra[@]}"; do
    local cmd x="$dir/dst.extra$k"
    IFS="|" read -r _ cmd _ <<<"$e"
    preps+=("$(prep "$x")")
    cmds+=("$v$cmd $src $x")
    xs+=("$x")
    k=$((k + 1))
  done
  local order
  order=$(printf '%s\n' "${cmds[@]}" | jq -R . | jq -s -c .)
  if ((replace)); then
    ((warmup >= 1)) || { echo "bench: replace=1 needs a warm-up run" >&2; exit 2; }
    head -c "$(stat -c %s "$src")" /dev/urandom >"$work/other"
    for e in "$d" "$c" "$i" "${xs[@]}"; do install -m 0755 "$work/other" "$e"; done
    rm -f "$work/other"
    sync "$src" "$d" "$c" "$i" "${xs[@]}"
  fi
  for ((round = 1; round <= rounds; round++)); do
    # Each round starts one command further on, so that none always runs
    # right after the same one (and its write-back); the results are then
    # put back in the order of `cmds`.
    local args=() n=${#cmds[@]} j r=$work/result.$round.json
    for ((j = 0; j < n; j++)); do
      k=$(((j + round - 1) % n))
      args+=(--prepare "${preps[k]}" "${cmds[k]}")
    done
    jsons+=("$r")
    hyperfine -N --style none --warmup "$warmup" --runs $((runs / rounds)) --export-json "$r" "${args[@]}" >/dev/null 2>&1
    jq --argjson order "$order" \
      '.results |= sort_by(.command as $c | $order | to_entries[] | select(.value == $c) | .key)' "$r" >"$r.sorted"
    mv "$r.sorted" "$r"
  done
  # A rewritten source may differ from the one the first copies saw: make
  # them again from the last.
  if [ -n "$fresh" ]; then
    "$dravel" "$src" "$d" >/dev/null
    cp "$src" "$c"
    install -m 0755 "$src" "$i"
  fi
  check "$src" "$d" "$c" "$i"
  if ((replace)) || [ -n "$via" ] || ((check_extra)); then check "$src" "${xs[@]}"; fi
  local md mc mi
  md=$(median_ms 0 "${jsons[@]}") mc=$(median_ms 1 "${jsons[@]}") mi=$(median_ms 2 "${jsons[@]}")
  rows+=("| $name | $(ms "$md") | $(ms "$mc") | $(ms "$mi") | $(ratio "$md" "$mc")$(paired 1 "${jsons[@]}") | $(ratio "$md" "$mi") |")
  k=3
  for e in "${extra[@]}"; do
    local label ratio_name mx
    IFS='|' read -r label _ ratio_name <<<"$e"
    mx=$(median_ms "$k" "${jsons[@]}")
    rows+=("| $label | $(ms "$mx") | | | $ratio_name $(ratio "$md" "$mx")$(paired "$k" "${jsons[@]}") | |")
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
# mount_image NAME OPTIONS MKFS...: a fresh image $work/NAME.img of
# image_size bytes (1 GiB unless set), made by MKFS and loop-mounted with
# OPTIONS at $work/NAME; false when any step fails.
image_size=1G
mount_image() {
  local name=$1 opts=$2
  shift 2
  truncate -s "$image_size" "$work/$name.img" && "$@" "$work/$name.img" >/dev/null 2>&1 &&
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
  settle=1 check_extra=1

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
  settle=0 check_extra=0 extra=()
}

# 8. What one copy costs the disk, for each shape of source and old
# destination, beside cp's: a second table. The source is 8 MB of text
# (8000000 bytes, not a whole number of blocks) on tmpfs, or the same on
# the filesystem itself, where the copy is a clone. Every old destination
# holds other bytes (random ones), mode 0755, as an earlier install left
# it. Each figure is the median of 3 copies:
#   space    used space of a 1 GiB Btrfs mounted compress=zstd once the copy
#            is on disk (syncfs, then statvfs), less the same before the old
#            destination was made: what the file costs once the copy is done;
#   run      sectors a 1 GiB XFS's loop device writes (field 7 of its
#            /sys/block stat) from the start of the copy (after a syncfs)
#            until the command returns: the write-back the copy starts;
#   synced   the same until a syncfs after it returns: all it writes.
shape_rows=()
# shape_cost DIR SRC BEFORE RESERVE COMMAND...: copies SRC with COMMAND
# over DIR/shape, which first holds BEFORE (missing when empty; RESERVE
# bytes reserved past its end, fallocate -n, when set), 3 times; the
# medians into `space`, `run` and `synced`.
space="" run="" synced=""
shape_cost() {
  local dir=$1 src=$2 prior=$3 reserve=$4 counts k base s0 s1 sp=() r=() y=()
  shift 4
  counts=/sys/block/$(basename "$(findmnt -n -o SOURCE -T "$dir")")/stat
  used_now() { stat -f -c '%b %f %S' "$1" | awk '{ printf "%d", ($1 - $2) * $3 / 1024 }'; }
  for k in 1 2 3; do
    rm -f "$dir/shape"
    sync -f "$dir"
    base=$(used_now "$dir")
    if [ -n "$prior" ]; then install -m 0755 "$prior" "$dir/shape"; fi
    if [ -n "$reserve" ]; then fallocate -n -o "$(stat -c %s "$dir/shape")" -l "$reserve" "$dir/shape"; fi
    sync -f "$dir"
    s0=$(awk '{ print $7 }' "$counts")
    "$@" "$src" "$dir/shape" >/dev/null
    s1=$(awk '{ print $7 }' "$counts")
    sync -f "$dir"
    r+=($((s1 - s0)))
    y+=($(($(awk '{ print $7 }' "$counts") - s0)))
    sp+=($(($(used_now "$dir") - base)))
    check "$src" "$dir/shape"
  done
  rm -f "$dir/shape"
  sync -f "$dir"
  mid() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
  space=$(mid "${sp[@]}") run=$(mid "${r[@]}") synced=$(mid "${y[@]}")
}
shapes() {
  if [ "$(id -u)" != 0 ]; then
    echo "shape table skipped: making and mounting loop images needs root" >&2
    return
  fi
  local d=$shm/shapes tools=("$dravel" cp "install -m 0755") t shape label src prior reserve
  local btrfs=$work/shapes-btrfs xfs=$work/shapes-xfs line_s line_r line_y
  [ -n "$old" ] && tools+=("$old")
  mkdir "$d"
  seq 1200000 >"$d/text"
  truncate -s 8000000 "$d/text"
  # Sparse: text at 0, 3 MiB and from 7 MiB to its end; ending in a hole:
  # text in its first 2 MiB alone.
  truncate -s 8000000 "$d/sparse" "$d/hole"
  for k in 0 3 7; do dd if="$d/text" of="$d/sparse" bs=1M skip="$k" seek="$k" count=1 conv=notrunc status=none; done
  dd if="$d/text" of="$d/hole" bs=1M count=2 conv=notrunc status=none
  head -c 4000000 /dev/urandom >"$d/shorter"
  head -c 8000000 /dev/urandom >"$d/same"
  head -c 16000000 /dev/urandom >"$d/longer"
  if ! mount_image shapes-btrfs compress=zstd mkfs.btrfs -f || ! mount_image shapes-xfs defaults mkfs.xfs -f -m reflink=1; then
    echo "shape table skipped: cannot make and mount a Btrfs and an XFS image here" >&2
    unmount_images
    rm -rf "$d" "$work"/shapes-*
    return
  fi
  cp "$d/text" "$btrfs/text"
  cp "$d/text" "$xfs/text"
  local shapes=("new DST|$d/text||"
    "over a shorter DST (4000000 B)|$d/text|$d/shorter|"
    "over a DST as long|$d/text|$d/same|"
    "over a longer DST (16000000 B)|$d/text|$d/longer|"
    "over a DST as long, 8 MiB reserved past its end (fallocate -n)|$d/text|$d/same|8M"
    "sparse (text at 0, 3 and 7 MiB to its end), new DST|$d/sparse||"
    "the same sparse SRC, over a DST as long|$d/sparse|$d/same|"
    "ending in a hole (text in its first 2 MiB), new DST|$d/hole||"
    "clone (SRC on the same filesystem), over a longer DST|@text|$d/longer|")
  for shape in "${shapes[@]}"; do
    IFS='|' read -r label src prior reserve <<<"$shape"
    line_s="| $label |" line_r="| $label |" line_y="| $label |"
    for t in "${tools[@]}"; do
      # shellcheck disable=SC2086  # "install -m 0755" is three words
      shape_cost "$btrfs" "${src/#@/$btrfs/}" "$prior" "$reserve" $t
      line_s+=" $space KiB |"
      # shellcheck disable=SC2086
      shape_cost "$xfs" "${src/#@/$xfs/}" "$prior" "$reserve" $t
      line_r+=" $run |" line_y+=" $synced |"
    done
    shape_rows+=("S$line_s" "R$line_r" "Y$line_y")
  done
  unmount_images
  rm -rf "$d" "$work"/shapes-*
}

# 9. Large copies across filesystems: 256 MiB from tmpfs onto loop-mounted
# ext4, XFS and Btrfs (2 GiB images), into a new DST and over an old
# shorter one (100 KiB), and onto Btrfs mounted compress=zstd (random
# bytes: it tries and stores them as they are) into a new DST. Beside cp,
# cp then chmod 755 (the two commands dravel stands for, run by a small
# sh script) and the old build. One run of each command per round, in
# BENCH_PAIRS rounds, each run after sync; then the new DST again back to
# back, with no sync, as a build copies one file after another: each run
# pays for whatever write-back of the runs before it is going on.
cross_rows() {
  local pairs=${BENCH_PAIRS:-15} fs name opts mkfs
  if [ "$(id -u)" != 0 ]; then
    echo "rows across filesystems skipped: making and mounting loop images needs root" >&2
    rows+=("| 256 MiB, tmpfs to loop-mounted ext4, XFS, Btrfs | skipped (not root) | | | | |")
    return
  fi
  cat >"$work/cp-chmod" <<'EOF_SH'
#!/bin/sh
cp "$1" "$2" && exec chmod 755 "$2"
EOF_SH
  chmod +x "$work/cp-chmod"
  head -c 102400 /dev/urandom >"$shm/shorter"
  [ -f "$shm/big" ] || head -c 256M /dev/urandom >"$shm/big"
  extra=("cp then chmod 755|$work/cp-chmod|dravel/cp+chmod")
  [ -n "$old" ] && extra+=("old build (BENCH_OLD)|$old|dravel/old build")
  settle=1 check_extra=1 rounds=$pairs warmup=0 image_size=2G
  for fs in "ext4|ext4|defaults|mkfs.ext4 -q -F" "XFS|xfs|defaults|mkfs.xfs -q -f" \
    "Btrfs|btrfs|defaults|mkfs.btrfs -q -f" "Btrfs compress=zstd|btrfs-zstd|compress=zstd|mkfs.btrfs -q -f"; do
    IFS='|' read -r fs name opts mkfs <<<"$fs"
    # shellcheck disable=SC2086  # MKFS is a command and its options
    if ! mount_image "cross-$name" "$opts" $mkfs; then
      echo "rows onto $fs skipped: cannot make and mount an image here" >&2
      rows+=("| 256 MiB, tmpfs to $fs | skipped | | | | |")
      unmount_images
      continue
    fi
    bench "256 MiB, tmpfs to $fs, new DST" "$shm/big" "$work/cross-$name" "$pairs"
    if [ "$name" != btrfs-zstd ]; then
      before=$shm/shorter
      bench "256 MiB, tmpfs to $fs, over a shorter DST (100 KiB)" "$shm/big" "$work/cross-$name" "$pairs"
      before=""
      settle=0
      bench "256 MiB, tmpfs to $fs, new DST, back to back" "$shm/big" "$work/cross-$name" "$pairs"
      settle=1
    fi
    rm -f "$work/cross-$name"/dst.*
    unmount_images
    rm -rf "$work/cross-$name" "$work/cross-$name.img"
  done
  rm -f "$shm/shorter" "$shm/big" "$work/cp-chmod"
  settle=0 check_extra=0 rounds=5 warmup=3 image_size=1G extra=()
}
if [ "$only" != replace ] && [ "$only" != cross ]; then
  disk_rows
  shapes
fi
if [ -z "$only" ] || [ "$only" = cross ]; then cross_rows; fi
if [ -z "$only" ] || [ "$only" = replace ]; then replace_rows; fi

echo
echo "| case | dravel | cp | install -m 0755 | dravel/cp | dravel/install |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
if ((${#shape_rows[@]})); then
  # shape_table KIND TITLE: the second table's rows of one measure.
  shape_table() {
    local header="| $2 | dravel | cp | install -m 0755 |" rule="|---|---|---|---|"
    [ -n "$old" ] && header+=" old build |" rule+="---|"
    echo
    echo "$header"
    echo "$rule"
    printf '%s\n' "${shape_rows[@]}" | sed -n "s/^$1//p"
  }
  shape_table S "8 MB of text: used space on Btrfs compress=zstd"
  shape_table R "8 MB of text: sectors XFS writes until the copy returns"
  shape_table Y "8 MB of text: sectors XFS writes until a sync after it returns"
fi
echo
echo "$(nproc) cores, $(uname -r), $(cp --version | head -n 1), hyperfine medians"
exit "$fail"
