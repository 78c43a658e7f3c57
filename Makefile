# make test: install what is missing, build, run the C++ and Python suites and a short fuzz run.
# make demo: install what is missing, build the module, run the quickstart example.
# make sanitize: the C++ and Python suites against an ASan + UBSan build with checked iterators.
# make histories [HISTORIES=300] [HISTORY_LENGTH=60]: the index differential test over many random
#   histories (make test runs a few).
BUILD_DIR ?= build
PYTHON ?= python3
JOBS ?= $(shell nproc)
HISTORIES ?= 300
HISTORY_LENGTH ?= 60

.PHONY: test demo configure build build-module sanitize bootstrap clean histories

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

histories: build-module
	VARNOKE_HISTORIES=$(HISTORIES) VARNOKE_HISTORY_LENGTH=$(HISTORY_LENGTH) PYTHONPATH=$(CURDIR)/$(BUILD_DIR) \
		$(PYTHON) -m pytest -q -rx tests/python/test_index_differential.py

demo: build-module
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) examples/quickstart.py

sanitize: bootstrap
	PYTHON=$(PYTHON) scripts/sanitize

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz
