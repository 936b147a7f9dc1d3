# Top-level entry points. `make test` sets up, builds and runs every test in a normal build
# and in a sanitizer build.
JOBS ?= $(shell nproc)
WERROR ?= OFF
CMAKE_FLAGS = -DKTSCAN_WERROR=$(WERROR)

.PHONY: all deps build bench test test-normal test-asan test-tsan check-includes clean demo install

all: build

deps:
	bash scripts/setup-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

# Benchmarks (not tests): an optimised build of the benchmark binaries in build-bench/, each
# run once (the real-time pages take about a quarter of an hour in all), then one table of
# every figure against its target.
BENCHES = bench_sim_generation bench_readscan bench_whole_page_scan bench_cli_page bench_usb_page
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

# Every #include against the room order of driver/README.md (after the check's own self-test).
check-includes:
	bash scripts/check-includes.sh --self-test
	bash scripts/check-includes.sh

test: check-includes test-normal test-asan test-tsan

# Scans the virtual scanner's test chart (the embedded virtual scanner) to scan.png; at 150 dpi
# the whole page takes about half a minute, the virtual scanner running on real time.
demo: build
	build/bin/ktscan scan --simulate --mode Color --resolution 150 --progress -o scan.png
	@echo "demo: wrote scan.png"

# Installs the library, its header, ktscan.pc, the CMake package and the ktscan command into
# PREFIX (default /usr/local), and the USB scanner list and its udev rule into SYSCONFDIR and
# UDEV_RULES_DIR (DESTDIR is honoured).
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
UDEV_RULES_DIR ?= /etc/udev/rules.d
install: build
	cmake --install build --prefix $(PREFIX)
	bash scripts/install-config.sh build/bin/ktscan $(SYSCONFDIR) $(UDEV_RULES_DIR)

clean:
	rm -rf build build-asan build-tsan build-bench
