# Vandrel's two entry points on a fresh machine (as root, or with sudo):
#   make demo   set up what is missing, then fit the example problems
#   make test   set up what is missing, then run the C++ and Python test suites
SHELL := /bin/bash
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
export PATH := $(VENV)/bin:$(PATH)

CPP_BUILD := build/cpp-tests
SANITIZE_BUILD := build/sanitize

# The compiler runs through ccache where it is installed (scripts/setup.sh does):
# a rerun of make test recompiles only what changed, and the C++ test build and
# the editable extension compile the core with the same flags, so one of them
# takes the other's objects. Paths are hashed relative to the checkout.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CMAKE_CXX_COMPILER_LAUNCHER ?= $(CCACHE)
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
endif
# One compiler name for every build (the editable build finds g++), since
# ccache tells c++ and g++ apart.
ifeq ($(origin CXX),default)
export CXX := g++
endif

# The stages of make test, in order; each one's time is printed as it ends.
TEST_STAGES := setup test-lint test-cpp test-sanitize test-python test-wheel docs

.PHONY: setup demo test test-lint test-cpp test-sanitize test-python test-wheel test-thorough test-lowest bench bench-interrupt bench-large bench-centres bench-coverage bench-schedule wheel sdist test-sdist docs clean

setup:
	@bash scripts/setup.sh

demo: setup
	$(PY) examples/demo.py

test:
	@times=(); for stage in $(TEST_STAGES); do \
	  start=$$SECONDS; \
	  if ! $(MAKE) --no-print-directory $$stage; then \
	    echo "make test: $$stage failed after $$((SECONDS - start)) s"; exit 1; \
	  fi; \
	  times+=("$$stage $$((SECONDS - start)) s"); \
	  echo "make test: $$stage took $$((SECONDS - start)) s"; \
	done; \
	echo "make test: passed in $$SECONDS s ($$(IFS=,; echo "$${times[*]}" | sed 's/,/, /g'))"

# Lint and types: ruff's checks and formatting of the Python tree, clang-format
# over the C++ tree but the bundled headers (the tree is formatted with Debian 12's clang-format 14),
# no function of the core longer than 80 lines (lizard; its complexity limit
# set out of reach, as the length is the rule), and mypy over the package.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' ':!third_party' 2>/dev/null || find core laplace bindings tests/cpp -name '*.[ch]pp')
test-lint:
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	@echo 'clang-format --dry-run -Werror ($(words $(CXX_SOURCES)) C++ files)'
	@clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/lizard --length 80 --CCN 1000 --warnings_only core laplace
	$(PY) -m mypy vandrel

test-cpp:
	cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVANDREL_BUILD_PYTHON=OFF -DVANDREL_BUILD_TESTS=ON > /dev/null
	cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && ctest --output-on-failure

# The core and its C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run.
test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANDREL_BUILD_PYTHON=OFF -DVANDREL_BUILD_TESTS=ON -DVANDREL_SANITIZE=ON > /dev/null
	cmake --build $(SANITIZE_BUILD)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

test-python:
	$(PY) -m pytest

# The self-contained wheel (dist/vandrel-*-manylinux_*.whl): Armadillo
# header-only over the OpenBLAS of scipy-openblas32, repaired by auditwheel.
wheel:
	bash scripts/build_wheel.sh

# The wheel installed into a fresh environment outside the source tree, its
# fits against those of the developer build.
test-wheel: wheel
	$(PY) -m pytest -p no:cacheprovider tests/wheel

# The source distribution (dist/vandrel-*.tar.gz), checked by twine.
sdist:
	bash scripts/build_sdist.sh

# The source distribution installed into a fresh environment with the system's
# Armadillo, ensmallen, BLAS and LAPACK hidden (bundled headers over
# scipy-openblas32), then the Python suite against it (minutes: a full
# compilation and the suite; not part of make test).
test-sdist: setup sdist
	bash scripts/test_sdist.sh

# The property tests with thousands of examples each (minutes, not part of CI).
test-thorough: setup
	VANDREL_HYPOTHESIS_PROFILE=thorough $(PY) -m pytest tests/python/test_properties.py

# The Python suite against the lowest supported NumPy, SciPy and scikit-learn,
# installed with the package into a throwaway environment (minutes; not part of
# make test). scikit-learn 1.6 hands pytest 9 a generator it refuses, hence
# pytest < 9; -P keeps the source tree's vandrel/ off the import path.
LOWEST := numpy==1.24.0 scipy==1.10.0 scikit-learn==1.6.0
LOWEST_VENV := build/lowest-venv
test-lowest: setup
	rm -rf $(LOWEST_VENV)
	python3 -m venv $(LOWEST_VENV)
	$(LOWEST_VENV)/bin/pip install -q $(LOWEST) "pytest<9" hypothesis "mypy>=1.10"
	$(LOWEST_VENV)/bin/pip install -q . --config-settings=build-dir=build/lowest-wheel
	$(LOWEST_VENV)/bin/python -P -m pytest -p no:cacheprovider tests/python

# The documentation (docs/_build/html): user guide, API reference from the
# docstrings, the gallery (every examples/gallery/plot_*.py, run at build time)
# and the benchmark page. Warnings are errors.
DOCS_GENERATED := docs/_build docs/api docs/auto_examples docs/gen_modules docs/sg_execution_times.rst
docs: setup
	rm -rf $(DOCS_GENERATED)
	MPLBACKEND=Agg $(PY) -m sphinx -W --keep-going -q -b html docs docs/_build/html

# The timings against the peers, then the 'exact' and 'fast' fit schedules
# side by side on every standard problem (three seeds, two at N = 4000; the
# schedule tables take most of an hour, bench-schedule has five seeds).
bench: setup
	$(PY) benchmarks/bench_fit.py
	nice -n 5 $(PY) benchmarks/bench_schedule.py --seeds 3 --large-seeds 2
	nice -n 5 $(PY) benchmarks/bench_schedule_bernoulli.py --seeds 3

# A million rows in memory and 2e7 rows as Dask arrays against scikit-learn
# (needs about 12 GB of free memory and most of an hour; see benchmarks/README.md).
bench-large: setup
	$(PY) benchmarks/bench_large.py

# The 'exact' and 'fast' fit schedules side by side, Gaussian then Bernoulli,
# at the scripts' default seeds; the N = 4000 rows take most of an hour.
bench-schedule: setup
	nice -n 5 $(PY) benchmarks/bench_schedule.py
	nice -n 5 $(PY) benchmarks/bench_schedule_bernoulli.py

# Accuracy of RVR with n_basis random centres against the full basis and other rules.
bench-centres: setup
	$(PY) benchmarks/bench_centres.py

bench-interrupt: setup
	$(PY) benchmarks/bench_interrupt.py

# Coverage of RVR's ±2σ predictive band on test data against a Gaussian
# process (standard problems, n = 20 to 1000, three seeds; about 15 minutes).
bench-coverage: setup
	$(PY) benchmarks/bench_coverage.py

clean:
	rm -rf build dist $(DOCS_GENERATED)
