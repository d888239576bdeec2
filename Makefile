# Front door over CMake. `make demo` builds the library and the demo alone and runs it (it needs
# only CMake and a compiler), `make test` checks the Debian packages the suites need
# (scripts/ensure-packages.sh), builds everything and runs every test, `make sanitize` runs the
# suite under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer. Each
# configuration has a build directory of its own.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
DEMO_BUILD ?= build-demo
CMAKE_FLAGS ?=
# A test without a timeout of its own gets this one (seconds), so that nothing hangs a run.
TEST_TIMEOUT ?= 600
CTEST_FLAGS := --output-on-failure --no-tests=error -j $(JOBS) --timeout $(TEST_TIMEOUT)
# Configures the library alone (with the demo, when that is wanted).
LIBRARY_ONLY := -DNODRA_BUILD_TESTS=OFF -DNODRA_BUILD_TOOLS=OFF -DNODRA_BUILD_BENCHMARKS=OFF \
  -DNODRA_BUILD_MAN_PAGES=OFF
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

demo:
	$(call configure_and_build,$(DEMO_BUILD),$(LIBRARY_ONLY) -DNODRA_BUILD_DEMO=ON)
	./$(DEMO_BUILD)/demo/nodra-demo

test:
	bash scripts/ensure-packages.sh test
	$(call configure_and_build,$(BUILD),)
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
	rm -rf $(BUILD) $(DEMO_BUILD) build-asan build-tsan

# Benchmarks: frame encoding and acceptance, the session's own work per frame, sending, receiving
# side by side with plain loops and libuv on loopback, how long a close and a callback swap wait,
# the .NET binding's receivers beside a UdpClient loop on Mono, the Python binding's readers
# beside a plain socket loop and an asyncio endpoint, and the MQTT bridge beside a plain
# libmosquitto publisher.
# The tables and the plot go to $(BENCH_OUT).
BENCH_OUT ?= $(BUILD)/bench-results
BENCH_MISSING := not built: install libbenchmark-dev and libuv1-dev (gnuplot-nox for the plot), then run make again

# run_benchmarks(micro-benchmark flags, receive benchmark flags, lifecycle benchmark flags)
define run_benchmarks
	@for b in nodra-microbench nodra-session-bench nodra-receive-bench nodra-lifecycle-bench; do \
	  test -x $(BUILD)/bench/$$b || { echo "$$b $(BENCH_MISSING)"; exit 1; }; done
	./$(BUILD)/bench/nodra-microbench $(1)
	./$(BUILD)/bench/nodra-session-bench $(1)
	./$(BUILD)/bench/nodra-receive-bench $(2) --out $(BENCH_OUT)
	mkdir -p $(BENCH_OUT)
	./$(BUILD)/bench/nodra-lifecycle-bench $(3) --out $(BENCH_OUT)/lifecycle.md
endef

# The .NET receive benchmark, on Mono: run only where mcs and mono are installed.
# run_dotnet_bench(benchmark flags)
define run_dotnet_bench
	@if command -v mcs >/dev/null 2>&1 && command -v mono >/dev/null 2>&1; then \
	  sh bindings/dotnet/bench/run_bench.sh $(BUILD) $(BENCH_OUT)/dotnet-receive.md $(1); \
	else echo "mcs or mono not found: no .NET benchmark (apt-get install mono-mcs mono-runtime)"; fi
endef

# The Python receive benchmark, flooded by nodra-flood as the C receive benchmark is.
# run_python_bench(benchmark flags)
define run_python_bench
	python3 bindings/python/bench/receive_bench.py --library $(BUILD)/libnodra.so \
	  --flood $(BUILD)/bench/nodra-flood --senders 12 $(1) --out $(BENCH_OUT)/python-receive.txt
endef

# The MQTT bridge beside a plain libmosquitto publisher, against a mosquitto of its own.
# run_bridge_bench(benchmark flags)
define run_bridge_bench
	@test -x $(BUILD)/bench/nodra-bridge-bench || { echo "nodra-bridge-bench not built: install libmosquitto-dev and mosquitto, then run make again"; exit 1; }
	./$(BUILD)/bench/nodra-bridge-bench --nodra $(BUILD)/tools/nodra/nodra $(1) --out $(BENCH_OUT)/bridge.md
endef

bench: build
	$(call run_benchmarks,,,)
	$(call run_dotnet_bench,)
	$(call run_python_bench,)
	$(call run_bridge_bench,)

# Under a minute, for a smoke run; figures from it are rough.
bench-quick: build
	$(call run_benchmarks,--benchmark_min_time=0.05,--quick,--reps 100)
	$(call run_dotnet_bench,--reps 1 --seconds 0.5)
	$(call run_python_bench,--reps 1 --seconds 0.3)
	$(call run_bridge_bench,--quick)

