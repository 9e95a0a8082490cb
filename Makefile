# make run    install what is missing, build, start Vellicord
# make test   install what is missing, build every flavour, run every test
# make bench  micro-benchmarks and the relay benchmark against the reference relay
# make fuzz   each libFuzzer target for a bounded time
# make net-tests  the real executable on namespaced networks and under faults (root)
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -eu -o pipefail -c
.PHONY: run build test unit-tests tsan-tests node-tests net-tests fuzz-tests bench fuzz clean

JOBS ?= $(shell nproc)
BENCH_DIR ?= ../shared/bench
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 20

run: build
	exec build/release/src/vellicord

build:
	scripts/install-deps.sh build
	cmake --preset release >/dev/null
	cmake --build --preset release --target vellicord -j $(JOBS)

test:
	scripts/install-deps.sh test
	$(MAKE) --no-print-directory unit-tests tsan-tests node-tests fuzz-tests
	if [ "$$(id -u)" = 0 ]; then
	  $(MAKE) --no-print-directory net-tests
	else
	  echo "net-tests skipped: they make network namespaces, which needs root"
	fi

# Every C++ test under AddressSanitizer and UndefinedBehaviorSanitizer.
unit-tests:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The concurrent parts again under ThreadSanitizer.
tsan-tests:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L tsan

# Black-box tests and the browser tests of the page, against the shipped
# executable and again against the sanitizer build (built by unit-tests).
node-tests:
	cmake --preset release >/dev/null
	cmake --build --preset release --target vellicord -j $(JOBS)
	VELLICORD_BIN=$(CURDIR)/build/release/src/vellicord scripts/run-node-tests.sh release tests/blackbox tests/page
	ASAN_OPTIONS=detect_leaks=1 VELLICORD_BIN=$(CURDIR)/build/asan/src/vellicord \
	  scripts/run-node-tests.sh asan tests/blackbox tests/page

# Namespaced networks (a console, the relay host, a remote behind a lossy
# link) and faults (a dying remote, lost names, a taken port, no descriptors,
# a flood), against the shipped executable and the sanitizer build.
net-tests:
	scripts/install-deps.sh test
	cmake --preset release >/dev/null
	cmake --build --preset release --target vellicord lossy_link -j $(JOBS)
	cmake --preset asan >/dev/null
	cmake --build --preset asan --target vellicord -j $(JOBS)
	export LOSSY_LINK_BIN=$(CURDIR)/build/release/tests/support/lossy_link
	VELLICORD_BIN=$(CURDIR)/build/release/src/vellicord scripts/run-node-tests.sh net-release tests/net tests/faults
	ASAN_OPTIONS=detect_leaks=1 VELLICORD_BIN=$(CURDIR)/build/asan/src/vellicord \
	  scripts/run-node-tests.sh net-asan tests/net tests/faults

# Each fuzz target for a short, bounded time, as part of the test run.
fuzz-tests:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh build/fuzz/tests/fuzz $(FUZZ_TEST_SECONDS)

bench:
	scripts/install-deps.sh bench
	cmake --preset release >/dev/null
	cmake --build --preset release --target vellicord micro_bench -j $(JOBS)
	scripts/bench.sh $(BENCH_DIR)

fuzz:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh build/fuzz/tests/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
