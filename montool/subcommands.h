// The subcommands from parsed options to exit status: files are read and
// checked first, then the monitor is reached and the work done.
#pragma once

#include "rate_switch.h"
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "memory_map.h"
#include "memory_image.h"

namespace montool {

enum class Subcommand { CONSOLE, LOAD, SAVE, VERIFY, RUN, EXEC, FLASH, ERASE };
enum class Method { AUTO, COMMANDS, STUB };

struct ToolOptions {
    Subcommand subcommand = Subcommand::CONSOLE;
    ConnectionOptions connection;
    MemoryMap map;
    Method method = Method::AUTO;
    std::string stub_path;  // the loader stub's image, stub.bin
    std::string flash_stub_path;  // empty: stub_flash.bin beside stub_path
    bool stub_named = false;  // --stub was given: that file or nothing
    std::optional<uint32_t> stub_at;
    TransferRate transfer_rate;
    bool resume = false;
    bool json = false;

    std::string file;
    std::optional<FileFormat> format;
    std::optional<uint32_t> at;
    bool verify = false;
    bool go = false;
    uint32_t go_argument = 0;
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t argument = 0;
    double wait_seconds = 10;
    bool detach = false;
    std::vector<std::string> lines;
};

int run_tool(const ToolOptions &options);

}  // namespace montool
