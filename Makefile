# Thin wrapper: every target installs what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The tests labelled tsan where they are registered: the tracing library, whose batch processor and
# exporter run on a thread of their own, and the HTTP client that hands it spans. The agent
# transport runs on the event loop's thread alone.
TSAN_TESTS = tst_tracing tst_otlp_exporter tst_http_client
FUZZ_TARGETS = fuzz_http_response fuzz_records fuzz_date fuzz_jwt fuzz_callback fuzz_form fuzz_semver fuzz_otel_headers

.PHONY: deps configure build test test-asan test-tsan run bench-build bench bench-smoke fuzz format clean screenshots package

deps:
	@scripts/install-deps

# Configured on every run, so CMAKE_FLAGS always reach the cache, also into an existing build/.
configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DHALDEN_SANITIZE=ON -DHALDEN_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Qt is not built with ThreadSanitizer: what its uninstrumented code does through the
# interceptors (its wait conditions, thread starts) is ignored, so reports point at our code.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DHALDEN_TSAN=ON -DHALDEN_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
		ctest -L tsan --output-on-failure -j $(JOBS)

# clearmark_<version>_amd64.deb in $(BUILD), then lintian and a run of the unpacked programs.
package: build
	rm -f $(BUILD)/clearmark_*.deb
	cd $(BUILD) && cpack --config CPackConfig.cmake
	scripts/check-package $(BUILD)/clearmark_*_amd64.deb

run: build
	scripts/run-demo $(BUILD)

# What scripts/run-bench runs: the benches, the programs they start, the fault scenarios.
BENCH_TARGETS = telemetry_bench transport_bench export_bench recheck_bench window_bench json_depth_bench \
	halden-helper halden_installer tst_faults

bench-build: deps
	cmake -S . -B $(BENCH_BUILD) -DHALDEN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)

bench: bench-build
	scripts/run-bench $(BENCH_BUILD)

# Every bench once with tiny parameters: fails when one fails or a figure is missing, judges no
# verdict (CI runs it; this machine's timings are too noisy to judge there).
bench-smoke: bench-build
	SMOKE=1 scripts/run-bench $(BENCH_BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DHALDEN_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	scripts/run-fuzz $(FUZZ_BUILD) $(or $(FUZZ_SECONDS),20)

screenshots: build
	QT_QPA_PLATFORM=offscreen $(BUILD)/tests/window/halden-window-shots docs/screenshots
	HALDEN_SCREENSHOT_DIR=docs/screenshots tests/window/run-in-weston --size 680x600 -- \
		$(BUILD)/tests/window/tst_window_wayland titleBarOffersOnlyClose

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
