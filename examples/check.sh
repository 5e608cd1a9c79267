#!/usr/bin/env bash
# Runs each example against one dravel, each into a DESTDIR staging tree
# of its own, and checks what it staged: exactly the two files, each with
# the bytes it was built or written with and mode 0755; and, as root, that
# make on a full disk leaves no part-written file behind.
#
#   examples/check.sh [DRAVEL]    (default: build/release/dravel)
set -euo pipefail
cd "$(dirname "$0")/.."
dravel=$(realpath "${1:-build/release/dravel}")
[[ -x $dravel ]] || { echo "examples/check.sh: no dravel at $dravel" >&2; exit 1; }
work=$(mktemp -d)
mounted=
trap 'if [[ -n $mounted ]]; then umount "$mounted"; fi; rm -rf "$work"' EXIT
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

# make into a DESTDIR on a tmpfs with room for half of hello: dravel fails
# and make must delete the part-written hello, which is newer than its
# source and would pass for installed; once there is room, make installs
# both files whole.
full=$work/full
stage=$full/stage
mkdir "$full"
if ((EUID != 0)); then
  echo "skip make on a full disk: mounting a tmpfs needs root"
elif ! mount -t tmpfs -o size=256k dravel-check "$full" 2>"$work/log"; then
  echo "skip make on a full disk: $(head -n 1 "$work/log")"
else
  mounted=$full
  block=$(stat -f -c %S "$full")
  room=$(($(stat -c %s "$ex/make/hello") / 2 / block * block))
  head -c $(($(stat -f -c %a "$full") * block - room)) /dev/zero >"$full/filler"
  if make -C "$ex/make" install DESTDIR="$stage" >"$work/log" 2>&1; then
    echo "FAIL make on a full disk: make install succeeded with room for half of hello"
    failed=1
  elif ! grep -q "panic: write $stage/usr/local/bin/hello: no space left on device" "$work/log"; then
    cat "$work/log"
    echo "FAIL make on a full disk: make did not fail for want of room for hello"
    failed=1
  elif [[ -e $stage/usr/local/bin/hello ]]; then
    echo "FAIL make on a full disk: a failed make left $(stat -c %s "$stage/usr/local/bin/hello") bytes of hello"
    failed=1
  else
    echo "ok   make on a full disk: make failed and left no part-written hello"
  fi
  rm "$full/filler"
  run "make after a full disk" make -C "$ex/make" install DESTDIR="$stage"
  expect "make after a full disk" "$stage" "$ex/make/hello"
fi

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
