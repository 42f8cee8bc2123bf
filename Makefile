# korvane's entry points. Each target provisions what it needs (Debian packages, the CPythons in
# private prefixes, the .venvs), so a fresh clone on a new machine needs nothing else.
#
#   make demo       build, install into .venv, decode and build sample torrents
#   make test       every test: the format core's GoogleTest suite, the Python suite, and the
#                   leak tests under the debug interpreter (CPython 3.14)
#   make test-all   make test, then the whole Python suite on CPython 3.13, 3.13t (free-threaded) and
#                   3.15, and on the portable code; the core's suite portable and on aarch64 (qemu)
#   make bench      the core's benchmark, then korvane side by side with other bencode libraries
#                   and marshal/pickle (bench/compare.py; BENCH_ARGS=--quick for a smoke run), then
#                   two threads against one on CPython 3.13 and the free-threaded 3.13t
#   make fuzz       run the libFuzzer targets for a while (clang; its version in scripts/clang-version)
#   make sanitize   the core's tests (clang) and the Python suite (g++) under AddressSanitizer and
#                   UndefinedBehaviorSanitizer
#   make wheel      a manylinux wheel in dist/, installed into a fresh venv and tried there
#   make wheels     the same for each of CPython 3.13, 3.13t, 3.14 and 3.15
#   make sdist      the source distribution in dist/, built and installed into a fresh venv and tried
#   make lint       formatting (clang-format), static analysis of src/ (clang-tidy) and ruff

SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
.SHELLFLAGS := -euo pipefail -c
JOBS ?= $(shell nproc)
VENV := .venv
VPY := $(VENV)/bin/python
DEV := build/dev
FUZZ_SECONDS ?= 60
# The one clang of every clang-built target (lint, fuzz, sanitize), the same package on Debian 12
# and 13, since the tools' verdicts change from version to version.
CLANG := $(shell cat scripts/clang-version)
# The CMake options of a build that is only the extension modules.
MODULES_ONLY := -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_FUZZERS=OFF

.PHONY: all deps venv install core test test-core test-python test-leaks demo bench bench-venv fuzz sanitize clean

all: core install

deps:
	@scripts/install-debian-packages.sh

venv: deps
	@scripts/setup-venv.sh

# The CPythons korvane supports besides 3.14, whose suite `make test` runs.
OTHER_PYTHONS := 3.13 3.13t 3.15

# Formatting of every C++ file, clang-tidy over src/ (.clang-tidy; its compile commands from a clang
# build of the module), and ruff over the Python files (pyproject.toml).
.PHONY: lint
lint: venv
	@scripts/install-debian-packages.sh clang-$(CLANG) clang-format-$(CLANG) clang-tidy-$(CLANG)
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format-$(CLANG) --dry-run --Werror
	@CXX=clang++-$(CLANG) cmake -S . -B build/tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(MODULES_ONLY) \
	    -DPython_EXECUTABLE=$$(scripts/provision-python.sh) >/dev/null
	@git ls-files 'src/*.cpp' | xargs -P $(JOBS) -n 1 clang-tidy-$(CLANG) -p build/tidy --quiet 2>&1 | \
	    { grep -v '^[0-9]* warnings* generated\.$$' || true; }
	@$(VPY) -m ruff check --quiet .

# The BitTorrent tools that tests/python/test_interop.py runs korvane against.
.PHONY: interop-deps
interop-deps:
	@scripts/install-debian-packages.sh transmission-cli mktorrent aria2 python3-libtorrent

# The development build: core library, GoogleTest suite, fuzz replay drivers and the module, all
# with warnings as errors.
core: deps venv
	@cmake -S . -B $(DEV) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_DEVELOPMENT=ON -DKORVANE_BUILD_TESTS=ON \
	    -DKORVANE_BUILD_FUZZERS=ON -DKORVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE=$$(scripts/provision-python.sh) >/dev/null
	@cmake --build $(DEV) -j $(JOBS)

# The module as users get it: `pip install .`, built incrementally in build/wheel.
install: venv
	@$(VPY) -m pip install --quiet --disable-pip-version-check --no-build-isolation \
	    -C build-dir=build/wheel .

test-core: core
	@ctest --test-dir $(DEV) --output-on-failure --no-tests=error -j $(JOBS)

# The installed module, plus the test-only module of the development build (tests/bindings), and the
# interoperability tests with every tool installed (none may skip).
test-python: install core interop-deps
	@PYTHONPATH=$(CURDIR)/$(DEV)/tests/bindings KORVANE_REQUIRE_TESTING_MODULE=1 KORVANE_REQUIRE_INTEROP=1 \
	    $(VPY) -m pytest -q tests/python

# The module built for the debug interpreter, whose reference total shows any leak.
test-leaks: deps
	@scripts/setup-venv.sh --debug
	@cmake -S . -B build/debug-python -DCMAKE_BUILD_TYPE=RelWithDebInfo $(MODULES_ONLY) \
	    -DPython_EXECUTABLE=$$(scripts/provision-python.sh --debug) >/dev/null
	@cmake --build build/debug-python -j $(JOBS) --target korvane korvane_torrent
	@PYTHONPATH=$(CURDIR)/build/debug-python/src/python_bindings .venv-debug/bin/python -m pytest -q tests/python/test_leaks.py

