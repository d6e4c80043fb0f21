# Entry points: `make test` (everything a fresh machine needs, then every test,
# plainly and under AddressSanitizer + UBSan, then each fuzzer briefly) and
# `make demo` (only what vessa-service and vessa-sync need, then the demo).
JOBS       ?= 2
BUILD      ?= build
ASAN_BUILD ?= build-asan

# `make fuzz SECONDS=N` fuzzes each target N seconds; the test run gives each
# a short bounded time. `make soak KILLS=N SEEDS=a,b` runs the kill harness
# long: N client kills per seed (500 and 50 service kills in all by default);
# `make soak SCALED=1` runs it against the scaled service (three instances on
# PostgreSQL and radosgw behind HAProxy), each service kill ending one
# instance, now and then all three, and its `check` judging the stores.
SECONDS       ?= 60
FUZZ_SECONDS  ?= 15
KILLS         ?= 100
SERVICE_KILLS ?= 10
# Seeds 2, 5 and 6 once failed (deleted folders came back after a crash).
SEEDS         ?= 2,5,6,9,10
SCALED        ?=

# The groups of scripts/install-deps each entry point needs: the demo builds
# and runs only vessa-service and vessa-sync, a build has the desktop client,
# the tests and the benchmarks too, and the engines of the scaled service's
# tests (Ceph and HAProxy).
DEMO_DEPS  := demo
BUILD_DEPS := demo desktop test package scaled
FUZZ_DEPS  := demo fuzz
DEMO_TARGETS := vessa-service vessa-sync

.PHONY: all deps deps-demo deps-all configure build build-asan test test-plain test-asan test-fuzz fuzz soak bench demo package clean

all: build

deps:
	@scripts/install-deps $(BUILD_DEPS)

deps-demo:
	@scripts/install-deps $(DEMO_DEPS)

deps-all:
	@scripts/install-deps all

# A folder the demo configured has no tests, benchmarks or desktop client: it
# is configured again with them, keeping what CMake found before.
configure:
	@if ! grep -qx 'VESSA_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null || [ ! -f $(BUILD)/build.ninja ]; then \
	  echo "configuring $(BUILD) with the tests, the benchmarks and the desktop client"; \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_TESTS=ON -DVESSA_DESKTOP=ON; \
	fi

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESSA_SANITIZE=ON -DVESSA_BENCH=OFF

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-fuzz:
	@scripts/install-deps $(FUZZ_DEPS)
	scripts/fuzz $(FUZZ_SECONDS)

# Every package first, so that one installation serves the three runs.
test: deps-all test-plain test-asan test-fuzz

fuzz:
	@scripts/install-deps $(FUZZ_DEPS)
	scripts/fuzz $(SECONDS)

soak: build
	$(BUILD)/tests/vessa_soak --kills $(KILLS) --service-kills $(SERVICE_KILLS) --seeds $(SEEDS) $(if $(SCALED),--scaled)

bench: build
	@for b in $(BUILD)/bench/vessa_bench_*; do echo "== $$b"; $$b; done

# The Debian package, written to $(BUILD)/vessa_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack

# Configured without the tests, benchmarks and desktop client where nothing
# is configured yet, so that their packages are not needed; a folder
# configured with them is left so.
demo: deps-demo
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  echo "configuring $(BUILD) for vessa-service and vessa-sync alone"; \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_TESTS=OFF -DVESSA_DESKTOP=OFF; \
	fi
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@BUILD=$(BUILD) scripts/demo

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
