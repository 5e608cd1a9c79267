#!/bin/sh
# dravel ships as one executable that needs no shared library: it must be a
# static PIE with no program interpreter and no needed library, keep its
# hardening, and carry no compiled part of the C++ library.
#
#   check-static.sh BINARY [OBJDUMP [C++ LIBRARY ARCHIVE...]]
#
# BINARY is the unstripped build output. readelf reads any architecture;
# OBJDUMP must be the target's (aarch64-linux-gnu-objdump for arm64). The
# archives (libstdc++.a, libsupc++.a) are those the compiler would link.
set -eu
bin=$1
objdump=${2:-objdump}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi

file -b "$bin" | grep -q 'static-pie linked' || { echo "not a static PIE: $(file -b "$bin")"; exit 1; }
if readelf -lW "$bin" | grep -q 'INTERP'; then echo "has a program interpreter"; exit 1; fi
if readelf -dW "$bin" | grep -q 'NEEDED'; then echo "needs a shared library"; exit 1; fi
readelf -lW "$bin" | grep 'GNU_STACK' | grep -q 'RW ' || { echo "stack is executable"; exit 1; }
readelf -lW "$bin" | grep -q 'GNU_RELRO' || { echo "no RELRO"; exit 1; }
readelf -dW "$bin" | grep -q 'BIND_NOW\|FLAGS.*NOW' || { echo "no BIND_NOW"; exit 1; }

# Stack protector: the program's own functions (main and those of its
# anonymous namespace) check their canary. The C library's checker is
# linked whatever the flags, so its presence alone proves nothing.
"$objdump" -d --no-show-raw-insn "$bin" | awk '
  /^[0-9a-f]+ <.*>:$/ { own = ($2 ~ /^<(main|_ZN12_GLOBAL__N_1)/) }
  own && /<__stack_chk_fail(@plt)?>/ { found = 1 }
  END { exit !found }' || { echo "no stack protector in the program's functions"; exit 1; }

# The binary defines no global symbol that the C++ runtime libraries do,
# except the library-assertion hook, which the program defines itself.
if [ $# -gt 0 ]; then
  globals() { readelf -sW "$@" 2>/dev/null | awk '$5 == "GLOBAL" && $7 != "UND" && $8 != "" { print $8 }' | sort -u; }
  runtime=$(mktemp)
  trap 'rm -f "$runtime"' EXIT
  globals "$@" >"$runtime"
  linked=$(globals "$bin" | grep -v '^_ZSt21__glibcxx_assert_failPKciS0_S0_$' | comm -12 - "$runtime")
  if [ -n "$linked" ]; then echo "C++ runtime linked in:"; echo "$linked" | head -n 20; exit 1; fi
fi

echo "static PIE, no interpreter, no shared library, RELRO with BIND_NOW, stack not executable, stack protector${1:+, no C++ runtime}"
