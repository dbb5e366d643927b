// Everything a subcommand can refuse is refused here, before the monitor
// is reached: the file is read and checked against the memory map, and the
// transfer method chosen (with the loader stub's image and place).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "memory_image.h"
#include "stub_start.h"
#include "output_file.h"
#include "subcommands.h"

namespace montool {

struct Prepared {
    MemoryImage image;
    std::optional<uint32_t> go_address;
    StubImages stub;  // empty: the monitor's commands
    uint32_t stub_address = 0;
    uint32_t flash_buffer = 0;  // flash, erase: the stub's buffer, after it
    std::unique_ptr<OutputFile> output;  // save: opened before the target is read
};

Prepared prepare(const ToolOptions &options);
// A save's format: as given, else by the file's name, else raw binary.
FileFormat save_format(const ToolOptions &options);
// Code is called at an odd address: the core runs Thumb code only.
void check_entry(uint32_t address);
std::chrono::milliseconds wait_of(const ToolOptions &options);

}  // namespace montool
