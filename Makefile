# The front door: `make test` and `make bench` provision the CPython 3.14
# environment when it is missing, build korvane, then run.
.PHONY: test bench build format clean

PYTEST_ARGS ?=

test:
	dev/run python3 -m pytest $(PYTEST_ARGS)

bench:
	dev/run python3 benchmarks/bench.py

build:
	dev/run true

format:
	dev/run sh -c 'clang-format -i src/*.cpp src/*.hpp'

clean:
	rm -rf build dist
