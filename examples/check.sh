#!/usr/bin/env bash
# Runs each example against one dravel, each into a DESTDIR staging tree
# of its own, and checks what it staged: exactly the two files, each with
# the bytes it was built or written with and mode 0755.
#
#   examples/check.sh [DRAVEL]    (default: build/release/dravel)
set -euo pipefail
cd "$(dirname "$0")/.."
dravel=$(realpath "${1:-build/release/dravel}")
[[ -x $dravel ]] || { echo "examples/check.sh: no dravel at $dravel" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that the builds leave nothing in the source tree; dravel is
# found on PATH, as the examples expect.
cp -r examples "$work/"
ex=$work/examples
mkdir "$work/bin"
ln -s "$dravel" "$work/bin/dravel"
export PATH=$work/bin:$PATH
failed=0

# expect NAME STAGE HELLO: STAGE/usr/local/bin holds hello (the bytes of
# the built HELLO) and greet (the script's), both 0755, and nothing else.
expect() {
  local name=$1 bindir=$2/usr/local/bin hello=$3 file want got bad=0
  for file in hello greet; do
    want=$hello
    [[ $file == greet ]] && want=$ex/src/greet
    if ! cmp -s "$want" "$bindir/$file"; then
      echo "FAIL $name: $bindir/$file does not hold the bytes of $want"
      bad=1
    elif [[ $(stat -c %a "$bindir/$file") != 755 ]]; then
      echo "FAIL $name: $bindir/$file has mode $(stat -c %a "$bindir/$file"), not 755"
      bad=1
    fi
  done
  got=$(find "$2" -type f | sort | tr '\n' ' ')
  if [[ $got != "$bindir/greet $bindir/hello " ]]; then
    echo "FAIL $name: staged $got"
    bad=1
  fi
  if ((bad)); then failed=1; else echo "ok   $name: hello and greet staged, bytes and mode 0755"; fi
}

# run NAME COMMAND...: the example's commands, quiet unless they fail.
run() {
  local name=$1
  shift
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log"
    echo "FAIL $name: $*"
    exit 1
  fi
}

run make make -C "$ex/make" install DESTDIR="$work/stage-make"
expect make "$work/stage-make" "$ex/make/hello"

run cmake cmake -S "$ex/cmake" -B "$work/build-cmake" -G Ninja
run cmake cmake --build "$work/build-cmake"
DESTDIR=$work/stage-cmake run cmake cmake --install "$work/build-cmake"
expect cmake "$work/stage-cmake" "$work/build-cmake/hello"

run meson meson setup "$work/build-meson" "$ex/meson"
run meson meson compile -C "$work/build-meson"
run meson meson install -C "$work/build-meson" --destdir "$work/stage-meson"
expect meson "$work/stage-meson" "$work/build-meson/hello"

# The loop, twice: the second run writes over the files the first staged.
DESTDIR=$work/stage-shell run shell "$ex/shell/install.sh" "$ex/make/hello" "$ex/src/greet"
DESTDIR=$work/stage-shell run shell "$ex/shell/install.sh" "$ex/make/hello" "$ex/src/greet"
expect shell "$work/stage-shell" "$ex/make/hello"

exit "$failed"
