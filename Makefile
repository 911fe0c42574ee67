# `make test` and `make demo` set everything up on a fresh machine: a virtual
# environment in .venv, the build tools, the package with its dependencies.
# The CMake build directory of that package (build/venv) is kept, so a rebuild
# compiles only what changed. It is apart from the folder of a plain
# `pip install .` (build/<wheel tag>, set in pyproject.toml): a build in pip's
# isolated environment clears the CMake files of its folder, so one shared
# folder had every object compiled again at each switch between the two.
# pip's options are spelled as the pip of a stock Python 3.11's venv knows
# them (Debian 12's 23.0.1 has --config-settings, not its short -C).
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
BUILD_DIR := build/venv
TOOLS := $(VENV)/.tools-stamp
BUILD_TOOLS := scikit-build-core==1.2.0 pybind11==3.1.0 cmake==4.5.1 ninja==1.13.2
PYTEST_ARGS ?=

ASAN_VENV := .venv-asan
ASAN_BIN := $(ASAN_VENV)/bin

.PHONY: install test test-asan demo bench clean

$(TOOLS):
	$(PYTHON) -m venv $(VENV)
	$(BIN)/pip install -q --disable-pip-version-check $(BUILD_TOOLS)
	touch $@

install: $(TOOLS)
	$(BIN)/pip install -q --disable-pip-version-check --no-build-isolation --config-settings build-dir=$(BUILD_DIR) '.[test,plot]'

test: install
	$(BIN)/python -m pytest $(PYTEST_ARGS)

# The extensions built with AddressSanitizer and UBSan (build/asan, .venv-asan),
# running the unit and robustness tests. Python's own allocations are not
# tracked (pymalloc off, leak detection off): the reports are about our code.
test-asan:
	test -x $(ASAN_BIN)/python || $(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_BIN)/pip install -q --disable-pip-version-check $(BUILD_TOOLS)
	TESSARY_SANITIZE=ON $(ASAN_BIN)/pip install -q --disable-pip-version-check --no-build-isolation \
		--config-settings build-dir=build/asan '.[test]'
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		PYTHONMALLOC=malloc $(ASAN_BIN)/python -m pytest $(PYTEST_ARGS)

demo: install
	$(BIN)/python examples/annotate.py

bench: install
	for script in bench/*.py; do $(BIN)/python $$script || exit 1; done

clean:
	rm -rf build $(VENV) $(ASAN_VENV)
