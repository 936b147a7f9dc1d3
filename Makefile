# Top-level entry points. `make test` sets up, builds and runs every test in a normal build
# and in a sanitizer build.
JOBS ?= $(shell nproc)
WERROR ?= OFF
CMAKE_FLAGS = -DKTSCAN_WERROR=$(WERROR)

.PHONY: all deps deps-runtime build bench soak coverage test test-normal test-asan test-tsan test-fuzz fuzz fuzz-build check-includes windows test-windows bench-windows clean demo install

all: build

deps:
	bash scripts/setup-deps.sh test

deps-runtime:
	bash scripts/setup-deps.sh runtime

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DKTSCAN_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

# Benchmarks (not tests): an optimised build of the benchmark binaries in build-bench/, each
# run once (the real-time pages take about a quarter of an hour in all), then one table of
# every figure against its target.
BENCHES = bench_sim_generation bench_readscan bench_whole_page_scan bench_cli_page bench_usb_page \
          bench_documents bench_serve_page bench_host_jobs
BENCH_FIGURES = $(CURDIR)/build-bench/figures.tsv
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKTSCAN_BENCHMARKS=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target $(BENCHES)
	@rm -f $(BENCH_FIGURES)
	@for b in $(BENCHES); do KTSCAN_BENCH_FIGURES=$(BENCH_FIGURES) build-bench/bin/$$b || echo "$$b failed"; done
	@echo; echo "Every figure against its target:"
	@awk -F'\t' '{ printf "  %-78s %9s %-3s  (%s %s)  %s\n", $$1, $$2, $$3, $$4, $$5, $$6 }' $(BENCH_FIGURES)

test-normal: build
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan: deps
	cmake -S . -B build-asan -DKTSCAN_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# The scan engine's threads under ThreadSanitizer.
TSAN_TESTS = keep_maps_test ring_protocol_test read_scan_test stop_scan_test repeated_start_scan_test guard_waiter_test
test-tsan: deps
	cmake -S . -B build-tsan -DKTSCAN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^(KeepMaps|RingProtocol|ReadScanOutput|StopScanTest|RepeatedStartScanTest|GuardWaiterTest)\.'

# The 32-bit Windows module, cross-built with mingw-w64 into build-win32/ (ktscan.dll, its import
# library libktscan.dll.a), and its tests: the export directory read back with objdump, and the
# module at work under wine. The wine prefix lives in the build directory and is set up once
# (without the Mono and Gecko add-ons, which nothing here needs).
WIN32_ENV = WINEPREFIX=$(CURDIR)/build-win32/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
windows: deps
	cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake $(CMAKE_FLAGS) >/dev/null
	cmake --build build-win32 -j $(JOBS)
	@echo "windows: build-win32/bin/ktscan.dll, ktscan.exe, ktscan-sim.exe, build-win32/lib/libktscan.dll.a, include/ktscan/ktscan.h"

test-windows: windows
	@test -d build-win32/wineprefix || $(WIN32_ENV) wineboot -i
	cd build-win32 && $(WIN32_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300

# Benchmark (not a test): 2000 loads and unloads of ktscan.dll under wine, a scan in every 100th,
# with the next TLS index, the next handle value and the committed memory every 100 loads.
bench-windows: windows
	@test -d build-win32/wineprefix || $(WIN32_ENV) wineboot -i
	cd build-win32/bin && $(WIN32_ENV) wine win32_host_lifecycle.exe --bench 2000 100

# Fuzz targets (clang's libFuzzer, with AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/: `make fuzz` runs each for FUZZ_SECONDS from its seed corpus in tests/fuzz/corpus,
# `make test` for a few seconds so that they stay buildable.
FUZZ_TARGETS = fuzz_cache_file fuzz_wire_message fuzz_control_command fuzz_pnm_reader \
               fuzz_png_reader fuzz_scan_options fuzz_gamma_file fuzz_scan_settings
FUZZ_SECONDS ?= 60
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKTSCAN_SANITIZE=fuzzer >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

test-fuzz: fuzz-build
	bash scripts/run-fuzz.sh build-fuzz 3 $(FUZZ_TARGETS)


# Coverage of the driver by the whole suite (gcovr): build-cov/coverage/index.html, line and
# branch figures per file, and the totals printed.
coverage: deps
	cmake -S . -B build-cov -DKTSCAN_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-cov -j $(JOBS)
	find build-cov -name '*.gcda' -delete
	-cd build-cov && ctest -j $(JOBS) --timeout 600 >ctest.log 2>&1 || tail -n 20 ctest.log
	mkdir -p build-cov/coverage
	gcovr -r . --object-directory build-cov --filter 'driver/' --exclude-throw-branches \
	  --html-details build-cov/coverage/index.html --txt build-cov/coverage/summary.txt \
	  --print-summary
	@echo "coverage: build-cov/coverage/index.html, per file in build-cov/coverage/summary.txt"

# The soak (not part of `make test`): scans, button watchers, injected faults and kills at random
# on one ktscan-sim daemon for SOAK_MINUTES, then checks that nothing is stuck or held, no file
# is half-written and a final scan matches the ground truth.
SOAK_MINUTES ?= 10
soak: build
	cmake --build build -j $(JOBS) --target ktscan_soak
	build/bin/ktscan_soak --ktscan build/bin/ktscan --sim build/bin/ktscan-sim --minutes $(SOAK_MINUTES)

# Every #include against the room order of driver/README.md (after the check's own self-test).
check-includes:
	bash scripts/check-includes.sh --self-test
	bash scripts/check-includes.sh

test: check-includes test-normal test-asan test-tsan test-fuzz test-windows

# Scans the virtual scanner's test chart (the embedded virtual scanner) to scan.png; at 150 dpi
# the whole page takes about half a minute, the virtual scanner running on real time.
# Only the library, ktscan and ktscan-sim are built (no test packages, no test binaries); the
# compiler's log goes to build/demo-build.log and is shown only when the build fails.
demo: deps-runtime
	@cmake -S . -B build $(CMAKE_FLAGS) -DKTSCAN_TESTS=OFF >/dev/null
	@echo "demo: building libktscan, ktscan and ktscan-sim (log in build/demo-build.log)"
	@cmake --build build -j $(JOBS) --target ktscan ktscan-cli ktscan-sim >build/demo-build.log 2>&1 \
	  || { tail -n 40 build/demo-build.log; exit 1; }
	@echo "demo: scanning the virtual scanner's test chart (150 dpi colour, about half a minute)"
	build/bin/ktscan scan --simulate --mode Color --resolution 150 --progress -o scan.png
	@echo "demo: wrote scan.png"

# Installs the library, its header, ktscan.pc, the CMake package and the ktscan command into
# PREFIX (default /usr/local), and the USB scanner list and its udev rule into SYSCONFDIR and
# UDEV_RULES_DIR (DESTDIR is honoured).
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
UDEV_RULES_DIR ?= /etc/udev/rules.d
install: deps-runtime
	cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS) --target ktscan ktscan-cli ktscan-sim
	cmake --install build --prefix $(PREFIX)
	bash scripts/install-config.sh build/bin/ktscan $(SYSCONFDIR) $(UDEV_RULES_DIR)

clean:
	rm -rf build build-asan build-tsan build-bench build-win32 build-fuzz build-cov
