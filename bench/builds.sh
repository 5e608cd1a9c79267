#!/usr/bin/env bash
# What each way of getting dravel costs at start-up, beside cp and install:
# a 4 KiB copy to a new file, by each of the CMake build (static, musl),
# main.cpp built alone with the README's command (dynamic, glibc) and with
# -static, and clang++'s dynamic build without --as-needed. Prints a
# Markdown table: system calls after execve (exit_group included), page
# faults, the time of 300 calls (hyperfine's mean, times 300) and the
# stripped size.
#
#   bench/builds.sh [DRAVEL] [WORKDIR]
#
# DRAVEL, the CMake build measured, defaults to build/release/dravel (built
# when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in hyperfine strace perf; do
  command -v "$tool" >/dev/null || {
    echo "bench/builds.sh: needs $tool (hyperfine, strace, linux-perf)" >&2
    exit 2
  }
done
dravel=${1:-build/release/dravel}
if [ ! -x "$dravel" ]; then cmake --workflow --preset release >/dev/null; fi
work=${2:-$(mktemp -d /var/tmp/dravel-builds.XXXXXX)}
mkdir -p "$work"
src=hack/dravel/main.cpp
cp "$dravel" "$work/cmake"
g++ -std=c++20 -O2 -Wl,--as-needed -o "$work/oneline" "$src"
g++ -std=c++20 -O2 -static -o "$work/oneline-static" "$src"
clang++ -std=c++20 -O2 -o "$work/oneline-clang" "$src"
head -c 4096 /dev/urandom >"$work/small"

row() {  # row NAME SIZE COMMAND...
  local name=$1 size=$2 calls faults mean
  shift 2
  rm -f "$work/dst"
  strace -f -o "$work/trace" "$@" "$work/small" "$work/dst" >/dev/null
  calls=$(grep -v -e 'execve(' -e '+++' "$work/trace" | grep -c .)
  rm -f "$work/dst"
  faults=$(perf stat -x, -e page-faults "$@" "$work/small" "$work/dst" 2>&1 >/dev/null |
    awk -F, '/page-faults/ { print $1 }')
  mean=$(hyperfine -N -w 20 -r 300 --export-json "$work/time.json" \
    --prepare "rm -f $work/dst" "$* $work/small $work/dst" >/dev/null &&
    jq '.results[0].mean' "$work/time.json")
  printf '| %s | %s | %s | %s ms | %s |\n' "$name" "$calls" "$faults" \
    "$(awk -v m="$mean" 'BEGIN { printf "%.0f", m * 300 * 1000 }')" "$size"
}
stripped() { strip -o "$work/stripped" "$1" && stat -c %s "$work/stripped"; }

echo '| build | system calls | page faults | 300 calls | stripped size |'
echo '|---|---|---|---|---|'
row "CMake build (static, musl)" "$(stripped "$work/cmake") B" "$work/cmake"
row "main.cpp alone, README's command (dynamic)" "$(stripped "$work/oneline") B" "$work/oneline"
row "main.cpp alone, -static (glibc)" "$(stripped "$work/oneline-static") B" "$work/oneline-static"
row "main.cpp alone, clang++ without --as-needed" "$(stripped "$work/oneline-clang") B" \
  "$work/oneline-clang"
row "cp" "" cp
row "install -m 0755" "" install -m 0755
rm -rf "$work"
