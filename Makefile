# Two builds from one place: the firmware with the cross toolchain, and the
# virtual board with its tests and benchmarks on the host. Deliverables land
# in build/.
BUILD := build
OUT := $(CURDIR)/$(BUILD)
JOBS ?= $(shell nproc)
# Options for the board in `make run`, as ARGS='--pty --realtime'.
ARGS ?=
MAKEFLAGS += --no-print-directory
# The CPU engine: 'fetched' takes Unicorn 2.1.1 into the build tree where the
# system has another release; 'system' links the system's package.
ENGINE ?= fetched

.PHONY: all deps build firmware stub host run test test-sanitize fuzz bench coverage clean

all: build

deps:
	@scripts/install-deps $(if $(filter fetched,$(ENGINE)),$(OUT)/deps)

firmware: deps
	@cmake -S firmware -B $(BUILD)/firmware -DCMAKE_BUILD_TYPE=MinSizeRel \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/firmware/cmake/arm-none-eabi.cmake -DOUTPUT_DIR=$(OUT) >/dev/null
	@cmake --build $(BUILD)/firmware

# The host tool's loader stub, cross-built on its own.
stub: deps
	@cmake -S stub -B $(BUILD)/stub -DCMAKE_BUILD_TYPE=MinSizeRel \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/firmware/cmake/arm-none-eabi.cmake -DOUTPUT_DIR=$(OUT) >/dev/null
	@cmake --build $(BUILD)/stub

host: deps
	@cmake -S . -B $(BUILD)/host -DOUTPUT_DIR=$(OUT) -DUNICORN_ENGINE=$(ENGINE) >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

build: firmware stub host

run: build
	$(BUILD)/vboard $(ARGS) $(BUILD)/firmware.elf

test: build
	ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS)

# The host side again with AddressSanitizer and UndefinedBehaviorSanitizer,
# against the same firmware build.
SANITIZE_BUILD := $(BUILD)/sanitize
FIRMWARE_PATHS = -DFIRMWARE_DIR=$(OUT)
# The fuzzers run on the same engine as the plain build, from where deps put it.
ENGINE_PATHS = -DUNICORN_ENGINE=$(ENGINE) -DUNICORN_FETCHED_DIR=$(OUT)/deps/unicorn-2.1.1
# The suppressions name the fetched engine's own leak by the call that makes
# it; the system's engine has none.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# It links the system's engine, so that the fallback engine runs the whole
# suite too, wherever the plain build runs on the fetched one.
test-sanitize: firmware stub
	@cmake -S . -B $(SANITIZE_BUILD) -DVBOARD_SANITIZE=ON -DUNICORN_ENGINE=system -DOUTPUT_DIR=$(OUT)/sanitize/bin \
		$(FIRMWARE_PATHS) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# Coverage-guided fuzzers (libFuzzer from Debian's clang, with the
# sanitizers), each for FUZZ_SECONDS, on a corpus kept in build/fuzz;
# FUZZ_TARGETS picks some of them by name.
FUZZ_BUILD := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60

fuzz: firmware
	@cmake -S . -B $(FUZZ_BUILD) -DVBOARD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DOUTPUT_DIR=$(OUT)/fuzz/bin \
		$(FIRMWARE_PATHS) $(ENGINE_PATHS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# QEMU only for the benchmark, which times it beside the board; installed
# before the build is configured, so that the build finds it.
bench:
	@scripts/install-deps --bench
	@$(MAKE) build
	$(BUILD)/host/bench/monitor_bench
	$(BUILD)/host/bench/debugger_bench
	$(BUILD)/host/bench/montool_bench

# The firmware's line coverage by the test suite: every board program the
# tests start writes a tracefile of its run, and these are merged into one.
# Boards that tests run inside their own process are not counted.
COVERAGE_DIR := $(OUT)/coverage

coverage: build
	@rm -rf $(COVERAGE_DIR) && mkdir -p $(COVERAGE_DIR)/runs
	@VBOARD_COVERAGE_DIR=$(COVERAGE_DIR)/runs ctest --test-dir $(BUILD)/host -j $(JOBS) >$(COVERAGE_DIR)/tests.log 2>&1 \
		|| echo "some tests failed; see $(COVERAGE_DIR)/tests.log"
	@scripts/coverage-report $(COVERAGE_DIR)/runs $(COVERAGE_DIR) $(CURDIR)/firmware/src

clean:
	rm -rf $(BUILD)
