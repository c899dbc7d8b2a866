# Entry points for people and CI. Every target installs what is missing first.
BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# Compiler jobs: JOBS, but no more than the free memory holds.
BUILD_JOBS  = $(shell JOBS=$(JOBS) "$(CURDIR)/scripts/build-jobs" 2>/dev/null || echo 2)
CMAKE_ARGS ?=
# The scripts behind the targets take the build folder and job count from here.
export BUILD JOBS

# Sub-makes (cmake --build) do not announce every directory they enter.
MAKEFLAGS  += --no-print-directory

.PHONY: all deps configure build test run demo bench test-sanitize test-tsan test-arm test-pip soak docs fuzz lint python clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVELMANE_BUILD_PYTHON=ON \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(BUILD_JOBS)

# Every test: library, tool, demonstration window, Python binding.
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The command-line tool on the sample picture and on a synthetic depth map,
# results in out/. Builds only the programs it runs.
RUN_TARGETS = velmane-cli velmane-side-by-side velmane-depth-scene
run: configure
	@cmake --build $(BUILD) -j $(BUILD_JOBS) --target $(RUN_TARGETS)
	@scripts/run-examples

# The demonstration in windows (needs a display).
demo: build
	@scripts/run-demo

# Benchmarks against the peers; see bench/README.md.
bench: deps
	@scripts/bench

# The test binary under AddressSanitizer, LeakSanitizer and UBSan.
test-sanitize: deps
	@scripts/test-sanitize

# The tests that use threads, built with ThreadSanitizer (and the Python
# threads test with the module built the same way).
test-tsan: deps
	@scripts/test-tsan

# The library test binary cross-built for 64-bit ARM and run under qemu's
# user-mode emulation (the weighted core's portable path); arguments to the
# binary in ARM_TEST_ARGS, e.g. a --gtest_filter.
ARM_TEST_ARGS ?=
test-arm:
	@scripts/test-arm $(ARM_TEST_ARGS)

# pip install . into a fresh virtual environment, the binding's tests
# against the installed package, pip uninstall.
test-pip: build
	@scripts/test-pip

# 10,000 mixed calls in one process: results against fresh calls, resident
# memory against its level after the first 1,000 (a release check, minutes).
soak: python
	@scripts/soak

# The pictures at the top of the README, in docs/: two of make run's.
docs: run
	@cp out/examples-small.png docs/examples.png
	@cp out/depth-holes.png docs/depth-holes.png

# The libFuzzer target for FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

# clang-format (check only) on every C++ file; clang-tidy on the library, the
# tool and the binding.
lint: configure
	@scripts/lint

# The Python module, under $(BUILD)/python.
python: configure
	@cmake --build $(BUILD) -j $(BUILD_JOBS) --target velmane_python

clean:
	rm -rf $(BUILD) $(BUILD)-* build-* out
