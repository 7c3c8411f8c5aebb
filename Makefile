# Two commands do everything on a fresh machine:  make demo  and  make test.
SHELL := /bin/bash
.DEFAULT_GOAL := test
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2

VENV := .venv
PY := $(VENV)/bin/python
DEPS_STAMP := $(VENV)/.deps-installed
PACKAGE_STAMP := $(VENV)/.package-installed
NATIVE_BUILD := build/native
SOURCES := $(shell find bindings graph analytics weighted importers -name '*.hpp' -o -name '*.cpp' 2>/dev/null) \
           CMakeLists.txt pyproject.toml kestrune.pyi

.PHONY: test demo setup native-test python-test bench sanitize stress clean

$(PY):
	@py=$$(tools/find-python.sh) && echo "creating $(VENV) with $$py" && "$$py" -m venv $(VENV)

$(DEPS_STAMP): pyproject.toml tools/requirements.py | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $$($(PY) tools/requirements.py test)
	@touch $@

$(PACKAGE_STAMP): $(SOURCES) $(DEPS_STAMP)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

setup: $(PACKAGE_STAMP)

native-test:
	@tools/ensure-gtest.sh
	cmake -S . -B $(NATIVE_BUILD) -DKESTRUNE_PYTHON=OFF -DKESTRUNE_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(NATIVE_BUILD)
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure

python-test: setup
	$(PY) -m pytest -q

test: native-test python-test

demo: setup
	$(PY) examples/quickstart.py

clean:
	rm -rf build $(VENV)
