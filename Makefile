# Vandrel's two entry points on a fresh machine (as root, or with sudo):
#   make demo   set up what is missing, then fit the example problems
#   make test   set up what is missing, then run the C++ and Python test suites
SHELL := /bin/bash
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
export PATH := $(VENV)/bin:$(PATH)

CPP_BUILD := build/cpp-tests

.PHONY: setup demo test test-cpp test-python bench clean

setup:
	@bash scripts/setup.sh

demo: setup
	$(PY) examples/demo.py

test: setup
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-python

test-cpp:
	cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVANDREL_BUILD_PYTHON=OFF -DVANDREL_BUILD_TESTS=ON > /dev/null
	cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && ctest --output-on-failure

test-python:
	$(PY) -m pytest

bench: setup
	$(PY) benchmarks/bench_fit.py

clean:
	rm -rf build
