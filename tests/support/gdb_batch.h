// Debian's gdb-multiarch in batch mode, as a user scripts a debugging
// session: the firmware's symbols, a connection to the board's debug port,
// then the commands in order. The caller waits on it with a time limit.
#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <regex>
#include <string>
#include <vector>

#include "build_files.h"
#include "running_program.h"
#include "temporary_directory.h"

namespace testing_support {

// The shipped firmware with its symbols but without its debug information.
// The tests of the debug port's mechanisms (instruction counts, where a
// breakpoint lands, what a watchpoint reports) read GDB's instruction-level
// view, which source lines would change: GDB places a function's breakpoint
// after the prologue its line table names, and `next` steps lines. The
// source-level view has tests of its own on the shipped file.
inline std::string firmware_without_debug_info() {
    static const TemporaryDirectory folder;
    static const std::string path = [] {
        std::string stripped = folder / "firmware-symbols.elf";
        std::string command =
            std::string(ARM_OBJCOPY) + " --strip-debug '" + firmware_path() + "' '" + stripped + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run " + command);
        return stripped;
    }();
    return path;
}

// The debug port of a board started with `--gdb 0 --gdb-wait`, once it
// says its core is held at reset; empty if it does not within limit_ms.
inline std::string debug_port_of(RunningProgram &board, int limit_ms) {
    if (!board.wait_for_error_text("core held at reset", limit_ms)) return "";
    std::smatch found;
    if (!std::regex_search(board.err, found, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) return "";
    return found[1];
}

// image: the ELF file for the symbols, the shipped firmware without its
// debug information when empty; target: "remote" or "extended-remote".
inline std::unique_ptr<RunningProgram> start_gdb_batch(const std::string &port,
                                                       const std::vector<std::string> &commands,
                                                       const std::string &image = "",
                                                       const std::string &target = "remote") {
    std::vector<std::string> argv = {GDB_PROGRAM, "-nx", "-batch", image.empty() ? firmware_without_debug_info() : image,
                                     "-ex", "set confirm off", "-ex", "target " + target + " :" + port};
    for (const auto &command : commands) {
        argv.push_back("-ex");
        argv.push_back(command);
    }
    auto client = std::make_unique<RunningProgram>(argv);
    client->close_input();
    return client;
}

}  // namespace testing_support
