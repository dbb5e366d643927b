# Two builds from one place: the firmware with the cross toolchain, and the
# virtual board with its tests and benchmarks on the host. Deliverables land
# in build/.
BUILD := build
OUT := $(CURDIR)/$(BUILD)
JOBS ?= $(shell nproc)
# Options for the board in `make run`, as ARGS='--pty --realtime'.
ARGS ?=
MAKEFLAGS += --no-print-directory

.PHONY: all deps build firmware host run test bench clean

all: build

deps:
	@scripts/install-deps

firmware: deps
	@cmake -S firmware -B $(BUILD)/firmware -DCMAKE_BUILD_TYPE=MinSizeRel \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/firmware/cmake/arm-none-eabi.cmake -DOUTPUT_DIR=$(OUT) >/dev/null
	@cmake --build $(BUILD)/firmware

host: deps
	@cmake -S . -B $(BUILD)/host -DOUTPUT_DIR=$(OUT) >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

build: firmware host

run: build
	$(BUILD)/vboard $(ARGS) $(BUILD)/firmware.elf

test: build
	ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/host/bench/monitor_bench

clean:
	rm -rf $(BUILD)
