#!/bin/sh
# own-program.sh PROGRAM CHECK [ARG...] runs CHECK, a check of PROGRAM as
# the CMake build made it (check-static.sh, check-assert.sh), unless the
# suite runs against another program (DRAVEL_TEST_PROGRAM): then it would
# say nothing of the program under test, and skips with status 77.
set -eu
program=$1
shift
if [ -n "${DRAVEL_TEST_PROGRAM:-}" ] && [ "$DRAVEL_TEST_PROGRAM" != "$program" ]; then
  echo "skipped: the suite tests $DRAVEL_TEST_PROGRAM, not $program"
  exit 77
fi
exec "$@"
