#!/bin/sh
# Run by `meson install`: copies each file given into the staged bindir
# (MESON_INSTALL_DESTDIR_PREFIX holds DESTDIR and the prefix).
set -eu
bindir=$MESON_INSTALL_DESTDIR_PREFIX/bin
mkdir -p "$bindir"
for file in "$@"; do
  "${DRAVEL:-dravel}" "$file" "$bindir/${file##*/}"
done
