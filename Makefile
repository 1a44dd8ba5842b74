# The front door: deps, build, run, test, bench.
#   make run    installs what is missing, builds, runs kestrelix in a simulated network
#   make test   installs what is missing, checks the formatting, builds (plain and
#               ASan+UBSan), runs every test
#   make dist   static executables (x86_64, aarch64) with their documents, SBOM, copyright
#               and relink kits in $(BUILD)/dist (scripts/dist; libraries: scripts/static-deps)
#   make dist RELEASE=1  the same, refusing a lock that is behind Debian 12's suites
#   make static-deps-check  what the static executables' lock pins that Debian 12 has newer
#   make portable-test  checks that the static executables run on hosts other than this one
#   make clean  removes every build folder below

SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan test format-check unit-test e2e-test lab-test fuzz-test \
	tsan-test run demo bench package package-test dist static-deps-check portable-test \
	static-unit-test clean

all: build

deps:
	@bash scripts/install-deps

# The binary alone; the unit tests are built (and run) under ASan+UBSan.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	ninja -C $(BUILD) kestrelix

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRELIX_SANITIZE=ON >/dev/null
	ninja -C $(ASAN_BUILD)

unit-test: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) -L unit
	cd $(ASAN_BUILD) && ctest --output-on-failure -L netns

e2e-test: build
	bash tests/e2e/run-all $(BUILD)/kestrelix

# The concurrent parts (signal queue, context, STUN exchanges and votes, executor) under
# ThreadSanitizer.
TSAN_TESTS := base_test utils_test net_test stuncheck_test geolocation_test core_test
tsan-test: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELIX_TSAN=ON >/dev/null
	ninja -C $(TSAN_BUILD) $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do echo "tsan: $$t"; \
	  TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/$$t --gtest_brief=1 || exit 1; done

# The simulated network's end-to-end suite (tests/lab).
lab-test: build
	@if [[ -f tests/lab/run-tests ]]; then bash tests/lab/run-tests $(BUILD)/kestrelix; fi

# Every fuzz target for a short while on its seed corpus (clang's libFuzzer).
fuzz-test: deps
	CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRELIX_TESTS=OFF -DKESTRELIX_FUZZ=ON >/dev/null
	ninja -C $(FUZZ_BUILD)
	@set -o pipefail; for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
	  [[ -x $$f ]] || continue; n=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/work/$$n; \
	  echo "fuzz: $$n"; $$f -max_total_time=$${FUZZ_SECONDS:-10} -print_final_stats=0 \
	    $(FUZZ_BUILD)/work/$$n fuzz/corpus/$$n 2>&1 | tail -2 || exit 1; \
	done

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELIX_TESTS=OFF \
	  -DKESTRELIX_BENCH=ON >/dev/null
	ninja -C $(BENCH_BUILD)

# Checks, never rewrites: the first stage of `make test`. The sources follow .clang-format,
# and every module's DEPS are exactly what its files include.
format-check: deps
	bash scripts/check-format
	python3 scripts/module-graph

# Stages run in order (format first), also under make -j.
test: deps
	$(MAKE) format-check
	$(MAKE) unit-test
	$(MAKE) tsan-test
	$(MAKE) fuzz-test
	$(MAKE) e2e-test
	$(MAKE) lab-test

# kestrelix in the simulated network (tests/lab): nothing leaves the machine.
run demo: build
	bash tests/lab/demo $(BUILD)/kestrelix

# The Debian package (Debian 12 amd64) from the binary `make build` made:
# $(BUILD)/kestrelix_1.0.9-1_amd64.deb, by CPack from the install rules; the binary is
# stripped, Depends come from dpkg-shlibdeps.
package: build
	rm -f $(BUILD)/kestrelix_*.deb
	cd $(BUILD) && cpack -G DEB
	@dpkg-deb --field $(BUILD)/kestrelix_*.deb Package Version Architecture Depends

# The package checked and installed on a clean system: the schema's own cases, the shipped
# examples (systemd-analyze verify), the manual page, the READMEs' figures against the
# package, lintian (no errors), then apt-get install into a fresh Debian 12 root and runs
# there (packaging/install-test; the root is cached in /var/cache/kestrelix-ci), and the
# units under systemd as PID 1 in a container (packaging/systemd-test).
package-test: package
	python3 tests/schema_check_test.py
	bash tests/examples_check.sh
	mandoc -Tlint -Wwarning man/kestrelix.1
	bash packaging/readme-check $(BUILD)/kestrelix_*.deb
	lintian --fail-on error --info $(BUILD)/kestrelix_*.deb
	bash packaging/install-test $(BUILD)/kestrelix_*.deb
	bash packaging/systemd-test $(BUILD)/kestrelix_*.deb

# The static executables, from Debian 12's pinned packages (scripts/static-deps.lock; the
# prefixes are cached in /var/cache/kestrelix-static). The SBOM writer's and the lock
# checker's own tests first (tests/static-deps: stand-ins for apt, no network);
# scripts/dist prints whether the lock is behind Debian 12 and, with RELEASE=1, refuses it.
RELEASE ?= 0
dist: deps
	python3 tests/sbom/sbom_test.py
	bash tests/static-deps/lock_test.sh
	RELEASE=$(RELEASE) bash scripts/dist $(BUILD)

# Lists the lock's lines Debian 12 (bookworm, -updates, -security) has newer versions of;
# exit status 1 when there is one (scripts/static-deps --update-lock rewrites them).
static-deps-check:
	bash scripts/static-deps --check

# The unit tests of the network layer and of confinement, linked static (x86_64).
STATIC_TESTS := net_test confine_test
STATIC_TEST_BUILD ?= $(BUILD)/static-tests
static-unit-test: deps
	cmake -S . -B $(STATIC_TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRELIX_STATIC=ON -DKESTRELIX_STATIC_PREFIX=$$(bash scripts/static-deps x86_64) >/dev/null
	ninja -C $(STATIC_TEST_BUILD) $(STATIC_TESTS)
	@for t in $(STATIC_TESTS); do echo "static: $$t"; \
	  $(STATIC_TEST_BUILD)/$$t --gtest_brief=1 || exit 1; done

# The static executables on other hosts: tests/portable/run-all when present; at least,
# neither binary asks for a program interpreter or a shared library.
portable-test: dist static-unit-test
	@if [[ -f tests/portable/run-all ]]; then \
	  bash tests/portable/run-all $(BUILD)/dist $(STATIC_TEST_BUILD); \
	else \
	  bash scripts/check-static $(BUILD)/static-x86_64/kestrelix $(BUILD)/static-aarch64/kestrelix; \
	fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