test: test-core test-python test-leaks

# Every supported interpreter, and the code paths this machine does not take by itself: the portable
# code where x86 has SIMD (the core's suite, and the Python suite on its module) and the core's suite
# cross-built for aarch64 and run under qemu-user.
.PHONY: test-all
test-all: test interop-deps
	@for version in $(OTHER_PYTHONS); do JOBS=$(JOBS) scripts/test-python-version.sh $$version; done
	@JOBS=$(JOBS) scripts/test-python-version.sh 3.14 --portable
	@cmake -S . -B build/portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_PORTABLE=ON \
	    -DKORVANE_BUILD_PYTHON=OFF >/dev/null
	@cmake --build build/portable -j $(JOBS)
	@ctest --test-dir build/portable --output-on-failure --no-tests=error -j $(JOBS)
	@JOBS=$(JOBS) scripts/test-cross.sh aarch64

# The type stubs as installed in .venv: stubtest checks them against the modules, and the examples
# must pass mypy --strict with them (settings in pyproject.toml).
.PHONY: test-typing
test: test-typing
test-typing: install
	@$(VPY) -m mypy.stubtest --mypy-config-file pyproject.toml korvane korvane_torrent
	@$(VPY) -m mypy --strict examples

demo: install
	@$(VPY) examples/demo.py

# The benchmark's own environment .venv-bench: korvane built from this tree with `pip install .`,
# next to the peers of bench/peers.txt (never dependencies of korvane) and matplotlib.
bench-venv: deps
	@scripts/setup-bench-venv.sh

# bench/compare.py writes bench/results/results.json and ratios.png (build/bench/quick/ with --quick).
BENCH_ARGS ?=
bench: bench-venv
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=OFF \
	    -DKORVANE_BUILD_FUZZERS=OFF -DKORVANE_BUILD_BENCHMARKS=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@build/bench/bench/korvane_core_bench --benchmark_min_time=0.2
	@.venv-bench/bin/python bench/compare.py $(BENCH_ARGS)
	@JOBS=$(JOBS) scripts/bench-threads.sh $(filter --quick,$(BENCH_ARGS))

# Two threads against one on CPython 3.13 and the free-threaded 3.13t (bench/threads.py):
# bench/results/threads.json and its part of docs/performance.md (build/bench-threads/quick/ with
# --quick). Part of `make bench`, after compare.py, so that the two never run at once.
.PHONY: bench-threads
bench-threads: deps
	@JOBS=$(JOBS) scripts/bench-threads.sh $(filter --quick,$(BENCH_ARGS))

fuzz:
	@scripts/install-debian-packages.sh --clang
	@CXX=clang++-$(CLANG) cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_PYTHON=OFF \
	    -DKORVANE_BUILD_TESTS=OFF -DKORVANE_LIBFUZZER=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@fuzz/run.sh build/fuzz/fuzz $(FUZZ_SECONDS)
	@fuzz/run-module.sh $(FUZZ_SECONDS) $(JOBS)

sanitize: venv
	@scripts/install-debian-packages.sh --clang
	@CXX=clang++-$(CLANG) cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_PYTHON=OFF \
	    -DKORVANE_SANITIZE=ON >/dev/null
	@cmake --build build/sanitize -j $(JOBS)
	@ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j $(JOBS)
	@# The module too, under the Python suite: built by g++ with ASan and UBSan, whose runtimes the
	@# (uninstrumented, C) interpreter loads first; pymalloc off so that ASan sees every object. The
	@# address-space limits of the MemoryError tests cannot coexist with ASan's shadow memory.
	@# PYTHONPATH is absolute, so that the examples the tests run in other folders load this module
	@# too, not one installed in .venv (or none, on a fresh clone).
	@cmake -S . -B build/sanitize-python -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_DEVELOPMENT=OFF \
	    $(MODULES_ONLY) -DKORVANE_SANITIZE=ON -DPython_EXECUTABLE=$$(scripts/provision-python.sh) >/dev/null
	@cmake --build build/sanitize-python -j $(JOBS) --target korvane korvane_torrent
	@LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
	    ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(CURDIR)/build/sanitize-python/src/python_bindings \
	    $(VPY) -m pytest -q tests/python -m "not address_space_limit"

# The release artefacts (scripts/package.sh): each is checked, installed into a fresh venv of the
# provisioned CPython 3.14, imported and run there.
.PHONY: wheel sdist
wheel: deps
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) scripts/package.sh wheel

sdist: deps
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) scripts/package.sh sdist

.PHONY: wheels
wheels: deps
	@for version in 3.14 $(OTHER_PYTHONS); do CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) scripts/package.sh wheel $$version; done

clean:
	rm -rf build
