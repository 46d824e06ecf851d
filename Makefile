# The front door: `make test` and `make bench` provision the environment when
# it is missing, build korvane, then run. PY=3.X picks the CPython version
# (make test PY=3.13); the default and the choices are in dev/versions.
.PHONY: test test-debug test-oom test-asan coverage fuzz bench bench-instructions bench-apps build format clean test-packaging soak wheels test-wheels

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

# Builds an sdist of the working tree and a wheel from it, then installs the
# wheel into a new virtual environment and tries it there: about 35 s, so
# outside `make test`.
test-packaging:
	KORVANE_PACKAGING=1 $(RUN) python3 -m pytest tests/test_packaging.py $(PYTEST_ARGS)

# The release files in dist/: the sdist of HEAD and manylinux2014 wheels for
# x86_64 and aarch64, cross-built by zig from that sdist; dev/build-wheels
# tells how. A few minutes per wheel on first use, then about a minute.
wheels:
	dev/build-wheels dist

# Each wheel of dist/ installed into a new virtual environment of its
# interpreter, and the suite run against it: natively for x86_64, under
# qemu-user for aarch64 (the whole suite on the default version, every unit on
# the others; dev/test-wheels tells which). About 35 minutes.
test-wheels:
	PYTEST_ARGS="$(PYTEST_ARGS)" dev/test-wheels dist

# The README's table and chart in docs/ come from the default version; another
# version's go to build/bench-3.X.
bench:
	$(BENCH_RUN) python3 benchmarks/bench.py $(if $(filter-out $(DEFAULT_PY),$(PY)),--out build/bench-$(PY))

# Instructions per operation under callgrind, stdlib against korvane, with the
# int floor ratios and a workload; 2-3 minutes. docs/ on the default version.
bench-instructions:
	$(BENCH_RUN) python3 benchmarks/instructions.py $(if $(filter-out $(DEFAULT_PY),$(PY)),--out build/bench-$(PY))

# What applications gain: Django, SQLAlchemy, psycopg against a throw-away
# PostgreSQL, and a plain loop, timed with korvane installed and not, and
# counted under callgrind; about 5 minutes. docs/ on the default version.
bench-apps:
	$(BENCH_RUN) python3 benchmarks/apps.py $(if $(filter-out $(DEFAULT_PY),$(PY)),--out build/bench-$(PY))

# Ten million mixed operations in one process, printing its size as it goes;
# fails when the size still grows after warm-up. Several minutes.
soak:
	$(RUN) python3 benchmarks/soak.py

build:
	$(RUN) true

format:
	dev/run sh -c 'clang-format -i src/*.cpp src/*.hpp'

clean:
	rm -rf build dist
