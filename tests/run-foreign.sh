#!/usr/bin/env bash
# run-foreign.sh [--emulated] ARCH TESTS: runs the test suite built in TESTS
# (a build of this machine's, such as build/dev) against dravel cross-built
# for ARCH, under qemu-user, or natively where this kernel runs ARCH's
# programs itself (32-bit x86), or under qemu anyway with --emulated. Only
# the program differs between processors, so the tests are built once; what
# depends on the processor is made here: dravel and the assertion probe
# (build/release-ARCH, the tree the release of ARCH is made in), and the
# processor's own glibc error texts; its row of cmake/processors.txt says
# how. Then the checks of the built program,
# static, hardened and aborting on a failed bounds check.
#
# Needs the cross compiler of ARCH, its musl, and qemu-user-static.
set -euo pipefail
cd "$(dirname "$0")/.."

emulated=0
if [[ ${1-} == --emulated ]]; then
  emulated=1
  shift
fi
(($# == 2)) || {
  echo "usage: tests/run-foreign.sh [--emulated] ARCH TESTS" >&2
  exit 2
}
arch=$1
tests=$2
# shellcheck source=cmake/processors.sh
source cmake/processors.sh
processor "$arch"
build=$PWD/build/release-$arch

cmake --preset release -B "$build" -DDRAVEL_ARCH="$arch" -DDRAVEL_ASSERT_PROBE=ON >/dev/null
cmake --build "$build"
oracle=$build/errno-oracle
"$triplet-g++" -static -O1 -o "$oracle" tests/errno_oracle.cpp

# A processor this kernel runs itself is run natively: a program run
# natively makes its own system calls, under its processor's names
# (ftruncate64 on 32-bit x86); under qemu, strace sees qemu's 64-bit
# calls. The tests hold both ways; --emulated checks the second where the
# first is possible.
if ((emulated)); then emulator "$oracle" --emulated; else emulator "$oracle"; fi
printf 'run-foreign: %s: %s\n' "$arch" "${runner:-natively}"

DRAVEL_TEST_PROGRAM=$build/dravel DRAVEL_TEST_RUNNER=$runner DRAVEL_TEST_ERRNO_ORACLE=$oracle \
  ctest --test-dir "$tests" --output-on-failure --no-tests=error -j 2

tests/check-static.sh "$build/dravel" "$build/assert_probe" "$kernel" "$triplet-objdump" \
  "$triplet-g++"
# shellcheck disable=SC2086  # no runner: nothing in its place
tests/check-assert.sh "$build/assert_probe" $runner
