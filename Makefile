# make test: install what is missing, build, run the C++ and Python suites and a short fuzz run.
# make demo: install what is missing, build the module, run the quickstart example.
# make sanitize: the C++ and Python suites against an ASan + UBSan build with checked iterators.
BUILD_DIR ?= build
PYTHON ?= python3
JOBS ?= $(shell nproc)

.PHONY: test demo configure build build-module sanitize bootstrap clean

bootstrap:
	PYTHON=$(PYTHON) scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PYTHON))

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-module: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target varnoke

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) -m pytest -q tests/python
	scripts/fuzz_smoke

demo: build-module
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) examples/quickstart.py

sanitize: bootstrap
	PYTHON=$(PYTHON) scripts/sanitize

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz
