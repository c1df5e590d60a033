# Everyday entry points. Each one installs missing Debian packages first.
#   make run ARGS="..."   build and run ruvo
#   make test             the layout check, every test in the normal build (build-test/) and under
#                         ASan+UBSan, the threaded modules' tests under ThreadSanitizer, plus short fuzz
#                         runs
#   make demo             try ruvo against a stand-in phone, no phone needed
#   make bench            the benchmarks
#   make install PREFIX=  binary, man page, example configuration, shell completions
#   make deb              a Debian package in build-deb/
#   make test-package     the package on a fresh Debian 12 root: lintian, apt install, run, apt remove
#   make lint             clang-tidy over every source file; fails on any finding
#   make format           rewrites the C++ files in the layout of .clang-format

PREFIX ?= /usr/local
ARGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: all build run demo test deb test-package deps-package check-format test-normal test-sanitize test-threads fuzz bench soak lint format install deps deps-all clean

all: build

deps:
	@scripts/install-deps build

deps-all:
	@scripts/install-deps all

deps-package:
	@scripts/install-deps package

# Warnings do not fail this build (a newer compiler may warn about more).
# `make test` builds in build-test/ with warnings as errors, so the two never
# rebuild each other's objects.
build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVO_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	./build/ruvo $(ARGS)

# ruvo against a stand-in phone on loopback, inside a private network namespace.
demo: build
	scripts/demo build

test: deps-all check-format test-normal test-sanitize test-threads fuzz

# Fails on a C++ file that differs from the layout in .clang-format.
check-format:
	scripts/check-format

# The test builds fail on any compiler warning.
test-normal:
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DRUVO_SANITIZE=ON -DRUVO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The modules that start threads or share state between them (declared
# THREADED in their CMakeLists, which labels their tests "threads"), built
# with clang: its thread-safety analysis fails the build on a lock the
# annotations say is missing, and their tests then run under ThreadSanitizer.
# ThreadSanitizer cannot lay out its shadow memory under the widest address
# randomization some kernels use (vm.mmap_rnd_bits 32); the tests run without
# randomization wherever the system allows a process to turn it off.
TSAN_RUN = $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)

test-threads:
	CC=clang CXX=clang++ cmake -S . -B build-threads -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRUVO_TSAN=ON -DRUVO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-threads -j $(JOBS) --target threaded_tests
	cd build-threads && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_RUN) \
	  ctest --output-on-failure -j $(JOBS) -L '^threads$$'

# Each fuzz target runs for FUZZ_SECONDS from its seed corpus in src/*/fuzz_corpus/.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRUVO_FUZZ=ON -DRUVO_TESTS=OFF -DRUVO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers build-fuzz/fuzz $(FUZZ_SECONDS)

bench: deps-all
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DRUVO_BENCH=ON -DRUVO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	scripts/run-benchmarks build-bench/bench

# A few minutes of pushes and sends at a steady rate against one ruvo, in a
# private network namespace; counts what was stored and watches the memory.
# Then the same against `ruvo serve` with a screen attached.
soak: deps-all build
	scripts/soak build
	SOAK_SERVICE=1 scripts/soak build

# The checks in .clang-tidy; the build-lint folder only holds the compilation database.
lint: deps-all
	scripts/lint build-lint $(JOBS)

format: deps-all
	git ls-files -z '*.cc' '*.h' | xargs -0 clang-format -i --style=file

install: build
	cmake --install build --prefix $(PREFIX)

deb: deps-package
	scripts/build-deb build-deb

# Needs root (debootstrap, chroot, unshare) and Debian's package mirror.
test-package: deb
	scripts/test-package build-deb/ruvo_*.deb

clean:
	rm -rf build build-test build-deb build-sanitize build-threads build-fuzz build-bench build-lint
