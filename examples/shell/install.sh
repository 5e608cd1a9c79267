#!/bin/sh
# install.sh FILE... : copies each FILE into $DESTDIR$PREFIX/bin, mode 0755,
# one dravel call per file; stops at the first that fails.
set -eu
bindir=${DESTDIR-}${PREFIX:-/usr/local}/bin
mkdir -p "$bindir"
for file in "$@"; do
  "${DRAVEL:-dravel}" "$file" "$bindir/${file##*/}"
done
