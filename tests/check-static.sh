#!/bin/sh
# dravel ships as one executable that needs no shared library: it must be a
# static PIE with no program interpreter and no needed library.
set -eu
bin=$1
file -b "$bin" | grep -q 'static-pie linked' || { echo "not a static PIE: $(file -b "$bin")"; exit 1; }
if readelf -lW "$bin" | grep -q 'INTERP'; then echo "has a program interpreter"; exit 1; fi
if readelf -dW "$bin" | grep -q 'NEEDED'; then echo "needs a shared library"; exit 1; fi
readelf -lW "$bin" | grep 'GNU_STACK' | grep -q 'RW ' || { echo "stack is executable"; exit 1; }
readelf -lW "$bin" | grep -q 'GNU_RELRO' || { echo "no RELRO"; exit 1; }
readelf -dW "$bin" | grep -q 'BIND_NOW\|FLAGS.*NOW' || { echo "no BIND_NOW"; exit 1; }
echo "static PIE, no interpreter, no shared library, RELRO with BIND_NOW, stack not executable"
