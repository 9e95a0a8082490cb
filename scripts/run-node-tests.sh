#!/usr/bin/env bash
# Runs each Node test file (black-box and browser tests of the executable) in
# a network namespace of its own, several at a time: every file may bind UDP
# 19132 and start its own vellicord without meeting the others.
#   scripts/run-node-tests.sh DIR...    (VELLICORD_BIN names the executable)
set -euo pipefail
cd "$(dirname "$0")/.."
: "${VELLICORD_BIN:?set VELLICORD_BIN to the vellicord executable}"
export VELLICORD_BIN
jobs=${JOBS:-$(nproc)}
mkdir -p test-artifacts

mapfile -t files < <(find "$@" -name '*.test.mjs' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no test files in $*" >&2; exit 1; }

printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'out=test-artifacts/$(basename {} .test.mjs).log
   if scripts/netns-run node --test --test-reporter=spec {} >"$out" 2>&1; then
     echo "ok   {}"
   else
     echo "FAIL {}"; cat "$out"; exit 1
   fi' && status=0 || status=$?

# One summary line over all files, from each file's closing counts.
count() { cat test-artifacts/*.log | awk -v k="$1" '$1 == "ℹ" && $2 == k {s += $3} END {print s + 0}'; }
echo "node tests: $(count pass) passed, $(count fail) failed"
exit $status
