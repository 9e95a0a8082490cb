#!/usr/bin/env bash
# Runs every libFuzzer binary in DIR for SECONDS each, starting from its
# seeds in tests/fuzz/corpus/<name>/, and fails when any of them finds a
# crash. New inputs go to a scratch corpus; the kept seeds are never changed.
# Crash inputs are saved under build/fuzz-artifacts/<name>/.
#   scripts/fuzz.sh DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: $0 DIR SECONDS}
seconds=${2:?usage: $0 DIR SECONDS}

shopt -s nullglob
fuzzers=()
for bin in "$dir"/*_fuzzer; do
  [ -x "$bin" ] && fuzzers+=("$bin")
done
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzzers in $dir" >&2
  exit 1
fi

failed=()
for bin in "${fuzzers[@]}"; do
  name=$(basename "$bin")
  seeds=tests/fuzz/corpus/$name
  scratch=build/fuzz-corpus/$name
  artifacts=build/fuzz-artifacts/$name
  mkdir -p "$scratch" "$artifacts"
  corpora=("$scratch")
  [ -d "$seeds" ] && corpora+=("$seeds")
  echo "== $name: ${seconds}s"
  # -max_len covers a whole pong of the largest description a probe receives.
  if ! "$bin" -max_total_time="$seconds" -max_len=4200 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${corpora[@]}" 2>"$artifacts/log.txt"; then
    failed+=("$name")
    tail -n 40 "$artifacts/log.txt" >&2
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$artifacts/log.txt" | tail -n 2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "crashes found by: ${failed[*]} (inputs in build/fuzz-artifacts/)" >&2
  exit 1
fi
echo "no crashes in ${#fuzzers[@]} fuzzers"
