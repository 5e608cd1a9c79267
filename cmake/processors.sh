# shellcheck shell=bash disable=SC2034  # what it sets, its callers read
# Sourced by the scripts that build, test or check for several processors:
# reads cmake/processors.txt, the one table of them (see its columns).
#
#   processors         every row's Debian name, in the table's order
#   processor ARCH     sets triplet kernel musl musl_from compiler qemu
#                      qemu_cpu rpm_arch cflags abi machine from ARCH's row
#                      ("-" read as empty); fails naming the choices where
#                      the table has no such row
#   emulator PROGRAM [--emulated]
#                      after `processor`: sets runner to nothing where this
#                      machine runs PROGRAM, a static program of that
#                      processor, itself (its own processor, or 32-bit x86
#                      on most x86-64 kernels), else (or with --emulated) to
#                      the path of qemu-user for it, with QEMU_CPU exported
#                      where the table names one (and unset where not)
#   runs PROGRAM       after `processor`: whether PROGRAM, a dravel of that
#                      processor, runs here (under its emulator where need
#                      be): without arguments it prints its usage and exits
#                      1; where not, says what it did instead
processors_table=$(dirname "${BASH_SOURCE[0]}")/processors.txt
mapfile -t processors < <(awk '/^[a-z0-9]/ { print $1 }' "$processors_table")

processor() {
  local row
  row=$(awk -v arch="$1" '$1 == arch' "$processors_table")
  if [[ -z $row ]]; then
    printf 'unknown processor %s: choose one of %s, or add its row to cmake/processors.txt\n' \
      "$1" "${processors[*]}" >&2
    return 1
  fi
  read -r _ triplet kernel musl musl_from compiler qemu qemu_cpu rpm_arch cflags abi machine <<<"$row"
  [[ $qemu_cpu != - ]] || qemu_cpu=""
  [[ $cflags != - ]] || cflags=""
  [[ $abi != - ]] || abi=""
}

emulator() {
  local status=0 binfmt=/proc/sys/fs/binfmt_misc/qemu-$qemu
  runner=""
  # A qemu registered with binfmt_misc would run it, not this machine.
  if [[ ${2-} != --emulated ]] && ! grep -qsx enabled "$binfmt"; then
    "$1" </dev/null >/dev/null 2>&1 || status=$?
    # 126: the kernel refused the program (ENOEXEC); 127: not found.
    ((status == 126 || status == 127)) || return 0
  fi
  runner=$(command -v "qemu-$qemu-static") || {
    printf 'no qemu-%s-static to run %s (qemu-user-static)\n' "$qemu" "$1" >&2
    return 1
  }
  if [[ -n $qemu_cpu ]]; then export QEMU_CPU=$qemu_cpu; else unset QEMU_CPU; fi
}

runs() {
  local status=0 out
  emulator "$1" || return 1
  # shellcheck disable=SC2086  # no runner: nothing in its place
  out=$($runner "$1") || status=$?
  [[ $status == 1 && $out == *"Usage: dravel src dst"* ]] && return 0
  printf '%s without arguments: status %s, output: %s\n' "$1" "$status" "$out" >&2
  return 1
}
