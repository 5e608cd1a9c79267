# shellcheck shell=bash
# Sourced by the release and its checks: what they all read of the source
# tree SRC, in one place.
#
#   tree_version SRC   the version in the project() of SRC/CMakeLists.txt,
#                      or nothing
#   tree_epoch SRC     the date every artifact's files bear: the caller's
#                      SOURCE_DATE_EPOCH, else the last commit's time; a
#                      tree without history (an export) is dated by its
#                      files, as packaging/cpack-config.cmake does
tree_version() { sed -n 's/^  VERSION \([0-9][0-9.]*\)$/\1/p' "$1/CMakeLists.txt" | head -n 1; }

tree_epoch() {
  if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
    printf '%s\n' "$SOURCE_DATE_EPOCH"
  else
    git -C "$1" log -1 --format=%ct 2>/dev/null || stat -c %Y "$1/CMakeLists.txt"
  fi
}
