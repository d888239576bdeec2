# Front door over CMake. `make demo` runs the main job, `make test` builds and runs every test,
# `make sanitize` runs the suite under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer. Each configuration has a build directory of its own.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS := --output-on-failure --no-tests=error -j $(JOBS)
# A comma cannot be written inside $(call ...) arguments.
comma := ,

# configure_and_build(dir, extra cmake flags)
define configure_and_build
	cmake -S . -B $(1) $(CMAKE_FLAGS) $(2)
	cmake --build $(1) -j $(JOBS)
endef

.PHONY: all build demo test sanitize asan tsan clean bench bench-quick

all: build

build:
	$(call configure_and_build,$(BUILD),)

demo: build
	./$(BUILD)/demo/nodra-demo

test: build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

sanitize: asan tsan

asan:
	$(call configure_and_build,build-asan,-DCMAKE_BUILD_TYPE=Debug -DNODRA_SANITIZE=address$(comma)undefined)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan $(CTEST_FLAGS)

tsan:
	$(call configure_and_build,build-tsan,-DCMAKE_BUILD_TYPE=Debug -DNODRA_SANITIZE=thread)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan $(CTEST_FLAGS)

clean:
	rm -rf $(BUILD) build-asan build-tsan

# Benchmarks: frame encoding and acceptance, sending, and receiving side by side with plain
# loops and libuv on loopback. The tables and the plot go to $(BENCH_OUT).
BENCH_OUT ?= $(BUILD)/bench-results
BENCH_MISSING := not built: install libbenchmark-dev and libuv1-dev (gnuplot-nox for the plot), then run make again

# run_benchmarks(micro-benchmark flags, receive benchmark flags)
define run_benchmarks
	@for b in nodra-microbench nodra-receive-bench; do \
	  test -x $(BUILD)/bench/$$b || { echo "$$b $(BENCH_MISSING)"; exit 1; }; done
	./$(BUILD)/bench/nodra-microbench $(1)
	./$(BUILD)/bench/nodra-receive-bench $(2) --out $(BENCH_OUT)
endef

bench: build
	$(call run_benchmarks,,)

# Under a minute, for a smoke run; figures from it are rough.
bench-quick: build
	$(call run_benchmarks,--benchmark_min_time=0.05,--quick)

# ---- Hostile input: libFuzzer targets and valgrind memcheck ----
# `make fuzz` builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS; any finding fails.
# `make memcheck` runs the unit suites under valgrind; any memory error or leak fails.
FUZZ_SECONDS ?= 60

.PHONY: fuzz memcheck clean-hardening

fuzz:
	cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DNODRA_FUZZ=ON \
	  -DNODRA_SANITIZE=address$(comma)undefined -DNODRA_BUILD_TESTS=OFF -DNODRA_BUILD_TOOLS=OFF
	cmake --build build-fuzz -j $(JOBS) --target nodra_fuzzers
	sh fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

memcheck: build
	sh tests/memcheck.sh $(BUILD)

clean: clean-hardening
clean-hardening:
	rm -rf build-fuzz
