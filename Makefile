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

# ---- Windows: nodra.dll cross-built with mingw-w64 and tested under Wine ----
# `make win32-test` (i686, the target platform, under wine32) and `make win64-test` (x86_64,
# under wine64) build the DLL, the tests, the demo and the tools in build-win32/ or build-win64/,
# run every test under Wine (ctest runs them through the toolchain's emulator), run the demo's
# host there against its device in the native build, and build an outside host program against
# the installed DLL, which exchanges frames with the simulated device of the native build. win32-test also builds the DLL alone with the
# compiler's win32 thread model. Wine runs in a prefix of each build directory's own.
WINE32 := /usr/lib/wine/wine
WINE64 := /usr/lib/wine/wine64
WIN_TOOLCHAINS := cmake/toolchains
WIN_NO_WINE32 := install it: dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386

.PHONY: win32-test win64-test win-tools-32 win-tools-64 clean-windows

# require_tool(command or path, what to do when it is missing)
define require_tool
	@command -v $(1) >/dev/null 2>&1 || { echo "$(1) not found; $(2)" >&2; exit 1; }
endef

# windows_test(build dir, toolchain file, Wine loader, objdump, what `file` must say of the DLL)
define windows_test
	$(call configure_and_build,$(1),-DCMAKE_TOOLCHAIN_FILE=$(abspath $(2)))
	file $(1)/bin/nodra.dll | grep '$(5)'
	ctest --test-dir $(1) $(CTEST_FLAGS)
	sh cmake/wine-run.sh $(3) $(abspath $(1))/wineprefix $(1)/bin/nodra-demo.exe --help
	sh demo/run_split.sh $(BUILD)/demo/nodra-demo \
	  sh cmake/wine-run.sh $(3) $(abspath $(1))/wineprefix $(1)/bin/nodra-demo.exe
	sh tests/package/install_and_consume_windows.sh $(2) $(1) $(3) $(4) $(BUILD)/tools/nodra-device/nodra-device
endef

win-tools-32:
	$(call require_tool,i686-w64-mingw32-g++-posix,install it: apt-get install g++-mingw-w64-i686)
	$(call require_tool,$(WINE32),$(WIN_NO_WINE32))
	$(call require_tool,flock,install it: apt-get install util-linux)
	$(call require_tool,file,install it: apt-get install file)
	@test -f /usr/src/googletest/CMakeLists.txt || { echo "no GoogleTest sources in /usr/src/googletest; install them: apt-get install googletest" >&2; exit 1; }

win-tools-64:
	$(call require_tool,x86_64-w64-mingw32-g++-posix,install it: apt-get install g++-mingw-w64-x86-64)
	$(call require_tool,$(WINE64),install it: apt-get install wine64)
	$(call require_tool,flock,install it: apt-get install util-linux)
	$(call require_tool,file,install it: apt-get install file)
	@test -f /usr/src/googletest/CMakeLists.txt || { echo "no GoogleTest sources in /usr/src/googletest; install them: apt-get install googletest" >&2; exit 1; }

win32-test: win-tools-32 build
	$(call windows_test,build-win32,$(WIN_TOOLCHAINS)/mingw-w64-i686.cmake,$(WINE32),i686-w64-mingw32-objdump,PE32 executable (DLL).*Intel 80386)
	$(call configure_and_build,build-win32-threads,-DCMAKE_TOOLCHAIN_FILE=$(abspath $(WIN_TOOLCHAINS))/mingw-w64-i686.cmake \
	  -DNODRA_MINGW_THREADS=win32 -DNODRA_BUILD_TESTS=OFF -DNODRA_BUILD_TOOLS=OFF -DNODRA_BUILD_BENCHMARKS=OFF)
	sh tests/check_exports_win32.sh i686-w64-mingw32-objdump build-win32-threads/bin/nodra.dll

win64-test: win-tools-64 build
	$(call windows_test,build-win64,$(WIN_TOOLCHAINS)/mingw-w64-x86_64.cmake,$(WINE64),x86_64-w64-mingw32-objdump,PE32+ executable (DLL).*x86-64)

clean: clean-windows
clean-windows:
	rm -rf build-win32 build-win64 build-win32-threads
