# The front door: deps, build, run, test, bench.
#   make run    installs what is missing, builds, runs kestrelix in a simulated network
#   make test   installs what is missing, builds (plain and ASan+UBSan), runs every test

SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan test unit-test e2e-test run bench clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	ninja -C $(BUILD)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRELIX_SANITIZE=ON >/dev/null
	ninja -C $(ASAN_BUILD)

unit-test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -L unit
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) -L unit
	cd $(BUILD) && ctest --output-on-failure -L netns

e2e-test: build
	bash tests/e2e/run-all $(BUILD)/kestrelix

test: unit-test e2e-test

run: build
	bash scripts/run-in-netns $(BUILD)/kestrelix -log-level info

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
