#!/usr/bin/env bash
# check-vendored.sh BINARY...: each build of main.cpp alone, as a project
# that vendors it makes one, takes nothing of the C++ runtime (libstdc++,
# libsupc++, libgcc_s): a dynamic one needs no shared library but the C
# library, and leaves no symbol for another to define; a static one holds
# none of the C++ library's code.
set -euo pipefail

status=0
fail() {
  printf 'check-vendored: %s: %s\n' "$1" "$2" >&2
  bad=1
  status=1
}

for bin in "$@"; do
  bad=0
  needed=$(readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  if [[ -n $needed ]]; then
    others=$(grep -v '^libc\.so\.' <<<"$needed" || true)
    [[ -z $others ]] || fail "$bin" "needs $(tr '\n' ' ' <<<"$others")"
    # Every symbol it leaves open must be the C library's (or weak).
    open=$(nm -D --undefined-only "$bin" | awk '$1 == "U" && $2 !~ /@GLIBC_/ { print $2 }')
    [[ -z $open ]] || fail "$bin" "leaves open $(tr '\n' ' ' <<<"$open")"
  else
    runtime=$(nm "$bin" | awk '$3 ~ /^(__gxx_personality_v0|__cxa_begin_catch|_ZSt|_ZNSt|_ZN9__gnu_cxx)/ { print $3 }')
    [[ -z $runtime ]] || fail "$bin" "holds $(head -n 5 <<<"$runtime" | tr '\n' ' ')"
  fi
  ((bad)) || printf 'check-vendored: %s takes nothing of the C++ runtime\n' "$bin"
done
exit "$status"
