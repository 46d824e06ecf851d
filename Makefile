# The front door: `make test` and `make bench` provision the environment when
# it is missing, build korvane, then run. PY=3.X picks the CPython version
# (make test PY=3.13); the default and the choices are in dev/versions.
.PHONY: test test-debug test-oom test-asan test-pure coverage fuzz bench bench-instructions bench-apps build format clean test-packaging soak wheels test-wheels

DEFAULT_PY := $(shell . dev/versions && echo "$$KORVANE_DEFAULT_PY")
LOCAL_PYS := $(shell . dev/versions && echo "$$KORVANE_LOCAL_PYS")
DEBIAN_PYS := $(shell . dev/versions && echo "$$KORVANE_DEBIAN_PYS")
PY ?= $(DEFAULT_PY)
RUN = PY=$(PY) dev/run
# The benchmarks time what a wheel installs: korvane without its test hooks,
# built in a directory of its own.
BENCH_RUN = PY=$(PY) KORVANE_BUILD_DIR=$(CURDIR)/build/release-$(PY) KORVANE_MESON_ARGS=-Dtesting=false dev/run
PYTEST_ARGS ?=

test:
	$(RUN) python3 -m pytest $(PYTEST_ARGS)

# The whole suite under the debug interpreter (python3.Xd), whose reference
# and block counts the leak checks read. Debian builds one for each version
# the root carries; the versions taken from the machine come without one.
test-debug:
	@case " $(LOCAL_PYS) " in *" $(PY) "*) \
		echo "test-debug: no debug interpreter of CPython $(PY) here: that version comes from the machine (PYTHON= or pyenv), not from the Debian root, whose python3.Xd serve $(DEBIAN_PYS)" >&2; \
		exit 2;; \
	esac
	KORVANE_PYTHON=python$(PY)d $(RUN) python$(PY)d -m pytest $(PYTEST_ARGS)

# Every allocation of install(), uninstall() and each native call failed in
# turn, each point in a process of its own (tests/allocation_failure_driver.py),
# under the version's debug interpreter where the Debian root has one; `make
# test` runs the first points of each call and a sample of the rest.
OOM_PYTHON = $(if $(filter $(PY),$(LOCAL_PYS)),python3,python$(PY)d)
test-oom:
	KORVANE_PYTHON=$(OOM_PYTHON) KORVANE_OOM_SWEEP=full $(RUN) $(OOM_PYTHON) -m pytest tests/test_allocation_failure.py $(PYTEST_ARGS)

# The suite against korvane built with ASan and UBSan, on the default version;
# dev/test-asan tells how.
test-asan:
	PY=$(PY) dev/test-asan $(PYTEST_ARGS)

# tests/test_pure.py, the pure-Python korvane's tests, on each interpreter the
# native module refuses that this machine can have: CPython 3.9, 3.10, 3.11,
# PyPy and a free-threaded 3.13, provisioned on first use under build/ (about
# a minute with many cores, a few on two); dev/test-pure tells how.
test-pure:
	dev/test-pure $(PYTEST_ARGS)

# Line, branch and function coverage of src/ by the suite and the whole
# allocation-failure sweep on 3.13 and 3.14 (COVERAGE_PYS), per file and in
# all, from gcovr, with korvane built with gcov in build/coverage-3.X;
# dev/coverage tells what counts and why two versions. About 30 s.
COVERAGE_PYS ?= 3.13 3.14
coverage:
	KORVANE_COVERAGE_PYS="$(COVERAGE_PYS)" dev/coverage $(PYTEST_ARGS)

# Coverage-guided differential fuzzing under libFuzzer, against korvane built
# with ASan and UBSan: each target of fuzz/harness.py (or those FUZZ_TARGETS
# names) for FUZZ_SECONDS, on the default version; dev/fuzz tells how.
FUZZ_SECONDS ?= 180
FUZZ_TARGETS ?=
fuzz:
	PY=$(PY) FUZZ_SECONDS=$(FUZZ_SECONDS) dev/fuzz $(FUZZ_TARGETS)

