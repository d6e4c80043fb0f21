# Entry points: `make test` (everything a fresh machine needs, then every test,
# plainly and under AddressSanitizer + UBSan) and `make demo`.
JOBS       ?= 2
BUILD      ?= build
ASAN_BUILD ?= build-asan

# `make fuzz SECONDS=N` fuzzes each target N seconds; the test run gives each
# a short bounded time. `make soak KILLS=N SEEDS=a,b` runs the kill harness
# long: N client kills per seed (500 and 50 service kills in all by default).
SECONDS       ?= 60
FUZZ_SECONDS  ?= 15
KILLS         ?= 100
SERVICE_KILLS ?= 10
# Seeds 2, 5 and 6 once failed (deleted folders came back after a crash).
SEEDS         ?= 2,5,6,9,10

.PHONY: all deps build build-asan test test-plain test-asan test-fuzz fuzz soak bench demo package clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESSA_SANITIZE=ON -DVESSA_BENCH=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

test: test-plain test-asan test-fuzz

fuzz: deps
	scripts/fuzz $(SECONDS)

soak: build
	$(BUILD)/tests/vessa_soak --kills $(KILLS) --service-kills $(SERVICE_KILLS) --seeds $(SEEDS)

bench: build
	@for b in $(BUILD)/bench/vessa_bench_*; do echo "== $$b"; $$b; done

# The Debian package, written to $(BUILD)/vessa_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack

demo: build
	@BUILD=$(BUILD) scripts/demo

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
