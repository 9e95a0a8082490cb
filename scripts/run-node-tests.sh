#!/usr/bin/env bash
# Runs each Node test file (black-box and browser tests of the executable) in
# a network namespace of its own, several at a time: every file may bind UDP
# 19132 and start its own vellicord without meeting the others.
#   scripts/run-node-tests.sh NAME DIR...
# VELLICORD_BIN names the executable; NAME labels the run, whose logs go to
# test-artifacts/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
: "${VELLICORD_BIN:?set VELLICORD_BIN to the vellicord executable}"
export VELLICORD_BIN
jobs=${JOBS:-$(nproc)}
name=$1
shift
logs=test-artifacts/$name
rm -rf "$logs"
mkdir -p "$logs"
export logs

mapfile -t files < <(find "$@" -name '*.test.mjs' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no test files in $*" >&2; exit 1; }

printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'out=$logs/$(basename {} .test.mjs).log
   if scripts/netns-run node --test --test-reporter=spec {} >"$out" 2>&1; then
     echo "ok   {}"
   else
     echo "FAIL {}"; cat "$out"; exit 1
   fi' && status=0 || status=$?

# One summary line over all files, from each file's closing counts.
count() { cat "$logs"/*.log | awk -v k="$1" '$1 == "ℹ" && $2 == k {s += $3} END {print s + 0}'; }
echo "node-tests-$name: $(count pass) passed, $(count fail) failed"
exit $status
