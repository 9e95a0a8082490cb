#!/usr/bin/env bash
# make bench: the micro-benchmarks, then (when the shared harness is there)
# the relay benchmark of the built executable beside the direct exchange and
# the reference relay, in one interleaved run inside a network namespace of
# its own. Figures land in build/bench-out/<time>/summary.txt.
#   scripts/bench.sh [HARNESS_DIR]    (default ../shared/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
harness=${1:-../shared/bench}

echo "== micro-benchmarks"
build/release/bench/micro_bench --benchmark_min_time=0.2

if [ ! -x "$harness/relaybench.sh" ]; then
  echo "== relay benchmark skipped: no harness at $harness"
  exit 0
fi

# The harness builds its tools and writes its results next to itself; the
# shared copy may be read-only, so work on a private copy.
work=build/bench-harness
rm -rf "$work"
cp -r "$harness" "$work"
chmod -R u+w "$work"
make -s -C "$work"

out="$PWD/build/bench-out/$(date +%Y%m%d-%H%M%S)"
echo "== relay benchmark (results in $out)"
scripts/netns-run "$work/relaybench.sh" --mmsg --mem --out "$out" -- "$PWD/build/release/src/vellicord"
