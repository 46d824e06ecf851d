# The front door: `make test` and `make bench` provision the CPython 3.14
# environment when it is missing, build korvane, then run.
.PHONY: test test-debug test-asan bench build format clean

PYTEST_ARGS ?=

test:
	dev/run python3 -m pytest $(PYTEST_ARGS)

# The whole suite under the debug interpreter (python3.14d), whose reference
# and block counts the leak checks read.
test-debug:
	KORVANE_PYTHON=python3.14d dev/run python3.14d -m pytest $(PYTEST_ARGS)

bench:
	dev/run python3 benchmarks/bench.py

build:
	dev/run true

format:
	dev/run sh -c 'clang-format -i src/*.cpp src/*.hpp'

clean:
	rm -rf build dist