# ---- Hostile input: libFuzzer targets and valgrind memcheck ----
# `make fuzz` builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS; any finding fails.
# `make memcheck` runs the unit suites under valgrind; any memory error or leak fails.
FUZZ_SECONDS ?= 60

.PHONY: fuzz memcheck clean-hardening

fuzz:
	cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DNODRA_FUZZ=ON \
	  -DNODRA_SANITIZE=address$(comma)undefined $(LIBRARY_ONLY) -DNODRA_BUILD_DEMO=OFF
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
# host, the C example host and the WaitForMultipleObjects example there against devices of the native build (and that example once more, ended by Ctrl-C), and build an outside host program against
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
	sh tests/run_c_example.sh $(BUILD)/tools/nodra/nodra \
	  sh cmake/wine-run.sh $(3) $(abspath $(1))/wineprefix $(1)/bin/nodra-c-example.exe
	sh tests/run_pull_example.sh $(BUILD)/tools/nodra/nodra windows_wait \
	  sh cmake/wine-run.sh $(3) $(abspath $(1))/wineprefix $(1)/bin/windows_wait.exe
	sh tests/run_ctrl_c_example.sh windows_wait \
	  sh cmake/wine-run.sh $(3) $(abspath $(1))/wineprefix $(1)/bin/windows_wait.exe
	sh tests/package/install_and_consume_windows.sh $(2) $(1) $(3) $(4) $(BUILD)/tools/nodra/nodra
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
	  -DNODRA_MINGW_THREADS=win32 $(LIBRARY_ONLY) -DNODRA_BUILD_DEMO=OFF)
	sh tests/check_exports_win32.sh i686-w64-mingw32-objdump build-win32-threads/bin/nodra.dll

win64-test: win-tools-64 build
	$(call windows_test,build-win64,$(WIN_TOOLCHAINS)/mingw-w64-x86_64.cmake,$(WINE64),x86_64-w64-mingw32-objdump,PE32+ executable (DLL).*x86-64)

clean: clean-windows
clean-windows:
	rm -rf build-win32 build-win64 build-win32-threads

# ---- Packages and the ABI check ----
# `make package` builds the Debian packages libnodra1, libnodra-dev and nodra-tools (in
# build-package/, with Debian's build flags) and the zips nodra-VERSION-win32.zip and -win64.zip
# (in build-package-win32/ and -win64/), then from their libraries the Python wheels
# nodra-VERSION-py3-none-{linux_x86_64,win32,win_amd64}.whl and the NuGet package
# Nodra.VERSION.nupkg (in build-package-bindings/), and copies all nine to $(PACKAGES)/.
# `make package-deb` builds the .debs alone, on Linux only (no cross compilers, Wine or Mono).
# Each checks its Debian packages first (scripts/ensure-packages.sh: group package, or
# package-deb): as root it installs what is missing, otherwise it prints the one line to run.
# `make package-test` runs lintian on the .debs (no error or warning may remain), installs them
# with dpkg into a scratch root and builds and runs a host against it (and nodra --version),
# and checks each zip: its layout, the static runtime, the DLL's exports, and the MSVC-target C
# host (clang, lld-link, nodra.lib) under Wine against the simulated device; it installs the
# Linux wheel into a fresh venv and runs the Python suite on it, and installs the NuGet package
# with nuget and runs a Mono host built against it against the simulated device.
# `make abi-check` compares the library's ABI with the baseline of each earlier release in abi/.
PACKAGES ?= packages
ABI_BASELINES ?= abi/libnodra-1.0.0.abi abi/libnodra-1.1.0.abi abi/libnodra-1.2.0.abi
ABI_SUPPRESSIONS ?= abi/suppressions.abignore
# Debian's flags for the .debs: hardening, and paths in the debug information relative to here.
export DEB_BUILD_MAINT_OPTIONS ?= hardening=+all
# The packages' builds: the library and the tools, and the demo, whose exchange `nodra demo` runs.
PACKAGE_BUILD_PARTS := -DNODRA_BUILD_TESTS=OFF -DNODRA_BUILD_BENCHMARKS=OFF -DNODRA_BUILD_TOOLS=ON \
  -DNODRA_BUILD_DEMO=ON

.PHONY: package package-deb package-win32 package-win64 package-test abi-check clean-package \
  package-requirements

# The wheels and the NuGet package, with the libraries of the .debs and the zips.
PACKAGE_BINDINGS ?= build-package-bindings

# Every Debian package the targets below need, checked once before the first of them starts.
package-requirements:
	bash scripts/ensure-packages.sh package

