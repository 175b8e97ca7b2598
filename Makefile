# Entry points: `make demo` runs the system against the simulated headset, `make test` the tests.
BUILD_DIR ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
comma := ,

ifneq ($(SANITIZE),)
BUILD_DIR := build-$(subst $(comma),-,$(SANITIZE))
CMAKE_FLAGS += -DORVEL_SANITIZE=$(SANITIZE) -DCMAKE_BUILD_TYPE=Debug
endif

.PHONY: deps configure build test demo clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

demo: build
	@bash scripts/demo $(BUILD_DIR)

clean:
	rm -rf build build-*