# Builds an sdist of the working tree, a wheel and the pure-Python wheel from
# it, then installs each into a new virtual environment and tries it there:
# 16-19 s on 2 cores, so outside `make test`.
test-packaging:
	KORVANE_PACKAGING=1 $(RUN) python3 -m pytest tests/test_packaging.py $(PYTEST_ARGS)

# The release files in dist/: the sdist of HEAD, manylinux2014 wheels for
# x86_64 and aarch64 and a musllinux wheel for x86_64 3.13, cross-built by zig
# from that sdist, and the pure-Python wheel; dev/build-wheels tells how. A
# few minutes on first use (the musl CPython of dev/musl-python among them),
# then 11-32 s per wheel.
wheels:
	dev/build-wheels dist

# Each wheel of dist/ installed into a new virtual environment of its
# interpreter, and the suite run against it: natively for x86_64 (the
# musllinux wheel on the musl CPython 3.13 built here), under qemu-user for
# aarch64 (the whole suite on the default version, every unit on the others;
# dev/test-wheels tells which). 30-40 minutes on 2 cores; CI runs
# a subset on aarch64 (.ci/run), about 12 minutes.
test-wheels:
	PYTEST_ARGS="$(PYTEST_ARGS)" dev/test-wheels dist

# The benchmarks write to build/bench-3.X, so that a run leaves the work tree
# as it was; BENCH_OUT=docs writes the README's tables and chart there (from
# the default version).
BENCH_OUT ?= build/bench-$(PY)
bench:
	$(BENCH_RUN) python3 benchmarks/bench.py --out $(BENCH_OUT)

# Instructions per operation under callgrind, stdlib against korvane and the
# peers' published wheels (installed into build/peers-x86_64-3.X), with the
# int floor ratios and a workload; 2-3 minutes. ARCH=aarch64 counts the arm64
# release build under qemu-user with tests/plugin/insn.c instead, beside the
# peers' aarch64 wheels (build/peers-aarch64-3.X), into
# benchmark.instructions.aarch64.txt; about ten minutes.
BENCH_RUN_AARCH64 = ARCH=aarch64 KORVANE_COUNT_INSTRUCTIONS=1 PY=$(PY) \
	KORVANE_BUILD_DIR=$(CURDIR)/build/release-aarch64-$(PY) KORVANE_MESON_ARGS=-Dtesting=false dev/run
bench-instructions:
ifeq ($(ARCH),aarch64)
	$(BENCH_RUN_AARCH64) python3 benchmarks/instructions.py --peers build/peers-aarch64-$(PY) --out $(BENCH_OUT)
else
	$(BENCH_RUN) python3 benchmarks/instructions.py --peers build/peers-x86_64-$(PY) --out $(BENCH_OUT)
endif

# What applications gain: Django, SQLAlchemy, psycopg against a throw-away
# PostgreSQL, and a plain loop, timed with korvane installed and not, and
# counted under callgrind; about 5 minutes.
bench-apps:
	$(BENCH_RUN) python3 benchmarks/apps.py --out $(BENCH_OUT)

# Ten million mixed operations in one process, printing its size as it goes;
# fails when the size still grows after warm-up. Several minutes.
soak:
	$(RUN) python3 benchmarks/soak.py

build:
	$(RUN) true

# Every C and C++ file of the tree, and every shell script of dev/ and .ci/.
FORMATTED = src/*.cpp src/*.hpp fuzz/driver.cpp dev/sanitized_python.cpp tests/foreign_layout/*.c tests/plugin/*.c
SCRIPTS = $(shell grep -l '^\#!.*sh' dev/* .ci/run)

format:
	dev/run sh -c 'clang-format -i $(FORMATTED)'

# What CI holds the tree to: clang-format's layout (.clang-format) and
# shellcheck's warnings, each script read with what it sources.
lint:
	dev/run sh -c 'clang-format --dry-run --Werror $(FORMATTED) && shellcheck -S warning -x --source-path=SCRIPTDIR $(SCRIPTS)'

clean:
	rm -rf build dist
