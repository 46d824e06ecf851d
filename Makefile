# The front door: `make test` and `make bench` provision the CPython 3.14
# environment when it is missing, build korvane, then run.
.PHONY: test test-debug test-asan bench build format clean test-packaging soak

PYTEST_ARGS ?=

test:
	dev/run python3 -m pytest $(PYTEST_ARGS)

# The whole suite under the debug interpreter (python3.14d), whose reference
# and block counts the leak checks read.
test-debug:
	KORVANE_PYTHON=python3.14d dev/run python3.14d -m pytest $(PYTEST_ARGS)

# The whole suite against korvane built with AddressSanitizer and
# UndefinedBehaviorSanitizer, with asserts and libstdc++'s own checks (a read
# of an empty std::optional, an index past a std::array), in build/asan. The
# tests run under build/asan/venv/bin/python3, built from
# dev/sanitized_python.cpp: the interpreter's own main() linked with the
# sanitizer runtimes, in a virtual environment that also sees the packages of
# dev/run's one. PYTHONMALLOC=malloc hands every object to ASan's allocator.
# That interpreter is sys.executable and first on PATH, so the Python processes
# the tests start are sanitized too, while other programs (initdb, postgres,
# mypy) run as they are: a runtime preloaded into every process would hold each
# of them to the leak check. An interpreter without the runtimes (python3.14d,
# which one test starts) still loads this build: verify_asan_link_order=0 lets
# the runtime come in with korvane, which then checks its own stack and
# globals only.
#
# The sanitizers write their reports into a fresh directory and any file there
# fails the run, so a report from a child whose exit status a test ignores, or
# from the pytest process itself, whose stderr pytest captures, still counts.
# UBSan ends the process it finds a fault in. dev/lsan.supp filters leaks of
# other libraries. Leak stacks stop near the first interpreter frame (it keeps
# no frame pointers); KORVANE_ASAN_OPTIONS=fast_unwind_on_malloc=0 gives whole
# ones, far more slowly. A change of ASAN_MESON_ARGS sets build/asan up anew.
ASAN_MESON_ARGS = -Db_sanitize=address,undefined -Db_lundef=false -Db_ndebug=false \
	-Dcpp_args=['-g','-fno-omit-frame-pointer','-fno-sanitize-recover=all','-D_GLIBCXX_ASSERTIONS']
ASAN_OPTIONS_ALL = detect_leaks=1:verify_asan_link_order=0:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1

test-asan:
	@if [ "$$(cat build/asan/.meson-args 2>/dev/null)" != "$(ASAN_MESON_ARGS)" ]; then \
		rm -rf build/asan && mkdir -p build/asan && printf '%s\n' "$(ASAN_MESON_ARGS)" >build/asan/.meson-args; \
	fi
	@echo "test-asan: korvane in build/asan, the suite under build/asan/venv/bin/python3"
	@KORVANE_BUILD_DIR=$(CURDIR)/build/asan KORVANE_MESON_ARGS="$(ASAN_MESON_ARGS)" dev/run sh -c '\
		venv=$$KORVANE_BUILD_DIR/venv; \
		if [ dev/sanitized_python.cpp -nt "$$venv/bin/python3" ]; then \
			mkdir -p "$$venv/bin" "$$venv/lib/python3.14/site-packages" && \
			printf "home = /usr/bin\ninclude-system-site-packages = true\n" >"$$venv/pyvenv.cfg" && \
			python3 -c "import site; print(site.getsitepackages()[0])" \
				>"$$venv/lib/python3.14/site-packages/dev-run-venv.pth" && \
			g++ -std=c++20 -O1 -g -fsanitize=address,undefined -o "$$venv/bin/python3.new" \
				dev/sanitized_python.cpp $$(python3-config --embed --ldflags) && \
			mv -f "$$venv/bin/python3.new" "$$venv/bin/python3" || exit 2; \
		fi; \
		reports=$$(mktemp -d) || exit 2; \
		export PATH="$$venv/bin:$$PATH" PYTHONMALLOC=malloc \
			ASAN_OPTIONS="$(ASAN_OPTIONS_ALL):log_path=$$reports/asan$${KORVANE_ASAN_OPTIONS:+:$$KORVANE_ASAN_OPTIONS}" \
			LSAN_OPTIONS="suppressions=$(CURDIR)/dev/lsan.supp:print_suppressions=0" \
			UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$$reports/ubsan"; \
		python3 -m pytest "$$@"; \
		status=$$?; \
		if [ -n "$$(ls -A "$$reports")" ]; then \
			cat "$$reports"/*; echo "test-asan: the sanitizer reports above fail the run" >&2; status=1; \
		fi; \
		rm -rf "$$reports"; exit $$status' test-asan $(PYTEST_ARGS)

# Builds an sdist of the working tree and a wheel from it, then installs the
# wheel into a new virtual environment and tries it there: about 35 s, so
# outside `make test`.
test-packaging:
	KORVANE_PACKAGING=1 dev/run python3 -m pytest tests/test_packaging.py $(PYTEST_ARGS)

bench:
	dev/run python3 benchmarks/bench.py

# Ten million mixed operations in one process, printing its size as it goes;
# fails when the size still grows after warm-up. Several minutes.
soak:
	dev/run python3 benchmarks/soak.py

build:
	dev/run true

format:
	dev/run sh -c 'clang-format -i src/*.cpp src/*.hpp'

clean:
	rm -rf build dist
