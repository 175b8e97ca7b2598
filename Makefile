# Entry points: `make demo` runs the system against the simulated headset, `make report` runs it
# headless on a named scenario for a fixed time and writes report/accuracy-latency.md and .json,
# `make test` the tests (and then replays the fuzz corpora), `make fuzz` runs the fuzz targets for
# real.
BUILD_DIR ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
comma := ,
# The fuzz build (clang, libFuzzer with ASan and UBSan) and `make fuzz`: seconds and parallel jobs
# per target, executions at which a target stops, and the targets (all when empty).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
FUZZ_RUNS ?= 10000000
FUZZ_TARGETS ?=
# `make report`: the scenario (scripts/demo.d/scenarios.txt) and seconds after every part is ready.
REPORT_SCENARIO ?= short
REPORT_SECONDS ?= 30

ifneq ($(SANITIZE),)
BUILD_DIR := build-$(subst $(comma),-,$(SANITIZE))
CMAKE_FLAGS += -DORVEL_SANITIZE=$(SANITIZE) -DCMAKE_BUILD_TYPE=Debug
endif

.PHONY: deps configure build test demo report clean fuzz-configure fuzz-build fuzz-replay fuzz

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory fuzz-replay

fuzz-configure: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DORVEL_FUZZ=ON -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++

fuzz-build: fuzz-configure
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

# Every fuzz target once over its corpus and regression inputs (seconds; no fuzzing).
fuzz-replay: fuzz-build
	@cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

fuzz: fuzz-build
	@bash scripts/fuzz-run $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_RUNS) $(FUZZ_TARGETS)

demo: build
	@bash scripts/demo $(BUILD_DIR)

report: build
	@DEMO_SCENARIO=$(REPORT_SCENARIO) DEMO_SECONDS=$(REPORT_SECONDS) DEMO_REPORT=report \
	  DEMO_HEADLESS=1 bash scripts/demo $(BUILD_DIR)

clean:
	rm -rf build build-*
