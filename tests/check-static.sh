#!/bin/sh
# dravel ships as one executable that needs no shared library: it must be a
# static PIE with no program interpreter and no needed library, keep its
# hardening, and carry no compiled part of the C++ library.
#
#   check-static.sh [--static|--dynamic] BINARY PROBE PROCESSOR [OBJDUMP [CXX]]
#
# With --dynamic, the program is a distribution's build (DRAVEL_STATIC=OFF)
# and must be a dynamic PIE that needs the C library alone, with the same
# hardening otherwise.
#
# BINARY is the unstripped build output; PROBE a program built exactly like
# it (the library-assertion probe), which has a stack frame larger than the
# guard page below the stack; PROCESSOR the target's (uname -m:
# x86_64, i686, aarch64, armv5tel, armv7l, mips64, ppc64le, riscv64,
# s390x). readelf reads any
# architecture; OBJDUMP must be the target's (aarch64-linux-gnu-objdump for
# arm64). CXX is the target's compiler: the C++ library archives it would
# link (libstdc++.a, libsupc++.a) are what the program must take nothing of.
set -eu
linking=static
case ${1-} in
  --static) shift ;;
  --dynamic) linking=dynamic; shift ;;
esac
bin=$1
probe=$2
processor=$3
objdump=${4:-objdump}
cxx=${5-}
archives=""
if [ -n "$cxx" ]; then
  for archive in libstdc++.a libsupc++.a; do
    path=$("$cxx" -print-file-name="$archive")
    case $path in /*) archives="$archives $path" ;; esac
  done
fi

if [ $linking = static ]; then
  file -b "$bin" | grep -q 'static-pie linked' || { echo "not a static PIE: $(file -b "$bin")"; exit 1; }
  if readelf -lW "$bin" | grep -q 'INTERP'; then echo "has a program interpreter"; exit 1; fi
  if readelf -dW "$bin" | grep -q 'NEEDED'; then echo "needs a shared library"; exit 1; fi
  kind="static PIE, no interpreter, no shared library"
else
  file -b "$bin" | grep -q 'pie executable.*dynamically linked' ||
    { echo "not a dynamic PIE: $(file -b "$bin")"; exit 1; }
  needed=$(readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  # The C library, and on 32-bit processors the compiler's own runtime
  # (its 64-bit division), which every system has beside it.
  [ "$(echo "$needed" | grep -Ecv '^(libc\.so|libgcc_s\.so)')" -eq 0 ] ||
    { echo "needs more than the C library: $(echo "$needed" | tr '\n' ' ')"; exit 1; }
  kind="dynamic PIE, needing $(echo "$needed" | tr '\n' ' ')alone"
fi
readelf -lW "$bin" | grep 'GNU_STACK' | grep -q 'RW ' || { echo "stack is executable"; exit 1; }
# MIPS has no RELRO for a static PIE: its GOT, the one table relocated at
# start-up, stays writable in binutils' MIPS layout (only constructor
# tables would go read-only, and dravel has none); .dynamic is in the
# read-only mapping there already.
relro="RELRO"
case $processor in
  mips*) relro="no RELRO (MIPS keeps its GOT writable)" ;;
  *) readelf -lW "$bin" | grep -q 'GNU_RELRO' || { echo "no RELRO"; exit 1; } ;;
esac
readelf -dW "$bin" | grep -q 'BIND_NOW\|FLAGS.*NOW' || { echo "no BIND_NOW"; exit 1; }

# Stack protector: the program's own functions (main and those of its
# anonymous namespace) check their canary. The C library's checker is
# linked whatever the flags, so its presence alone proves nothing.
"$objdump" -d --no-show-raw-insn "$bin" | awk '
  /^[0-9a-f]+ <.*>:$/ { own = ($2 ~ /^<(main|_ZN12_GLOBAL__N_1)/) }
  own && /<__stack_chk_fail(@plt)?>/ { found = 1 }
  END { exit !found }' || { echo "no stack protector in the program's functions"; exit 1; }

# The instructions of one function, as objdump shows them.
function_of() {
  "$objdump" -d --no-show-raw-insn "$1" | awk -v name="<$2>:" '
    /^[0-9a-f]+ <.*>:$/ { inside = ($2 == name); next }
    inside && NF'
}

# Stack-clash protection: a frame larger than the guard page is entered a
# page at a time, touching each, so that it cannot jump over the guard into
# another mapping. dravel itself has no frame that large (its buffer is
# static), so the probe, compiled with the same flags, shows what they do.
# What the touch looks like per processor. GCC 12 makes none for RISC-V
# (the flag is accepted and does nothing there until GCC 14).
probes="stack probes"
case $processor in
  x86_64) touch='orq +[$]0x0,\(%rsp\)' ;;
  i?86) touch='orl +[$]0x0,\(%esp\)' ;;
  aarch64) touch='str[[:space:]]+xzr, \[sp' ;;
  armv5*|armv7*|arm) touch='str(\.w)?[[:space:]]+r0, \[ip' ;;
  mips64) touch='sd[[:space:]]+zero,0\(v1\)' ;;
  ppc64le) touch='stdu[[:space:]]+r0,-4096\(r1\)' ;;
  riscv64) touch='' probes="no stack probes (GCC 12 makes none for RISC-V)" ;;
  s390x) touch='cg[[:space:]]+%r0,4088\(%r15\)' ;;
  *) echo "no stack-clash check known for $processor"; exit 1 ;;
esac
if [ -n "$touch" ]; then
  function_of "$probe" large_frame | grep -Eq "$touch" ||
    { echo "no stack probes in the probe's large frame ($processor)"; exit 1; }
fi

# Control-flow protection where the processor has it: an indirect-branch
# landing pad (endbr) at main on x86, return-address signing (paciasp,
# autiasp) in main on arm64. The other processors have none in GCC.
cfp=none
case $processor in
  x86_64 | i?86)
    cfp=endbr
    function_of "$bin" main | head -n 1 | grep -Eq 'endbr(64|32)' ||
      { echo "main does not start with endbr"; exit 1; } ;;
  aarch64)
    cfp="pointer authentication"
    main=$(function_of "$bin" main)
    if ! printf '%s\n' "$main" | grep -q paciasp || ! printf '%s\n' "$main" | grep -q autiasp; then
      echo "main does not sign its return address"
      exit 1
    fi ;;
esac

# The binary defines no global symbol that the C++ runtime libraries do,
# except the library-assertion hook, which the program defines itself, and
# the compiler's own helpers that every 32-bit x86 object carries
# (__x86.get_pc_thunk.*, which load the program counter).
if [ -n "$archives" ]; then
  # The name is the last field and the section the one before it:
  # powerpc64 puts "[<localentry>: 8]" between the visibility and them.
  globals() { readelf -sW "$@" 2>/dev/null | awk '$5 == "GLOBAL" && NF >= 8 && $(NF - 1) != "UND" { print $NF }' | sort -u; }
  runtime=$(mktemp)
  trap 'rm -f "$runtime"' EXIT
  # shellcheck disable=SC2086  # the archives' paths, split as listed
  globals $archives >"$runtime"
  linked=$(globals "$bin" | grep -Ev '^(_ZSt21__glibcxx_assert_failPKciS0_S0_|__x86\.get_pc_thunk\..*)$' |
    comm -12 - "$runtime")
  if [ -n "$linked" ]; then echo "C++ runtime linked in:"; echo "$linked" | head -n 20; exit 1; fi
fi

echo "$kind, $relro, BIND_NOW, stack not executable, stack protector, $probes, control-flow protection: $cfp${archives:+, no C++ runtime}"
