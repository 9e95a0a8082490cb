#!/usr/bin/env bash
# Installs the Debian 12 packages (and, for tests, the pinned npm packages)
# that a goal needs, and only those that are missing, so a second run costs
# a fraction of a second. Runs as root on a fresh machine.
#   scripts/install-deps.sh build   compiler, CMake, Ninja, Boost, fmt, qrencode
#   scripts/install-deps.sh test    build + GoogleTest, sanitizers, Node, Chromium
#   scripts/install-deps.sh bench   build + Google Benchmark and the bench tools
#   scripts/install-deps.sh fuzz    build + clang 14 and libFuzzer
set -euo pipefail
cd "$(dirname "$0")/.."

goal=${1:-build}
build=(g++ cmake ninja-build make libboost1.81-dev libboost-json1.81-dev libfmt-dev qrencode)
tests=(googletest libgtest-dev libgmock-dev iproute2 util-linux ethtool chromium curl)
bench=(libbenchmark-dev iproute2 util-linux gcc curl socat)
fuzz=(clang-14 libclang-rt-14-dev)

case "$goal" in
  build) want=("${build[@]}") ;;
  test) want=("${build[@]}" "${tests[@]}" "${bench[@]}" "${fuzz[@]}") ;;
  bench) want=("${build[@]}" "${bench[@]}") ;;
  fuzz) want=("${build[@]}" "${fuzz[@]}") ;;
  *) echo "usage: $0 build|test|bench|fuzz" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# Node and npm may come from Debian or be on the machine already.
if [ "$goal" = test ] && ! command -v npm >/dev/null 2>&1; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$goal" = test ]; then
  # The browser tests' driver, pinned by package-lock.json; never a browser
  # download (Debian's chromium is used).
  want=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
  have=$(node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true)
  if [ "$want" != "$have" ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
fi
