# make test: install what is missing, build, run the C++ and Python suites and a short fuzz run.
# make demo: install what is missing, build the module, run the quickstart example.
# make wheel: a wheel for CPython 3.11 and later (stable ABI) with the shared libraries it needs inside,
#   in dist/.
# make sanitize: the C++ and Python suites against an ASan + UBSan build with checked iterators.
# make histories [HISTORIES=300] [HISTORY_LENGTH=60]: the index differential test over many random
#   histories (make test runs a few).
# The Python packages live in the venv VENV, made by scripts/bootstrap from PYTHON; everything below
# runs its interpreter VENV_PY.
BUILD_DIR ?= build
PYTHON ?= python3
VENV ?= $(CURDIR)/.venv
VENV_PY = $(VENV)/bin/python
JOBS ?= $(shell nproc)
HISTORIES ?= 300
HISTORY_LENGTH ?= 60

.PHONY: test demo wheel configure build build-module sanitize bootstrap clean histories

bootstrap:
	PYTHON=$(PYTHON) VENV=$(VENV) scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(VENV_PY)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-module: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target varnoke

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(VENV_PY) -m pytest -q tests/python
	PYTHON=$(VENV_PY) scripts/fuzz_smoke

histories: build-module
	VARNOKE_HISTORIES=$(HISTORIES) VARNOKE_HISTORY_LENGTH=$(HISTORY_LENGTH) PYTHONPATH=$(CURDIR)/$(BUILD_DIR) \
		$(VENV_PY) -m pytest -q -rx tests/python/test_index_differential.py

demo: build-module
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(VENV_PY) examples/quickstart.py

wheel:
	PYTHON=$(PYTHON) VENV=$(VENV) scripts/bootstrap --wheel
	rm -rf dist
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PY) -m pip wheel --no-build-isolation --no-deps -w dist/raw .
	PATH=$(VENV)/bin:$$PATH $(VENV_PY) -m auditwheel repair -w dist dist/raw/varnoke-*.whl
	rm -rf dist/raw

sanitize: bootstrap
	PYTHON=$(VENV_PY) scripts/sanitize

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz dist