package: package-requirements package-deb package-win32 package-win64
	rm -rf $(PACKAGE_BINDINGS)
	sh scripts/package-bindings.sh $(PACKAGE_VERSION) build-package/packages \
	  build-package-win32/packages build-package-win64/packages $(PACKAGE_BINDINGS) \
	  build-package/_speedups.abi3.so
	mkdir -p $(PACKAGES)
	cp build-package/packages/*.deb build-package-win32/packages/*.zip \
	  build-package-win64/packages/*.zip $(PACKAGE_BINDINGS)/*.whl $(PACKAGE_BINDINGS)/*.nupkg \
	  $(PACKAGES)/
	@ls -l $(PACKAGES)

package-deb:
	bash scripts/ensure-packages.sh package-deb
	$(call configure_and_build,build-package,-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(PACKAGE_BUILD_PARTS) "-DCMAKE_CXX_FLAGS=$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)")
	rm -f build-package/packages/*.deb
	cd build-package && cpack -G DEB

# package_windows(build dir, toolchain file)
define package_windows
	$(call configure_and_build,$(1),-DCMAKE_TOOLCHAIN_FILE=$(abspath $(2)) -DCMAKE_BUILD_TYPE=Release \
	  $(PACKAGE_BUILD_PARTS) -DNODRA_PACKAGE_DOTNET=ON)
	rm -f $(1)/packages/*.zip
	cd $(1) && cpack -G ZIP
endef

package-win32:
	bash scripts/ensure-packages.sh package
	$(call require_tool,i686-w64-mingw32-g++-posix,install it: apt-get install g++-mingw-w64-i686)
	$(call package_windows,build-package-win32,$(WIN_TOOLCHAINS)/mingw-w64-i686.cmake)

package-win64:
	bash scripts/ensure-packages.sh package
	$(call require_tool,x86_64-w64-mingw32-g++-posix,install it: apt-get install g++-mingw-w64-x86-64)
	$(call package_windows,build-package-win64,$(WIN_TOOLCHAINS)/mingw-w64-x86_64.cmake)

# The nodra program whose `nodra device` the zips' hosts talk to, from the Debian packages' build.
PACKAGE_DEVICE ?= build-package/tools/nodra/nodra

# package_zip_test(build dir, Wine loader, objdump)
define package_zip_test
	sh tests/package/windows_zip.sh $(1)/packages/nodra-*-$(patsubst build-package-%,%,$(1)).zip \
	  $(2) $(abspath $(1))/wineprefix $(3) $(PACKAGE_DEVICE)
endef

# The version the packages were built with, from the packages' build tree.
PACKAGE_VERSION = $$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)

package-test: package
	lintian --fail-on error,warning build-package/packages/*.deb
	cmake -DPACKAGE_DIR=$(abspath build-package/packages) -DWORK_DIR=$(abspath build-package/deb-check) \
	  -DCONSUMER_DIR=$(abspath tests/package/consumer) -DVERSION=$(PACKAGE_VERSION) \
	  -DSOVERSION=$$(echo $(PACKAGE_VERSION) | cut -d. -f1) -DMULTIARCH=$$(dpkg-architecture -qDEB_HOST_MULTIARCH) \
	  "-DGENERATOR=Unix Makefiles" -DCXX=$$(command -v c++) -DCC=$$(command -v cc) \
	  -P tests/package/deb_install_and_consume.cmake
	$(call package_zip_test,build-package-win32,$(WINE32),i686-w64-mingw32-objdump)
	$(call package_zip_test,build-package-win64,$(WINE64),x86_64-w64-mingw32-objdump)
	sh tests/package/wheel_install.sh $(PACKAGE_VERSION) $(PACKAGE_BINDINGS) \
	  $(abspath $(PACKAGE_BINDINGS))/wheel-check
	sh tests/package/nupkg_install.sh $(PACKAGE_VERSION) $(PACKAGE_BINDINGS)/Nodra.$(PACKAGE_VERSION).nupkg \
	  $(abspath $(PACKAGE_BINDINGS))/nupkg-check $(PACKAGE_DEVICE)

abi-check:
	bash scripts/ensure-packages.sh package
	$(call configure_and_build,build-abi,-DCMAKE_BUILD_TYPE=RelWithDebInfo $(LIBRARY_ONLY) -DNODRA_BUILD_DEMO=OFF)
	set -e; for baseline in $(ABI_BASELINES); do \
	  sh scripts/abi-check.sh $$baseline build-abi/libnodra.so include/nodra $(ABI_SUPPRESSIONS); \
	done

clean: clean-package
clean-package:
	rm -rf build-package build-package-win32 build-package-win64 $(PACKAGE_BINDINGS) build-abi $(PACKAGES)
