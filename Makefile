# `make test` and `make demo` set everything up on a fresh machine: a virtual
# environment in .venv, the build tools, the package with its dependencies.
# The CMake build directory (build/) is kept, so a rebuild compiles only what
# changed.
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
TOOLS := $(VENV)/.tools-stamp
BUILD_TOOLS := scikit-build-core==1.2.0 pybind11==3.1.0 cmake==4.5.1 ninja==1.13.2
PYTEST_ARGS ?=

.PHONY: install test test-asan demo bench clean

$(TOOLS):
	$(PYTHON) -m venv $(VENV)
	$(BIN)/pip install -q --disable-pip-version-check $(BUILD_TOOLS)
	touch $@

install: $(TOOLS)
	$(BIN)/pip install -q --disable-pip-version-check --no-build-isolation '.[test,plot]'

test: install
	$(BIN)/python -m pytest $(PYTEST_ARGS)

demo: install
	$(BIN)/python examples/annotate.py

bench: install
	for script in bench/*.py; do $(BIN)/python $$script || exit 1; done

clean:
	rm -rf build $(VENV)
