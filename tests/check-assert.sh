#!/bin/sh
# A failed bounds check of the C++ library aborts the program, with a line
# on standard error, in the build that ships: run the probe built like
# dravel (through RUNNER, an emulator, when given) and check both.
#
#   check-assert.sh PROBE [RUNNER...]
set -u
probe=$1
shift
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$@" "$probe" 2>"$err"
status=$?
# 134 is 128 + SIGABRT as the shell reports a death by signal.
[ "$status" -eq 134 ] || { echo "probe exited with status $status, not by SIGABRT"; cat "$err"; exit 1; }
# The program's own hook writes "assertion '...' failed"; a C++ library's
# own, where a build takes it, "Assertion '...' failed.".
grep -qi "assertion '.*' failed" "$err" || { echo "no assertion line on standard error:"; cat "$err"; exit 1; }
echo "a failed library assertion aborts: $(cat "$err")"
