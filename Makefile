# make test: install what is missing, build, run the C++ and Python suites and a short fuzz run.
# make demo: install what is missing, build, run the quickstart example.
BUILD_DIR ?= build
PYTHON ?= python3
JOBS ?= $(shell nproc)

.PHONY: test demo build bootstrap clean

bootstrap:
	PYTHON=$(PYTHON) scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) -m pytest -q tests/python
	scripts/fuzz_smoke

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) examples/quickstart.py

clean:
	rm -rf $(BUILD_DIR)
